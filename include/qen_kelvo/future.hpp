// qen_kelvo/future.hpp
//
// Futures, promises and packaged tasks.
//
//   promise<T>             the writing end: stores a value or an exception
//   packaged_task<R(A...)> a callable whose outcome is stored like a promise's
//   future<T>              the reading end, move-only, read once
//   shared_future<T>       a copyable reading end, read any number of times
//
// T is a value type, a reference `U&` or `void`.
//
// Shared state. A promise (or packaged task) and the futures made from it
// share one state, allocated once when the promise or task is made; nothing
// else is allocated by these classes. The state derives from
// detail::shared_state_base and goes through three stages:
//
//   empty      -- no outcome yet;
//   satisfied  -- an outcome (value or exception) is stored; a further
//                 set_value or set_exception throws promise_already_satisfied;
//   ready      -- `ready` is true: readers may take the outcome.
//
// set_value / set_exception (and running a packaged task) go from empty to
// ready in one step. The *_at_thread_exit forms (and
// packaged_task::make_ready_at_thread_exit) store the outcome and stop at
// satisfied: the state is registered with the calling thread's record and
// becomes ready when that record is destroyed. For a thread started by the
// library that is once it has finished and the last handle let go of it
// (after join(), or at the end of a detached thread); for any other thread
// (the main thread, a std::thread) it is when the thread exits. Such a
// thread may have no record yet; these forms make one first, so that the
// state does become ready at that thread's exit and is never left waiting.
// The main thread's record goes only if the main thread calls pthread_exit:
// returning from main() ends the process without making the state ready.
// Destroying the promise or task after a *_at_thread_exit call is not a
// broken promise: the state stays registered and becomes ready as above.
//
// Broken promise. A promise or packaged task that goes away (destroyed,
// assigned over, reset) while its state is still empty stores a
// future_error(broken_promise) as the exception and makes the state ready.
//
// Errors. Every error of these classes is a future_error thrown through
// throw_exception, whose code() is in future_category() and whose what() is
// that category's message:
//   broken_promise            get() on a state abandoned while empty;
//   future_already_retrieved  get_future() called a second time;
//   promise_already_satisfied a second set, or a second run of a task;
//   no_state                  any operation but valid(), swap, assignment and
//                             share() on a promise, task or future that has
//                             no state (default-made, moved from, or a
//                             future after get()).
// Besides these, waits throw thread_interrupted (below), the state's mutex
// may throw lock_error, making a state may throw thread_resource_error or
// std::bad_alloc, and the value's own constructors may throw.
// set_exception(p) with a null `p` throws std::invalid_argument. A
// state may carry an executor's hook (detail::blocking_wait_hook) that sees
// every wait without a deadline that blocks on it and may refuse one by
// throwing, the future left as it was: in checked mode
// (qen_kelvo/diagnostics.hpp) an executor's task refuses, with
// thread_resource_error EDEADLK, a wait by one of its workers that would
// make every worker wait on the executor itself (the executor's header says
// which waits it refuses and with what text).
//
// Interruption. wait(), get(), wait_for() and wait_until() on a state that
// is not ready block on the state's `ready_waiters`, a condition_variable,
// with its `ready_mutex`: each such wait is an interruption point. A request
// pending on entry, or made while the thread waits, is delivered as
// thread_interrupted, and the future is left as it was (still valid, the
// outcome not taken). A call on a state that is already ready returns
// without passing an interruption point. A packaged task's function that
// throws thread_interrupted has that exception stored as its outcome like
// any other, and the request is made pending again on the thread that ran
// the task, as interrupt() makes one (a stop token of that thread is told
// too): its next interruption point delivers it once more, so that a worker
// that runs tasks still ends when it is interrupted.
//
// Timed waits take any clock, as the condition's waits do: system-clock
// deadlines are waited for on the real-time clock, steady-clock ones on
// CLOCK_MONOTONIC, others by the library's one clock rule (detail::deadline,
// the guide's "How waiting works"); a state made ready
// before the deadline is never missed. wait_for measures on the steady
// clock. They return future_status::ready or future_status::timeout, and
// future_status::deferred for a state that holds a deferred function (async
// with launch::deferred, qen_kelvo/async.hpp) not yet run: timed waits do
// not run it, the first wait() or get() runs it on its own thread.
//
// Memory ordering. The outcome is written, and `ready` set, while
// `ready_mutex` is held; every reader decides by looking at `ready` under
// `ready_mutex` alone. So everything the writing thread did before it stored
// the outcome happens before whatever a reader does after it saw `ready`.
// This holds for states made ready at thread exit too: the outcome is written
// under `ready_mutex` when it is stored, `ready` under `ready_mutex` by the
// thread that destroys the record. After `ready` the outcome is never
// written again (future::get() moves the value out of the state, but it is
// the only reader of that state).
//
// Concurrency. A promise may be set from several threads at once: exactly
// one set succeeds, the others throw promise_already_satisfied. Each future
// or shared_future object belongs to one thread at a time; distinct
// shared_future copies of one state may wait and get on different threads at
// once (get() gives them the same object). A packaged task object belongs to
// one thread at a time; its function runs without the state's lock held. The
// value of set_value is built while `ready_mutex` is held, so its
// constructors must not wait on the same state.
//
// A thread that waits for a state it has itself registered at its own exit
// waits for ever.
#ifndef QEN_KELVO_FUTURE_HPP
#define QEN_KELVO_FUTURE_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/config.hpp>
#include <qen_kelvo/internal/make_ready_locked.hpp>
#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/internal/waiter.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/future_error.hpp>
#include <qen_kelvo/mutex.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

