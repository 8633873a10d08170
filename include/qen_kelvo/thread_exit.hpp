// qen_kelvo/thread_exit.hpp
//
// Work left for the end of the calling thread.
//
// `this_thread::at_thread_exit(f)`: runs `f()` on the calling thread when it
// ends, after its body and before its storage cleanups; callbacks run newest
// first. `f` must not throw. Creates the thread's record if it has none, so
// it works on threads that the library did not start too.
//
// `notify_all_at_thread_exit(cond, lock)`: hands the locked mutex of `lock`
// over to the calling thread's record, which it creates if the thread has
// none. When that record is destroyed (after the thread has finished and the
// last handle let go of it; for a thread that the library did not start, at
// the end of its exit work), the mutex is unlocked and then `cond` is
// notified; registrations fire in their order. Until then the mutex stays
// locked and no lock owns it. When the record cannot be made, the exception
// (thread_resource_error or std::bad_alloc) propagates, nothing is scheduled
// and the mutex is unlocked as `lock` goes.
//
// Exit work (callbacks, storage cleanups) runs with interruption disabled,
// as inside this_thread::disable_interruption: a join or a sleep there does
// not throw thread_interrupted, and a pending request stays pending.
#ifndef QEN_KELVO_THREAD_EXIT_HPP
#define QEN_KELVO_THREAD_EXIT_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/internal/thread_data.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

namespace detail {

template <class F>
struct thread_exit_function final : thread_exit_function_base {
    explicit thread_exit_function(F f) : f_(std::move(f)) {}
    void operator()() override { f_(); }
    F f_;
};

}  // namespace detail

namespace this_thread {

template <class F>
void at_thread_exit(F&& f) {
    using function = detail::thread_exit_function<std::decay_t<F>>;
    std::unique_ptr<function> node(new function(std::forward<F>(f)));
    detail::add_thread_exit_function(node.get());
    node.release();  // the record owns it now
}

}  // namespace this_thread

inline void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lock) {
    // Without a record the registration would be dropped and no waiter woken.
    (void)detail::get_or_make_current_thread_data();
    notify_all_qen_kelvoat_thread_exit(cond, std::move(lock));
}

}  // namespace qen_kelvo

#endif
