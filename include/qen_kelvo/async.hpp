// qen_kelvo/async.hpp
//
// `async(f, args...)` and `async(policy, f, args...)`: runs
// std::invoke(decay-copy(f), decay-copy(args)...) and returns a future<R>
// (R the result type of that call) that receives its value or exception.
//
// Policies (`launch`, a bit mask):
//   launch::async     on a new thread started by the library, detached
//                     from the start. The task runs with everything a
//                     library thread has: its waits and sleeps are
//                     interruption points, and it has the library's
//                     thread-specific storage and exit hooks. The outcome
//                     is stored as the task ends and the state becomes
//                     ready when the thread's record goes, after its exit
//                     callbacks and storage cleanups have run: a future
//                     that sees the state ready sees the task's thread
//                     finished, as if joined.
//   launch::deferred  nothing runs until the first wait() or get() on the
//                     future (or a shared_future made from it), which runs
//                     the task on its own thread; wait_for and wait_until
//                     return future_status::deferred until then and do not
//                     run it. A deferred task never waited for never runs.
//   both (the form without a policy) runs as launch::async, and as
//   launch::deferred when no thread can be started.
//
// A task's thread_interrupted is its outcome like any other exception: get()
// throws it on the reading thread. As with a packaged task, the request also
// stays pending on the thread that ran the task; for a deferred task that is
// the thread that waited for it (its wait() or get()), whose next
// interruption point delivers the request again, so that a worker running
// deferred tasks still ends when it is interrupted.
//
// An async task cannot be interrupted: its thread is detached and no handle
// of it is given out, so nothing can call interrupt() for it, and a task that
// never ends keeps its last future (and so the program) waiting for good. A
// task that must be cancellable runs where its thread can be reached: in a
// thread_scope (spawn, then interrupt() or a deadline; qen_kelvo/
// thread_scope.hpp) or on a thread_pool (submit_cancellable, then
// task_control::cancel(); qen_kelvo/thread_pool.hpp), both of which give a
// library future or rethrow the task's exception as async does.
//
// The last future of a launch::async task waits for the task. When the
// last future or shared_future of such a state goes away (destroyed, moved
// over, or after get()) before the state is ready, its destructor blocks
// until the task has ended, with interruption disabled for that wait, as
// std::async's does. So a temporary `async(launch::async, f);` runs f to its
// end before the statement completes. Futures of deferred tasks and of
// promises never block in their destructors.
//
// Errors. With launch::async alone, a thread that cannot be started is
// reported, not stored: async throws the thread_resource_error of the
// thread's start (EAGAIN, "qen_kelvo::thread::thread(thread_attributes
// const&) failed in pthread_attr_getdetachstate or pthread_create"), as
// std::async throws system_error(resource_unavailable_try_again); the task
// has not run and nothing is left behind. Making the state or the thread's attributes may throw
// std::bad_alloc or thread_resource_error, and copying the function or the
// arguments what their constructors throw. A policy that holds neither bit
// throws std::invalid_argument "qen_kelvo::async with no launch policy".
#ifndef QEN_KELVO_ASYNC_HPP
#define QEN_KELVO_ASYNC_HPP

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

enum class launch : unsigned { async = 1, deferred = 2 };

constexpr launch operator|(launch a, launch b) noexcept {
    return static_cast<launch>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr launch operator&(launch a, launch b) noexcept {
    return static_cast<launch>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr launch operator^(launch a, launch b) noexcept {
    return static_cast<launch>(static_cast<unsigned>(a) ^ static_cast<unsigned>(b));
}
constexpr launch operator~(launch a) noexcept { return static_cast<launch>(~static_cast<unsigned>(a) & 3u); }
inline launch& operator|=(launch& a, launch b) noexcept { return a = a | b; }
inline launch& operator&=(launch& a, launch b) noexcept { return a = a & b; }
inline launch& operator^=(launch& a, launch b) noexcept { return a = a ^ b; }

namespace detail {

// The task of one async call: the decay-copied function and arguments,
// invoked once as rvalues.
template <class F, class... Args>
struct async_task {
    std::tuple<F, Args...> parts;

    decltype(auto) operator()() {
        return std::apply([](auto&&... a) -> decltype(auto) { return std::invoke(std::forward<decltype(a)>(a)...); },
                          std::move(parts));
    }
};

template <class R, class Task>
using async_state = task_state<Task, R>;

// Runs a deferred task in place, storing its outcome now.
template <class R, class Task>
void run_deferred(future_state_base& s) {
    static_cast<task_state_base<R>&>(static_cast<future_state<R>&>(s))
        .run(std::shared_ptr<task_state_base<R>>(), false);
}

// The control block of the futures of a launch::async state: when the last
// of them goes, it waits, without interruption, until the task has ended.
template <class R>
struct async_future_release {
    std::shared_ptr<future_state<R>> state;
    void operator()(future_state<R>*) noexcept {
        this_thread::disable_interruption no_interruption;
        state->wait(false);
        state.reset();
    }
};

}  // namespace detail

// Left out of Clang's analysis: it sets the new state's flags before any
// other thread can see the state, without its ready_mutex.
template <class F, class... Args>
future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> async(launch policy, F&& f, Args&&... args)
    QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    using task = detail::async_task<std::decay_t<F>, std::decay_t<Args>...>;
    using state_type = detail::async_state<R, task>;
    if ((policy & (launch::async | launch::deferred)) == launch{}) {
        throw_exception(std::invalid_argument("qen_kelvo::async with no launch policy"));
    }
    std::shared_ptr<state_type> state = std::make_shared<state_type>(
        task{std::tuple<std::decay_t<F>, std::decay_t<Args>...>(std::forward<F>(f), std::forward<Args>(args)...)});
    state->retrieved = true;
    if ((policy & launch::async) != launch{}) {
        thread_attributes attributes;
        attributes.set_detached(true);
        try {
            // The thread's record holds the state until the task has stored
            // its outcome; the state is then registered with the record and
            // made ready when the record goes, after the thread's exit work.
            // A detached start leaves the handle empty.
            thread worker(attributes, [state] { state->run(state, true); });
            std::shared_ptr<detail::future_state<R>> real = std::move(state);
            detail::future_state<R>* const raw = real.get();
            return detail::future_access::make(
                std::shared_ptr<detail::future_state<R>>(raw, detail::async_future_release<R>{std::move(real)}));
        } catch (const thread_resource_error&) {
            // No thread was started and the task was not run.
            if ((policy & launch::deferred) == launch{}) throw;
        }
    }
    state->deferred = &detail::run_deferred<R, task>;
    return detail::future_access::make(std::shared_ptr<detail::future_state<R>>(std::move(state)));
}

// async(launch::async | launch::deferred, f, args...).
template <class F, class... Args,
          class = std::enable_if_t<!std::is_same<std::decay_t<F>, launch>::value>>
future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> async(F&& f, Args&&... args) {
    return async(launch::async | launch::deferred, std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace qen_kelvo

#endif