// What a timed wait on a future ended by.
enum class future_status { ready, timeout, deferred };

template <class T>
class future;
template <class T>
class shared_future;
template <class T>
class promise;
template <class Signature>
class packaged_task;

namespace detail {

template <class T>
class future_state;

template <class T, class State = future_state<T>>
class basic_promise;
template <class T>
class basic_future;

// Makes a future of a state built elsewhere in the library (async).
struct future_access {
    template <class T>
    static future<T> make(std::shared_ptr<future_state<T>> s) noexcept;
    // The state of a valid future (an executor gives its tasks' states a hook).
    template <class T>
    static future_state<T>& state_of(future<T>& f) noexcept;
    // The state pointer of a future or shared_future (the composition of
    // futures, qen_kelvo/future_compose.hpp).
    template <class T>
    static std::shared_ptr<future_state<T>>& state_ptr(basic_future<T>& f) noexcept {
        return f.state_;
    }
};

[[noreturn]] inline void throw_future_error(future_errc e) { throw_exception(future_error(e)); }

// What a counted blocking wait tells when it is over. It outlives every wait
// it counts (a wait's hook may be gone by then: the task that carries it is
// released once it has made the state ready).
class blocking_wait_watcher {
public:
    // The wait is over, however it ended; called with ready_mutex held.
    virtual void wait_ended() noexcept = 0;

protected:
    blocking_wait_watcher() = default;
    blocking_wait_watcher(const blocking_wait_watcher&) = default;
    blocking_wait_watcher& operator=(const blocking_wait_watcher&) = default;
    ~blocking_wait_watcher() = default;
};

// An executor's watch on the waits that block on a state it alone will make
// ready: a state carries one when its executor marked it so before handing
// the future out (the library's executor of tasks on a fixed set of workers
// does so in checked mode); any other executor may do the same.
class blocking_wait_hook {
public:
    // Before a wait without a deadline blocks, with the state's ready_mutex
    // held and the state not ready. Returns the watcher to tell when the
    // wait is over, or null when the wait is not counted; it may throw, to
    // refuse the wait, and the state is then left as it was.
    virtual blocking_wait_watcher* wait_beginning() = 0;

