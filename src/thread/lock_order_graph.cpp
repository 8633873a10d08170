// The graph of lock orders (see lock_order_graph.hpp).
#include "thread/lock_order_graph.hpp"

#include <algorithm>

namespace qen_kelvo {
namespace detail {
namespace diag {

// Keeps lock orders as a directed graph and looks for the path that a new order would turn into a
// cycle. An edge lives both in `edges`, with its acquisition, and in the `out` and `in` lists of
// its two nodes, so adding and erasing change both. Path searches leave their marks in the nodes,
// so they too write to the shared state.
lock_node& lock_order_graph::node(const void* m) {
    auto it = nodes.find(m);
    if (it == nodes.end()) {
        it = nodes.emplace(m, lock_node{}).first;
        it->second.serial = next_serial++;
    }
    return it->second;
}

lock_node* lock_order_graph::find(const void* m) noexcept {
    const auto it = nodes.find(m);
    return it == nodes.end() ? nullptr : &it->second;
}

void lock_order_graph::erase(const void* m) {
    const auto it = nodes.find(m);
    if (it == nodes.end()) return;
    // Neighbours are cleaned while the node still holds its lists; an address left in some `out`
    // would let a later search reach it.
    for (const void* to : it->second.out) {
        edges.erase(edge_key{m, to});
        auto& in = nodes[to].in;
        in.erase(std::remove(in.begin(), in.end(), m), in.end());
    }
    for (const void* from : it->second.in) {
        edges.erase(edge_key{from, m});
        auto& out = nodes[from].out;
        out.erase(std::remove(out.begin(), out.end(), m), out.end());
    }
    nodes.erase(it);
}

bool lock_order_graph::has_edge(const void* from, const void* to) const {
    return edges.count(edge_key{from, to}) != 0;
}

void lock_order_graph::add_edge(const void* from, const void* to, const acquisition& by) {
    if (!edges.emplace(edge_key{from, to}, by).second) return;
    nodes[from].out.push_back(to);
    nodes[to].in.push_back(from);
}

const acquisition& lock_order_graph::edge(const void* from, const void* to) const {
    return edges.at(edge_key{from, to});
}

std::vector<const void*> lock_order_graph::find_path(const void* from, const void* to) {
    // A new epoch makes all earlier marks stale, so no pass is needed to clear them.
    const std::uint64_t epoch = ++search_epoch;
    std::vector<const void*> stack{from};
    lock_node& start = nodes[from];
    start.mark = epoch;
    start.parent = nullptr;
    while (!stack.empty()) {
        const void* const at = stack.back();
        stack.pop_back();
        if (at == to) {
            std::vector<const void*> path;
            // Parents lead back from `to` until the start's null parent, hence the reversal.
            for (const void* p = to; p != nullptr; p = nodes[p].parent) path.push_back(p);
            std::reverse(path.begin(), path.end());
            return path;
        }
        for (const void* next : nodes[at].out) {
            lock_node& n = nodes[next];
            if (n.mark == epoch) continue;
            n.mark = epoch;
            n.parent = at;
            stack.push_back(next);
        }
    }
    return {};
}

std::vector<const void*> lock_order_graph::new_cycle(const void* from, const void* to) {
    std::vector<const void*> path = find_path(to, from);
    if (path.empty()) return path;
    std::vector<std::uint64_t> serials;
    for (const void* p : path) serials.push_back(nodes[p].serial);
    // Sorting makes the key independent of which edge closes the cycle: paths with serials 2, 3, 1
    // and 1, 2, 3 both give 1, 2, 3.
    std::sort(serials.begin(), serials.end());
    if (!reported_cycles.insert(serials).second) path.clear();
    return path;
}

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo
