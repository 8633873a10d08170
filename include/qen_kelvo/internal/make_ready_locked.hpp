// qen_kelvo/internal/make_ready_locked.hpp
//
// The one way a future's shared state becomes ready, whether a thread's
// record does it at thread exit or the future machinery when an outcome is
// stored: `make_ready_locked`, called with the state's ready_mutex held, and
// `make_ready_and_run_callbacks`, which then runs the state's ready
// callbacks without the lock.
#ifndef QEN_KELVO_INTERNAL_MAKE_READY_LOCKED_HPP
#define QEN_KELVO_INTERNAL_MAKE_READY_LOCKED_HPP

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

namespace qen_kelvo {
namespace detail {

// Makes `state` ready, with its ready_mutex held by the caller: sets `ready`,
// notifies all on `ready_waiters`, then on every element of `extra_waiters`
// in list order. Readers decide by `ready` under ready_mutex alone, so a
// waiter that saw it false is counted on one of these conditions before the
// lock is released and cannot miss the notification.
inline void make_ready_locked(shared_state_base& state) noexcept QEN_KELVO_REQUIRES(state.ready_mutex) {
    state.ready = true;
    state.ready_waiters.notify_all();
    for (condition_variable* waiter : state.extra_waiters) waiter->notify_all();
}

// Releases `lock` (which holds the state's ready_mutex), then runs the
// callbacks `newest` heads, first registered first. Out of line, so that
// making ready a state without callbacks stays as short as it was.
[[gnu::noinline]] inline void run_ready_callbacks(ready_callback* newest, unique_lock<mutex>& lock)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    lock.unlock();
    ready_callback* oldest = nullptr;
    while (newest != nullptr) {
        ready_callback* const next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    while (oldest != nullptr) {
        ready_callback* const next = oldest->next;
        oldest->on_ready();  // may free `oldest`
        oldest = next;
    }
}

// make_ready_locked(); then, when callbacks were registered, releases `lock`
// (which holds the state's ready_mutex) and runs them, first registered
// first. A callback never runs under the lock: it may register on, wait for
// or make ready any state. Without callbacks the lock stays held, for its
// owner to release. The caller keeps the state alive for the call.
inline void make_ready_and_run_callbacks(shared_state_base& state, unique_lock<mutex>& lock)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    make_ready_locked(state);
    ready_callback* const newest = state.ready_callbacks;
    if (newest == nullptr) return;
    state.ready_callbacks = nullptr;
    run_ready_callbacks(newest, lock);
}


}  // namespace detail
}  // namespace qen_kelvo

#endif