    // Before that, with ready_mutex held through `lock` and the state not
    // ready: an executor whose worker is the caller may run its other work
    // until `state` is ready instead of blocking (it releases `lock` for
    // that and returns with it held again), staying an interruption point.
    // By default nothing is done and the wait blocks.
    virtual void help_until_ready(unique_lock<mutex>& lock, shared_state_base& state) {
        (void)lock;
        (void)state;
    }

protected:
    blocking_wait_hook() = default;
    blocking_wait_hook(const blocking_wait_hook&) = default;
    blocking_wait_hook& operator=(const blocking_wait_hook&) = default;
    ~blocking_wait_hook() = default;
};

// A blocking wait seen by the state's hook for as long as it lasts; nothing
// for a null hook (a state that carries none, or a wait that will not block).
class hooked_wait {
public:
    explicit hooked_wait(blocking_wait_hook* hook) : watcher_(hook != nullptr ? hook->wait_beginning() : nullptr) {}
    ~hooked_wait() {
        if (watcher_ != nullptr) watcher_->wait_ended();
    }
    hooked_wait(const hooked_wait&) = delete;
    hooked_wait& operator=(const hooked_wait&) = delete;

private:
    blocking_wait_watcher* const watcher_;
};

}  // namespace detail
namespace runtime {
// Checked mode, the wait-for graph of futures (qen_kelvo/diagnostics.hpp):
// the calling thread runs the task of `state` from now on (returns the
// state it ran before, given back to future_produced when the task ends),
// and begins or ends a wait without a deadline on `state`, whose lock
// `own_lock` it holds. future_wait_beginning throws thread_resource_error
// EDEADLK (after the report) when the wait closes a cycle of waits and
// `refusable`; true when future_wait_ended is to follow.
[[gnu::cold]] QEN_KELVO_API const void* future_producing(const void* state) noexcept;
[[gnu::cold]] QEN_KELVO_API void future_produced(const void* previous) noexcept;
[[gnu::cold]] QEN_KELVO_API bool future_wait_beginning(const void* state, const void* own_lock, bool refusable);
[[gnu::cold]] QEN_KELVO_API void future_wait_ended() noexcept;
}  // namespace runtime
namespace detail {

// Checked mode: the calling thread runs the task of `state` for as long as
// this lasts, so that a wait on the state waits for this thread. Ends
// before the task's outcome makes the state ready; nothing while the
// checks are off.
class producing_scope {
public:
    explicit producing_scope(const void* state) noexcept
        : on_(lock_checks_on()), previous_(on_ ? runtime::future_producing(state) : nullptr) {}
    ~producing_scope() {
        if (on_) runtime::future_produced(previous_);
    }
    producing_scope(const producing_scope&) = delete;
    producing_scope& operator=(const producing_scope&) = delete;

private:
    const bool on_;
    const void* const previous_;
};

// Checked mode: a wait without a deadline on a state that is not ready
// (null: none), seen by the wait-for graph for as long as it lasts.
class watched_future_wait {
public:
    watched_future_wait(const void* state, const void* own_lock, bool refusable)
        : on_(state != nullptr && lock_checks_on() && runtime::future_wait_beginning(state, own_lock, refusable)) {}
    ~watched_future_wait() {
        if (on_) runtime::future_wait_ended();
    }
    watched_future_wait(const watched_future_wait&) = delete;
    watched_future_wait& operator=(const watched_future_wait&) = delete;

private:
    const bool on_;
};

// Makes an interruption request pending again on the calling thread (when it
// has a record), as an interrupt() of it that no point has delivered yet
// would: the request is made by the record's one transition for it, which
// also tells the thread's stop token.
}  // namespace detail
namespace runtime {
[[gnu::cold]] QEN_KELVO_API void reassert_interruption();
}  // namespace runtime
namespace detail {

// The part of a future's state that does not depend on the value type. Every
// member below the base's is guarded by ready_mutex; the flags say so to
// Clang's analysis, the outcome (read without the lock once `ready` was
// seen under it) in words only.
class future_state_base : public shared_state_base {
public:
    // An outcome is stored (the state may not be ready yet).
    bool satisfied QEN_KELVO_GUARDED_BY(ready_mutex) = false;
    // get_future() was called.
    bool retrieved QEN_KELVO_GUARDED_BY(ready_mutex) = false;
    // The stored exception, or null when the outcome is a value.
    std::exception_ptr exception;
    // A deferred function, run (and cleared) by the first wait(); it makes
    // the state ready itself. Null for every state but a deferred async's.
    void (*deferred)(future_state_base&) QEN_KELVO_GUARDED_BY(ready_mutex) = nullptr;
    // The threads waiting on ready_waiters (changed under ready_mutex).
    detail::atomic<std::ptrdiff_t> ready_count{0};
    // The executor's watch on blocking waits, set before the state's future
    // is handed out and read-only afterwards; null for most states.
    blocking_wait_hook* wait_hook = nullptr;

