// The checked mode's graph of lock orders: which mutex was held while which
// other was taken, and whether a new order closes a cycle.
//
// One node per mutex that a thread held while the checks were on, keyed by
// the mutex's address, and an edge A -> B the first time a thread that holds
// A blocks to take B; the edge keeps who made it and where (`acquisition`).
// A cycle is known by the serial numbers of its nodes, which no later node
// at the same address shares, so that a cycle is reported once and a mutex
// re-made at a used address starts afresh. A destroyed mutex takes its node
// and its edges with it.
//
// Not thread-safe: the engine guards the one graph with its mutex.
#ifndef QEN_KELVO_SRC_THREAD_LOCK_ORDER_GRAPH_HPP
#define QEN_KELVO_SRC_THREAD_LOCK_ORDER_GRAPH_HPP

#include "thread/diagnostics_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

namespace qen_kelvo {
namespace detail {
namespace diag {

struct lock_node {
    std::uint64_t serial = 0;
    std::vector<const void*> out;
    std::vector<const void*> in;
    // The search's marks.
    std::uint64_t mark = 0;
    const void* parent = nullptr;
};

class lock_order_graph {
public:
    // The node of `m`, made on first need with a new serial number.
    lock_node& node(const void* m);
    // The node of `m`, or null.
    lock_node* find(const void* m) noexcept;
    // Removes the node of `m` (if any) and every edge into or out of it.
    void erase(const void* m);

    bool has_edge(const void* from, const void* to) const;
    // Adds the edge `from -> to`, made by `by`; both nodes must exist.
    // Nothing changes when the edge is known already.
    void add_edge(const void* from, const void* to, const acquisition& by);
    // Who made the edge `from -> to`, which must exist.
    const acquisition& edge(const void* from, const void* to) const;

    // The path from `from` to `to` along the edges, both included, or empty
    // when there is none.
    std::vector<const void*> find_path(const void* from, const void* to);
    // The cycle that a new edge `from -> to` would close, as the path
    // to -> ... -> from, when there is one that was not returned before (it
    // is then remembered); empty otherwise.
    std::vector<const void*> new_cycle(const void* from, const void* to);

private:
    struct edge_key {
        const void* from;
        const void* to;
        bool operator==(const edge_key& o) const noexcept { return from == o.from && to == o.to; }
    };
    struct edge_key_hash {
        std::size_t operator()(const edge_key& k) const noexcept {
            return std::hash<const void*>()(k.from) * 31u ^ std::hash<const void*>()(k.to);
        }
    };

    std::unordered_map<const void*, lock_node> nodes;
    std::unordered_map<edge_key, acquisition, edge_key_hash> edges;
    std::set<std::vector<std::uint64_t>> reported_cycles;
    std::uint64_t next_serial = 1;
    std::uint64_t search_epoch = 0;
};

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo

#endif
