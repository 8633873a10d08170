// qen_kelvo/detail/make_ready_locked.hpp
//
// The one way a future's shared state becomes ready, whether a thread's
// record does it at thread exit or the future machinery when an outcome is
// stored: `make_ready_locked`, called with the state's ready_mutex held.
#ifndef QEN_KELVO_DETAIL_MAKE_READY_LOCKED_HPP
#define QEN_KELVO_DETAIL_MAKE_READY_LOCKED_HPP

#include <qen_kelvo/detail/thread_data.hpp>
#include <qen_kelvo/thread_safety.hpp>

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

}  // namespace detail
}  // namespace qen_kelvo

#endif