    // The state's waiting place: ready_mutex, ready_waiters and ready_count,
    // waited on with `ready` as the predicate. The one make-ready routine
    // (make_ready_locked) notifies all on ready_waiters and the extra
    // waiters, whoever counts them.
    waiter_view ready_waiting() noexcept {
        return waiter_view(ready_mutex, ready_waiters, ready_count);
    }

    // Marks the future as handed out; throws future_already_retrieved.
    void claim_future() {
        unique_lock<mutex> lock(ready_mutex);
        if (retrieved) throw_future_error(future_errc::future_already_retrieved);
        retrieved = true;
    }

    // Throws promise_already_satisfied when an outcome is stored.
    void require_empty() {
        unique_lock<mutex> lock(ready_mutex);
        if (satisfied) throw_future_error(future_errc::promise_already_satisfied);
    }

    // Blocks until ready; an interruption point while it blocks. In
    // checked mode a wait that closes a cycle of waits is refused
    // (`refusable`) or only reported (a destructor's wait).
    void wait(bool refusable = true) {
        unique_lock<mutex> lock(ready_mutex);
        if (deferred != nullptr) {
            // Taken under the lock, so that one waiter alone runs it; run
            // without the lock, which storing the outcome takes.
            void (*const run)(future_state_base&) = deferred;
            deferred = nullptr;
            lock.unlock();
            run(*this);
            lock.lock();
        }
        // A state with a hook: its executor may run other work meanwhile
        // (a pool's worker waiting on its own pool's task), and sees a wait
        // that blocks (and may refuse it) for as long as it lasts.
        if (!ready && wait_hook != nullptr) wait_hook->help_until_ready(lock, *this);
        const hooked_wait counted(ready ? nullptr : wait_hook);
        // The wait-for graph sees it wait for the thread that runs the task.
        const watched_future_wait watched(ready ? nullptr : this, &ready_mutex, refusable);
        ready_waiting().wait(lock, [this]() QEN_KELVO_REQUIRES(ready_mutex) { return ready; });
    }

    template <class Clock, class Duration>
    future_status wait_until(const std::chrono::time_point<Clock, Duration>& tp) {
        unique_lock<mutex> lock(ready_mutex);
        if (deferred != nullptr) return future_status::deferred;
        if (ready) return future_status::ready;
        return ready_waiting().wait_until(lock, tp, [this]() QEN_KELVO_REQUIRES(ready_mutex) { return ready; }) ? future_status::ready
                                                                            : future_status::timeout;
    }

    // Measured on the steady clock.
    template <class Rep, class Period>
    future_status wait_for(const std::chrono::duration<Rep, Period>& d) {
        return wait_until(steady_deadline(d));
    }

    // Rethrows the stored exception, if any. Only after the state was seen ready.
    void rethrow_if_exception() const {
        if (exception) std::rethrow_exception(exception);
    }

    // Stores the outcome with `store()` and makes the state ready, or
    // returns false, doing nothing, when an outcome is stored already.
    // `store` runs under ready_mutex and must leave the state unchanged if
    // it throws. The state's ready callbacks run before it returns.
    template <class Store>
    bool try_satisfy(Store store) {
        unique_lock<mutex> lock(ready_mutex);
        if (satisfied) return false;
        store();
        satisfied = true;
        detail::make_ready_and_run_callbacks(*this, lock);
        return true;
    }

    // try_satisfy(), throwing promise_already_satisfied for a second outcome.
    template <class Store>
    void satisfy_now(Store store) {
        if (!try_satisfy(std::move(store))) throw_future_error(future_errc::promise_already_satisfied);
    }

    // Stores the outcome with `store()` and registers `self` (this state) to
    // be made ready when the calling thread's record is destroyed. The record
    // is made first when the thread has none: without one the registration
    // would be dropped. Should the registration fail, `undo()` (noexcept)
    // removes the outcome again and the exception propagates: the state is
    // then exactly as before the call.
    template <class Store, class Undo>
    void satisfy_at_thread_exit(std::shared_ptr<shared_state_base> self, Store store, Undo undo) {
        (void)get_or_make_current_thread_data();
        {
            unique_lock<mutex> lock(ready_mutex);
            if (satisfied) throw_future_error(future_errc::promise_already_satisfied);
            store();
            satisfied = true;
        }
        try {
            make_ready_qen_kelvoat_thread_exit(std::move(self));
        } catch (...) {
            unique_lock<mutex> lock(ready_mutex);
            undo();
            satisfied = false;
            throw;
        }
    }

    template <class Self>
    void set_exception(const Self& self, std::exception_ptr p, bool at_thread_exit) {
        if (!p) {
            throw_exception(std::invalid_argument("qen_kelvo::promise::set_exception with a null exception_ptr"));
        }
        if (at_thread_exit) {
            satisfy_at_thread_exit(
                self, [&] { exception = p; }, [this]() noexcept { exception = nullptr; });
        } else {
            satisfy_now([&] { exception = std::move(p); });
        }
    }

    // The writing end goes away. A state that holds no outcome gets a
    // future_error(broken_promise) and becomes ready; a satisfied one is left
    // alone, ready or waiting for its thread's exit. A lock_error of
    // ready_mutex here ends the program (the callers are destructors).
    void abandon() noexcept {
        unique_lock<mutex> lock(ready_mutex);
        if (satisfied) return;
        std::exception_ptr broken;
        try {
            throw_future_error(future_errc::broken_promise);
        } catch (...) {
            // The future_error, or std::bad_alloc when it could not be made:
            // either way the readers are woken with an exception.
            broken = std::current_exception();
        }
        exception = std::move(broken);
        satisfied = true;
        detail::make_ready_and_run_callbacks(*this, lock);
    }
};

// How a state keeps its result: the one thing in which the value, reference
// and void forms differ. Under ready_mutex, store() keeps the result and
// clear() drops it again; after the state was seen ready, take() gives it to
// future::get() and get() to shared_future::get(). keep_result_of(f) keeps
// what f() returns and pass(f) hands the kept result to f (a packaged task's
// run, which calls its function outside the lock).
template <class T>
struct result_slot {
    std::optional<T> value;

    using shared_get_type = const T&;

    template <class... A>
    void store(A&&... a) {
        value.emplace(std::forward<A>(a)...);
    }
    void clear() noexcept { value.reset(); }
    T take() { return std::move(*value); }
    const T& get() const { return *value; }
    template <class F>
    void keep_result_of(F&& f) {
        value.emplace(std::forward<F>(f)());
    }
    template <class F>
    void pass(F&& f) {
        std::forward<F>(f)(std::move(*value));
    }
};

// A reference is kept as the address of its object.
template <class T>
struct result_slot<T&> {
    T* value = nullptr;

    using shared_get_type = T&;

    void store(T& r) noexcept { value = std::addressof(r); }
    void clear() noexcept { value = nullptr; }
    T& take() const noexcept { return *value; }
    T& get() const noexcept { return *value; }
    template <class F>
    void keep_result_of(F&& f) {
        store(std::forward<F>(f)());
    }
    template <class F>
    void pass(F&& f) {
        std::forward<F>(f)(*value);
    }
};

template <>
struct result_slot<void> {
    using shared_get_type = void;

    void store() noexcept {}
    void clear() noexcept {}
    void take() const noexcept {}
    void get() const noexcept {}
    template <class F>
    void keep_result_of(F&& f) {
        std::forward<F>(f)();
    }
    template <class F>
    void pass(F&& f) {
        std::forward<F>(f)();
    }
};

// The state of a future: what every form shares, and its result slot.
template <class T>
class future_state : public future_state_base {
public:
    result_slot<T> result;

