// qen_kelvo/parallel_for.hpp
//
// Data-parallel loops on a thread_pool, built on task_group.
//
// parallel_for(pool, first, last, grain, f) calls f(i) once for every index
// i in [first, last) (any integer type), on the pool's workers, and returns
// when every call has ended. parallel_for_chunks(pool, first, last, grain,
// f) calls f(begin, end) once for each chunk of a partition of the same
// range, for bodies that keep a running value (a sum) per chunk. The range
// is queued as one task; each task that holds more than `grain` indices
// (0 counts as 1) queues the upper half of what it holds as a new task of
// the same group and goes on with the lower half, so that the range spreads
// over the workers as they take tasks, and a chunk holds at most `grain`
// indices. An empty range returns at once and queues nothing.
//
// It waits as task_group::wait() does: called from a worker of the pool it
// runs the pool's tasks meanwhile, so a loop may be nested in a task of the
// same pool. The first exception other than thread_interrupted that leaves
// a body cancels the loop (the chunks not begun are dropped, the running
// ones interrupted at their next interruption point, and no chunk begins
// afterwards) and is rethrown once every task has ended. The
// loop is an interruption point: the calling thread interrupted while it
// waits cancels the loop, waits for its tasks, and throws
// thread_interrupted. The return value tells whether every index was
// visited (task_group_status::complete) or the loop was cancelled by the
// pool's shutdown_now() (canceled). It throws thread_pool_closed on a pool
// that is shut down, before any body runs. Everything the caller did
// before the call happens before each body runs, and every body's effects
// happen before the call returns.
#ifndef QEN_KELVO_PARALLEL_FOR_HPP
#define QEN_KELVO_PARALLEL_FOR_HPP

#include <qen_kelvo/task_group.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include <cstddef>
#include <type_traits>

namespace qen_kelvo {
namespace detail {

// The split of [first, last): each task keeps the lower half and queues the
// upper one until it holds at most `grain` indices, then runs its chunk.
template <class Index, class Chunk>
struct parallel_range {
    task_group* group;
    const Chunk* chunk;
    std::size_t grain;

    void operator()(Index first, Index last) const {
        while (static_cast<std::size_t>(last - first) > grain) {
            if (group->is_canceling()) return;
            const Index middle = static_cast<Index>(first + (last - first) / 2);
            const parallel_range split = *this;
            group->run([split, middle, last] { split(middle, last); });
            last = middle;
        }
        if (!group->is_canceling()) (*chunk)(first, last);
    }
};

template <class Index, class Chunk>
task_group_status parallel_split(thread_pool& pool, Index first, Index last, std::size_t grain, const Chunk& chunk) {
    if (!(first < last)) return task_group_status::complete;
    task_group group(pool);
    const parallel_range<Index, Chunk> range{&group, &chunk, grain == 0 ? 1 : grain};
    group.run([range, first, last] { range(first, last); });
    return group.wait();
}

}  // namespace detail

// Calls f(begin, end) for each chunk of [first, last) (see the header).
template <class Index, class F>
task_group_status parallel_for_chunks(thread_pool& pool, Index first, Index last, std::size_t grain, const F& f) {
    static_assert(std::is_integral_v<Index>, "qen_kelvo::parallel_for_chunks: the range is one of integer indices");
    static_assert(std::is_invocable_v<const F&, Index, Index>,
                  "qen_kelvo::parallel_for_chunks: the body must be callable with (begin, end)");
    return detail::parallel_split(pool, first, last, grain, f);
}

// Calls f(i) once for every i in [first, last) (see the header).
template <class Index, class F>
task_group_status parallel_for(thread_pool& pool, Index first, Index last, std::size_t grain, const F& f) {
    static_assert(std::is_integral_v<Index>, "qen_kelvo::parallel_for: the range is one of integer indices");
    static_assert(std::is_invocable_v<const F&, Index>, "qen_kelvo::parallel_for: the body must be callable with an index");
    const auto chunk = [&f](Index begin, Index end) {
        for (Index i = begin; i != end; ++i) f(i);
    };
    return detail::parallel_split(pool, first, last, grain, chunk);
}

}  // namespace qen_kelvo

#endif
