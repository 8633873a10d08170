// The lock-order graph on its own: cycles found along the edges, each
// reported once, and a node's removal taking its edges (and its cycles'
// identity) with it.
#include "thread/lock_order_graph.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qen_kelvo::detail::diag::acquisition;
using qen_kelvo::detail::diag::lock_order_graph;

// Mutexes are only addresses to the graph.
char mutexes[8];
const void* const a = &mutexes[0];
const void* const b = &mutexes[1];
const void* const c = &mutexes[2];
const void* const d = &mutexes[3];

acquisition by(int tid) {
    acquisition who;
    who.tid = tid;
    return who;
}

// Adds `from -> to` as the engine does: the cycle it closes first.
std::vector<const void*> order(lock_order_graph& g, const void* from, const void* to, int tid = 1) {
    g.node(from);
    g.node(to);
    std::vector<const void*> cycle = g.new_cycle(from, to);
    g.add_edge(from, to, by(tid));
    return cycle;
}

TEST(LockOrderGraph, FindsACycleOfAnyLengthAsThePathBack) {
    struct case_type {
        const char* name;
        std::vector<const void*> chain;  // taken in this order, then the last before the first
    };
    const case_type cases[] = {
        {"two", {a, b}},
        {"three", {a, b, c}},
        {"four", {a, b, c, d}},
    };
    for (const case_type& k : cases) {
        SCOPED_TRACE(k.name);
        lock_order_graph g;
        for (std::size_t i = 0; i + 1 < k.chain.size(); ++i) {
            EXPECT_TRUE(order(g, k.chain[i], k.chain[i + 1]).empty());
        }
        // last -> first closes the cycle: the path runs first -> ... -> last.
        EXPECT_EQ(order(g, k.chain.back(), k.chain.front(), 2), k.chain);
        for (std::size_t i = 0; i + 1 < k.chain.size(); ++i) {
            EXPECT_EQ(g.edge(k.chain[i], k.chain[i + 1]).tid, 1);
        }
        EXPECT_EQ(g.edge(k.chain.back(), k.chain.front()).tid, 2);
    }
}

TEST(LockOrderGraph, OrdersWithoutACycleFindNone) {
    lock_order_graph g;
    // A diamond: two ways from a to d, no way back.
    EXPECT_TRUE(order(g, a, b).empty());
    EXPECT_TRUE(order(g, a, c).empty());
    EXPECT_TRUE(order(g, b, d).empty());
    EXPECT_TRUE(order(g, c, d).empty());
    EXPECT_TRUE(order(g, a, d).empty());
    EXPECT_TRUE(g.find_path(d, a).empty());
    EXPECT_EQ(g.find_path(a, d).front(), a);
    EXPECT_EQ(g.find_path(a, d).back(), d);
}

TEST(LockOrderGraph, ReportsEachCycleOnceAndKeepsTheFirstEdge) {
    lock_order_graph g;
    order(g, a, b, 1);
    EXPECT_FALSE(order(g, b, a, 2).empty());
    // The same cycle met again, by the same edge or through its other edge.
    EXPECT_TRUE(g.new_cycle(b, a).empty());
    EXPECT_TRUE(g.new_cycle(a, b).empty());
    // A known edge keeps the acquisition that made it.
    g.add_edge(a, b, by(3));
    EXPECT_EQ(g.edge(a, b).tid, 1);
    EXPECT_TRUE(g.has_edge(b, a));
    // A longer cycle through the same mutexes is another cycle.
    order(g, b, c);
    EXPECT_FALSE(order(g, c, a).empty());
}

TEST(LockOrderGraph, ANodeRemovedTakesItsEdgesAndANewOneAtItsAddressIsNew) {
    lock_order_graph g;
    order(g, a, b);
    order(g, b, c);
    ASSERT_FALSE(order(g, c, a).empty());
    const auto old_serial = g.node(b).serial;
    g.erase(b);
    EXPECT_EQ(g.find(b), nullptr);
    EXPECT_FALSE(g.has_edge(a, b));
    EXPECT_FALSE(g.has_edge(b, c));
    EXPECT_TRUE(g.node(a).out.empty());
    EXPECT_TRUE(g.node(c).in.empty());
    EXPECT_TRUE(g.find_path(a, c).empty());
    // A mutex made again at b's address: the same cycle of addresses (with
    // c -> a still known) is a new cycle, reported again.
    EXPECT_NE(g.node(b).serial, old_serial);
    EXPECT_TRUE(order(g, a, b).empty());
    EXPECT_EQ(order(g, b, c), (std::vector<const void*>{c, a, b}));
    g.erase(d);  // never a node: nothing happens
}

}  // namespace