    template <class Self, class... A>
    void set_value(const Self& self, bool at_thread_exit, A&&... a) {
        if (at_thread_exit) {
            satisfy_at_thread_exit(
                self, [&] { result.store(std::forward<A>(a)...); }, [this]() noexcept { result.clear(); });
        } else {
            satisfy_now([&] { result.store(std::forward<A>(a)...); });
        }
    }
};

// The state of a packaged task: the future's state and the task's function.
template <class R, class... Args>
class task_state_base : public future_state<R> {
public:
    // Runs the function once and stores its outcome (now, or at thread
    // exit). Throws promise_already_satisfied when an outcome is stored.
    virtual void run(const std::shared_ptr<task_state_base>& self, bool at_thread_exit,
                     Args&&... args) = 0;
    // A new, empty state that takes over the function.
    virtual std::shared_ptr<task_state_base> remake() = 0;
};

template <class F, class R, class... Args>
class task_state final : public task_state_base<R, Args...> {
public:
    template <class G>
    explicit task_state(G&& g) : function_(std::forward<G>(g)) {}

    void run(const std::shared_ptr<task_state_base<R, Args...>>& self, bool at_thread_exit,
             Args&&... args) override {
        this->require_empty();
        // The function runs outside the lock; only its exceptions become the
        // outcome, not those of storing it.
        std::exception_ptr failure;
        bool interrupted = false;
        result_slot<R> outcome;
        try {
            const producing_scope producer(this);
            outcome.keep_result_of(
                [&]() -> decltype(auto) { return std::invoke(function_, std::forward<Args>(args)...); });
        } catch (const thread_interrupted&) {
            failure = std::current_exception();
            interrupted = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            outcome.pass(
                [&](auto&&... r) { this->set_value(self, at_thread_exit, std::forward<decltype(r)>(r)...); });
            return;
        }
        this->set_exception(self, std::move(failure), at_thread_exit);
        // The interruption is kept in the future and stays pending on this
        // thread too, so that the thread's next interruption point still
        // ends it (a worker running tasks is stopped by interrupting it).
        if (interrupted) runtime::reassert_interruption();
    }

    std::shared_ptr<task_state_base<R, Args...>> remake() override {
        return std::make_shared<task_state>(std::move(function_));
    }

private:
    F function_;
};

// What future and shared_future have in common: the state and the waits.
template <class T>
class basic_future {
public:
    // Whether the object has a state.
    bool valid() const noexcept { return state_ != nullptr; }

    // Blocks until the state is ready; an interruption point while it blocks.
    // Throws no_state without a state.
    void wait() const { checked_state().wait(); }

    // Blocks until the state is ready or `d` has passed (steady clock).
    template <class Rep, class Period>
    future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
        return checked_state().wait_for(d);
    }

    // Blocks until the state is ready or `tp` has come.
    template <class Clock, class Duration>
    future_status wait_until(const std::chrono::time_point<Clock, Duration>& tp) const {
        return checked_state().wait_until(tp);
    }

protected:
    using state_type = future_state<T>;

    basic_future() noexcept = default;
    explicit basic_future(std::shared_ptr<state_type> s) noexcept : state_(std::move(s)) {}

    state_type& checked_state() const {
        if (!state_) throw_future_error(future_errc::no_state);
        return *state_;
    }

    std::shared_ptr<state_type> state_;

    friend struct future_access;
};

}  // namespace detail

// ---- future ---------------------------------------------------------------

// The reading end of a state, move-only. get() takes the outcome and leaves
// the future without a state.
template <class T>
class future : public detail::basic_future<T> {
public:
    future() noexcept = default;
    future(future&& other) noexcept = default;
    future& operator=(future&& other) noexcept = default;
    future(const future&) = delete;
    future& operator=(const future&) = delete;

    // Waits until ready, then gives the outcome: moves the value out, returns
    // the stored reference, or returns (void), or rethrows the stored
    // exception. Afterwards valid() is false, unless the wait itself threw
    // (thread_interrupted, lock_error). Throws no_state without a state.
    T get() {
        this->wait();
        std::shared_ptr<detail::future_state<T>> s = std::move(this->state_);
        s->rethrow_if_exception();
        return s->result.take();
    }

    // A shared_future that takes the state over; this future is left invalid.
    shared_future<T> share() noexcept { return shared_future<T>(std::move(*this)); }

    // A continuation: f(future<T>) runs once this state is ready, and the
    // future returned receives its outcome; this future is left invalid.
    // With `executor` (any executor with a post(f) member) f runs as a task
    // of it. Defined, with the rules, in qen_kelvo/future_compose.hpp (which
    // thread.hpp includes).
    template <class F>
    auto then(F&& f);
    template <class Executor, class F>
    auto then(Executor& executor, F&& f);

