// Allocations of composed futures: a continuation makes one, and one that
// cannot be made takes nothing from its input. This program replaces the
// global operator new with one that counts the calling thread's allocations
// and can be told to fail the next ones.
#include "counted_new.hpp"

#include <qen_kelvo/future_compose.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <tuple>

namespace {

using qk_unit::allocations;
using qk_unit::failures_armed;

namespace qk = qen_kelvo;

// then() on a pending and on a ready future, a continuation returning a
// future, and when_all of a pack: one allocation each, nothing when it runs.
TEST(ComposeAllocations, OneAllocationPerContinuationOrCombinator) {
    qk::promise<int> p;
    qk::future<int> f = p.get_future();
    qk::future<int> ready = qk::make_ready_future(2);
    qk::promise<int> q;
    qk::future<int> g = q.get_future();

    long before = allocations;
    auto pending = f.then([](qk::future<int> x) { return x.get() + 1; });
    EXPECT_EQ(allocations - before, 1) << "then() on a pending future";
    before = allocations;
    p.set_value(1);
    EXPECT_EQ(pending.get(), 2);
    EXPECT_EQ(allocations - before, 0) << "running the continuation";

    before = allocations;
    auto at_once = ready.then([](qk::future<int> x) { return x.get() * 2; });
    EXPECT_EQ(at_once.get(), 4);
    EXPECT_EQ(allocations - before, 1) << "then() on a ready future";

    qk::promise<int> inner;
    qk::future<int> inner_future = inner.get_future();
    before = allocations;
    auto unwrapped = qk::make_ready_future(0).then([&](qk::future<int>) { return std::move(inner_future); });
    inner.set_value(5);
    EXPECT_EQ(unwrapped.get(), 5);
    EXPECT_EQ(allocations - before, 2) << "the ready input and the continuation, none for the unwrapping";

    qk::shared_future<int> shared = qk::make_ready_future(7).share();
    before = allocations;
    auto all = qk::when_all(std::move(g), shared);
    EXPECT_EQ(allocations - before, 1) << "when_all of a pack";
    q.set_value(1);
    EXPECT_EQ(std::get<0>(all.get()).get(), 1);
}

TEST(ComposeAllocations, AFailedAllocationConsumesNothing) {
    qk::promise<int> p;
    qk::future<int> f = p.get_future();
    failures_armed = 1;
    EXPECT_THROW((void)f.then([](qk::future<int> x) { return x.get(); }), std::bad_alloc);
    failures_armed = 0;
    ASSERT_TRUE(f.valid());

    qk::promise<int> q;
    qk::future<int> g = q.get_future();
    failures_armed = 1;
    EXPECT_THROW((void)qk::when_all(f, g), std::bad_alloc);
    failures_armed = 0;
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(g.valid());

    auto c = f.then([](qk::future<int> x) { return x.get(); });
    p.set_value(3);
    EXPECT_EQ(c.get(), 3);
}

}  // namespace