    void swap(future& other) noexcept { this->state_.swap(other.state_); }

private:
    explicit future(std::shared_ptr<detail::future_state<T>> s) noexcept
        : detail::basic_future<T>(std::move(s)) {}

    friend class shared_future<T>;
    template <class, class>
    friend class detail::basic_promise;
    friend struct detail::future_access;
};

template <class T>
future<T> detail::future_access::make(std::shared_ptr<future_state<T>> s) noexcept {
    return future<T>(std::move(s));
}

template <class T>
detail::future_state<T>& detail::future_access::state_of(future<T>& f) noexcept {
    return *f.state_;
}

template <class T>
void swap(future<T>& a, future<T>& b) noexcept {
    a.swap(b);
}

// ---- shared_future ----------------------------------------------------------

// A copyable reading end: every copy shares the state and may get() the
// outcome any number of times.
template <class T>
class shared_future : public detail::basic_future<T> {
public:
    shared_future() noexcept = default;
    shared_future(const shared_future&) = default;
    shared_future(shared_future&&) noexcept = default;
    shared_future& operator=(const shared_future&) = default;
    shared_future& operator=(shared_future&&) noexcept = default;

    // Takes the state of `f` over; `f` is left invalid.
    shared_future(future<T>&& f) noexcept : detail::basic_future<T>(std::move(f.state_)) {}

    // Waits, then gives the outcome (or rethrows): a const reference to the
    // value kept in the state (valid while a shared_future of the state
    // lives), the stored reference, or nothing for void.
    typename detail::result_slot<T>::shared_get_type get() const {
        this->wait();
        this->state_->rethrow_if_exception();
        return this->state_->result.get();
    }

    // A continuation: f(shared_future<T>) runs once the state is ready; the
    // state may have any number of them. See future::then.
    template <class F>
    auto then(F&& f) const;
    template <class Executor, class F>
    auto then(Executor& executor, F&& f) const;

    void swap(shared_future& other) noexcept { this->state_.swap(other.state_); }
};

template <class T>
void swap(shared_future<T>& a, shared_future<T>& b) noexcept {
    a.swap(b);
}

// ---- promise ----------------------------------------------------------------

namespace detail {

// What every writing end has in common, the three kinds of promise and the
// packaged task: the state (a future_state<T>, or a task's state derived
// from it), its retrieval, set_exception and the broken-promise rule.
template <class T, class State>
class basic_promise {
public:
    bool valid() const noexcept { return state_ != nullptr; }

    // The future of this promise's state; throws future_already_retrieved on
    // a second call and no_state without a state.
    future<T> get_future() {
        checked_state().claim_future();
        return future<T>(state_);
    }

    // Stores `p` as the outcome and makes the state ready. Throws
    // promise_already_satisfied, no_state, std::invalid_argument for null.
    void set_exception(std::exception_ptr p) { checked_state().set_exception(state_, std::move(p), false); }

    // Stores `p` now; the state becomes ready at the calling thread's exit.
    void set_exception_at_thread_exit(std::exception_ptr p) {
        checked_state().set_exception(state_, std::move(p), true);
    }

protected:
    using state_type = State;

    // Makes the one state of this promise.
    basic_promise() : state_(std::make_shared<state_type>()) {}

    // Takes `s` as the state; null for a writing end without one.
    explicit basic_promise(std::shared_ptr<state_type> s) noexcept : state_(std::move(s)) {}

    basic_promise(basic_promise&& other) noexcept = default;

    // Abandons this promise's state (see abandon()), then takes `other`'s.
    basic_promise& operator=(basic_promise&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    ~basic_promise() { release(); }

    basic_promise(const basic_promise&) = delete;
    basic_promise& operator=(const basic_promise&) = delete;

    state_type& checked_state() const {
        if (!state_) throw_future_error(future_errc::no_state);
        return *state_;
    }

    void release() noexcept {
        if (state_) {
            state_->abandon();
            state_.reset();
        }
    }

    std::shared_ptr<state_type> state_;
};

}  // namespace detail

namespace detail {

// A promise's setters, the one part in which its forms differ: a value is
// copied or moved into the state, a reference is stored (the object is not
// copied), void only makes the state ready. set_value makes the state ready
// now; set_value_at_thread_exit stores the outcome now and the state becomes
// ready at the calling thread's exit (making the thread's record first if it
// has none). They throw promise_already_satisfied, no_state, and what
// copying or moving the value throws.
template <class T>
class promise_setters : public basic_promise<T> {
public:
    void set_value(const T& v) { this->checked_state().set_value(this->state_, false, v); }
    void set_value(T&& v) { this->checked_state().set_value(this->state_, false, std::move(v)); }
    void set_value_at_thread_exit(const T& v) { this->checked_state().set_value(this->state_, true, v); }
    void set_value_at_thread_exit(T&& v) {
        this->checked_state().set_value(this->state_, true, std::move(v));
    }
};

template <class T>
class promise_setters<T&> : public basic_promise<T&> {
public:
    void set_value(T& r) { this->checked_state().set_value(this->state_, false, r); }
    void set_value_at_thread_exit(T& r) { this->checked_state().set_value(this->state_, true, r); }
};

template <>
class promise_setters<void> : public basic_promise<void> {
public:
    void set_value() { this->checked_state().set_value(this->state_, false); }
    void set_value_at_thread_exit() { this->checked_state().set_value(this->state_, true); }
};

}  // namespace detail

// The writing end of a state. Destroying it before it is satisfied breaks
// the promise: its future gets future_error(broken_promise).
template <class T>
class promise : public detail::promise_setters<T> {
public:
    promise() = default;
    promise(promise&&) noexcept = default;
    promise& operator=(promise&&) noexcept = default;

    void swap(promise& other) noexcept { this->state_.swap(other.state_); }
};

template <class T>
void swap(promise<T>& a, promise<T>& b) noexcept {
    a.swap(b);
}


// ---- packaged_task ------------------------------------------------------------

// A callable stored with the state of its outcome. Running the task invokes
// the function with the arguments given and stores what it returns, or the
// exception it throws, as a promise's set_value or set_exception would. The
// function (decay-copied) lives in the state, in the one allocation.
template <class R, class... Args>
class packaged_task<R(Args...)> : private detail::basic_promise<R, detail::task_state_base<R, Args...>> {
    using base = detail::basic_promise<R, detail::task_state_base<R, Args...>>;
    using typename base::state_type;

public:
    // A task without a state.
    packaged_task() noexcept : base(nullptr) {}

    // A task that runs `f`, a decay-copy of the argument.
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
    explicit packaged_task(F&& f)
        : base(std::make_shared<detail::task_state<std::decay_t<F>, R, Args...>>(std::forward<F>(f))) {}

    // Moving leaves `other` without a state; the assignment first abandons
    // this task's state (broken promise when not satisfied). Destroying a
    // task that was not run breaks its promise.
    packaged_task(packaged_task&& other) noexcept = default;
    packaged_task& operator=(packaged_task&& other) noexcept = default;

    using base::valid;

    void swap(packaged_task& other) noexcept { this->state_.swap(other.state_); }

    // Throws future_already_retrieved on a second call, no_state without a state.
    using base::get_future;

    // Runs the function and makes the state ready with its outcome. Throws
    // promise_already_satisfied on a second run (the function is not called
    // then), no_state without a state.
    void operator()(Args... args) { this->checked_state().run(this->state_, false, std::forward<Args>(args)...); }

    // Runs the function now and stores its outcome; the state becomes ready
    // at the calling thread's exit (making the thread's record first if it
    // has none).
    void make_ready_at_thread_exit(Args... args) {
        this->checked_state().run(this->state_, true, std::forward<Args>(args)...);
    }

    // Gives the task a new, empty state with the same function, so that it
    // can run again. The old state is abandoned: a future of it that was not
    // satisfied gets broken_promise. Throws no_state without a state; when
    // the new state cannot be made the task keeps its old one.
    void reset() {
        std::shared_ptr<state_type> fresh = this->checked_state().remake();
        this->release();
        this->state_ = std::move(fresh);
    }
};

template <class Signature>
void swap(packaged_task<Signature>& a, packaged_task<Signature>& b) noexcept {
    a.swap(b);
}

}  // namespace qen_kelvo

#endif
