// qen_kelvo/future_compose.hpp
//
// Futures that compose: continuations, when_all, when_any, deadlines and
// cancellation, on the library's future and shared_future. Nothing here
// blocks a thread to wait for a future: each combinator registers a ready
// callback on the states it depends on, and the thread that makes the last
// (or first) of them ready completes it.
//
//   f.then(fn)            fn(ready future) runs once f's state is ready: on
//   f.then(pool, fn)      the thread that makes it ready, at once on the
//                         caller when it is ready already, or as a task of
//                         `pool` (any object with thread_pool's post(f)).
//                         fn returning future<U> gives future<U> (unwrapped).
//   when_all(a, b, ...)   ready once every input is ready; holds the inputs
//   when_all(first, last) (a tuple, or a vector for a range).
//   when_any(...)         ready once one input is; when_any_result holds the
//                         index of the first ready and the inputs. With
//                         cancel_the_rest first, the others are cancelled.
//   within(f, d)          f's outcome, or future_timeout once the deadline d
//                         (a duration, or a time point on any clock) passes
//                         first; with cancel_the_rest, f is then cancelled.
//   make_ready_future(v), make_exceptional_future<T>(e)
//   cancellable_future(pool.submit_cancellable(fn))  a future that cancel()
//                         reaches through to the pool task;
//   cancellable_async(fn), spawn_future(scope, fn)  fn on a library thread
//                         of its own, or as a thread_scope child, with a
//                         future that cancel() reaches (it interrupts them).
//   cancel(f)             cancels f's state and what it still waits for.
//
// Continuations. fn takes the ready future itself (future<T> for future,
// shared_future<T> for shared_future), so that it sees a value and an
// exception alike; get() on it does not wait. future::then consumes the
// future (it is left invalid); a shared_future may have any number of
// continuations, each given its own copy. A continuation that throws makes
// its future hold that exception. The callback runs after the antecedent's
// ready_mutex is released, never under a library lock.
//
// Deferred futures (async with launch::deferred). then() on a deferred
// future gives a deferred future: nothing runs until the first wait() or
// get() on it (or on a shared_future of it), which runs the deferred task
// and then the continuation on the waiting thread (or hands it to the
// executor and waits for it); wait_for and wait_until report
// future_status::deferred until then. when_all, when_any and within run a
// deferred input on the calling thread before they return, as get() would.
//
// Executors. An executor is a thread_pool, or any object with a member
// post(f) that runs f once; anything else is refused at compile time. A
// continuation that the executor refuses (post() throws, for a thread_pool
// thread_pool_closed) or drops unrun (shutdown_now()) makes its future hold
// thread_pool_closed.
//
// Cancellation. cancel(f) on a state made here (or by cancellable_future)
// that has no outcome yet stores future_cancelled as its outcome at once and
// then travels up: a continuation not yet started never starts; one that
// runs, on a library thread, is interrupted at its next interruption point
// (a std::thread has interruption off and runs it to its end); the future
// it waits on, when it consumed that future (then() on a future, when_all,
// when_any and within of futures), is cancelled in turn; a cancellable
// pool task is cancelled through its task_control (still queued: it never
// runs; running: its worker is interrupted); a task of cancellable_async or
// spawn_future not yet started never starts, and one that runs is
// interrupted. A shared_future input may have
// other readers, so cancellation never travels through one. cancel() returns
// whether it stored the cancellation; on a state that has an outcome, or
// is a promise's or a plain task's, it does nothing and returns false.
// Nothing else is cancelled: a chain the user drops still runs to its end,
// and no destructor of these futures blocks. An interruption that cancel()
// made on a continuation's thread and that no interruption point took is
// withdrawn when the continuation returns, so it never reaches the thread's
// next work.
//
// Abandoned states. A continuation of a state whose promise goes away
// unsatisfied runs with the future holding future_error(broken_promise).
// A state that never becomes ready (a promise kept for ever) keeps its
// continuations, and what they hold, for as long as it lives.
//
// Errors. then() and the combinators on a future without a state throw
// future_error(no_state) and take nothing from their inputs (no input is
// consumed when any is invalid). A second then() on the same future is the
// same error, since the first one left it invalid. Making a state may throw
// std::bad_alloc, also without consuming anything; within() may throw
// thread_resource_error when the process's one deadline thread cannot be
// started (on its first use). when_all of an empty range is ready at once
// with an empty vector; when_any of an empty range is ready at once with
// index static_cast<std::size_t>(-1) and an empty vector.
//
// A deadline that wins completes within()'s future on the process's deadline
// thread, so continuations attached to it without an executor run there and
// hold up the deadlines behind them: give a long one an executor.
//
// Cost. then() makes one allocation (the new state, which holds the
// continuation); on an executor, the executor's task is one more. when_all
// and when_any of a range make three (the state, the inputs, their
// callbacks), of a pack one. within() makes one and shares the process's
// deadline thread, which keeps pending deadlines in one list.
#ifndef QEN_KELVO_FUTURE_COMPOSE_HPP
#define QEN_KELVO_FUTURE_COMPOSE_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/internal/deadline_entry.hpp>
#include <qen_kelvo/stop_token.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_pool.hpp>
#include <qen_kelvo/thread_scope.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qen_kelvo {

// The outcome of a future cancelled by cancel().
class future_cancelled : public std::runtime_error {
public:
    future_cancelled() : std::runtime_error("qen_kelvo::future cancelled") {}
};

// The outcome of within() when the deadline passed first.
class future_timeout : public std::runtime_error {
public:
    future_timeout() : std::runtime_error("qen_kelvo::within: the deadline passed first") {}
};

// Asks when_any to cancel the inputs that did not win, and within to cancel
// the future it gave up on.
struct cancel_the_rest_t {
    explicit cancel_the_rest_t() = default;
};
inline constexpr cancel_the_rest_t cancel_the_rest{};

// What when_any gives: the index of the first input seen ready, and all the
// inputs.
template <class Sequence>
struct when_any_result {
    std::size_t index;
    Sequence futures;
};

namespace detail {

template <class F>
struct future_traits : std::false_type {};
template <class T>
struct future_traits<future<T>> : std::true_type {
    using value_type = T;
    static constexpr bool consumed = true;
};
template <class T>
struct future_traits<shared_future<T>> : std::true_type {
    using value_type = T;
    static constexpr bool consumed = false;
};

template <class R>
struct unwrapped {
    using type = R;
    static constexpr bool is_future = false;
};
template <class U>
struct unwrapped<future<U>> {
    using type = U;
    static constexpr bool is_future = true;
};

struct executor_probe {
    void operator()() const noexcept {}
};
template <class E, class = void>
struct is_executor : std::false_type {};
template <class E>
struct is_executor<E, std::void_t<decltype(std::declval<E&>().post(executor_probe{}))>> : std::true_type {};

// A state made here: cancel() finds it by this base.
class cancel_target {
public:
    // Stores future_cancelled and cancels what the state waits for; false
    // when the state had an outcome already.
    virtual bool cancel_now() noexcept = 0;

protected:
    cancel_target() = default;
    ~cancel_target() = default;
};

inline bool cancel_state(future_state_base* s) noexcept {
    cancel_target* const target = s != nullptr ? dynamic_cast<cancel_target*>(s) : nullptr;
    return target != nullptr && target->cancel_now();
}

inline bool store_exception(future_state_base& s, std::exception_ptr p) {
    return s.try_satisfy([&] { s.exception = std::move(p); });
}

template <class E>
bool store_error(future_state_base& s, E e) noexcept {
    try {
        return store_exception(s, std::make_exception_ptr(std::move(e)));
    } catch (...) {
        return false;  // a lock_error: the state is left as it was
    }
}

// Moves (Move: a consumed input) or copies (a shared one) the outcome of the
// ready state `from` into `to`; false when `to` had an outcome already.
template <bool Move, class T>
bool store_outcome_of(future_state<T>& from, future_state<T>& to) noexcept {
    try {
        if (from.exception) return store_exception(to, from.exception);
        if constexpr (std::is_void<T>::value) {
            return to.try_satisfy([&] { to.result.store(); });
        } else if constexpr (std::is_reference<T>::value || !Move) {
            return to.try_satisfy([&] { to.result.store(from.result.get()); });
        } else {
            return to.try_satisfy([&] { to.result.store(from.result.take()); });
        }
    } catch (...) {
        try {
            return store_exception(to, std::current_exception());
        } catch (...) {
            return false;
        }
    }
}

// The deferred rule of the combinators: a deferred input runs now, on the
// calling thread, as its get() would run it.
inline void run_if_deferred(future_state_base& s) {
    bool deferred;
    {
        lock_guard<mutex> guard(s.ready_mutex);
        deferred = s.deferred != nullptr;
    }
    if (deferred) s.wait();
}

template <class Input>
Input input_of(std::shared_ptr<future_state<typename future_traits<Input>::value_type>> s) noexcept {
    using T = typename future_traits<Input>::value_type;
    if constexpr (future_traits<Input>::consumed) {
        return future_access::make<T>(std::move(s));
    } else {
        return shared_future<T>(future_access::make<T>(std::move(s)));
    }
}

template <class Input>
auto& checked_state_ptr(Input& in) {
    auto& s = future_access::state_ptr(in);
    if (!s) throw_future_error(future_errc::no_state);
    return s;
}

// Takes the state of an input: moved out of a future, copied from a
// shared_future. Only once everything that may throw has been done.
template <class Input>
auto take_state(Input& in) noexcept {
    if constexpr (future_traits<Input>::consumed) {
        return std::move(future_access::state_ptr(in));
    } else {
        return future_access::state_ptr(in);
    }
}

// A thread_interrupted that cancel() made and that nothing took is withdrawn.
inline void withdraw_interruption() noexcept {
    try {
        this_thread::interruption_point();
    } catch (...) {
    }
}

// The thread that runs a cancellable piece of work (a continuation, a task),
// so that cancel() can interrupt it while, and only while, it runs. Every
// member is used under the owning state's ready_mutex.
class runner_slot {
public:
    // The calling thread starts the work (a thread without a record cannot
    // be interrupted, and is not kept).
    void begin() noexcept {
        if (thread_data_base* const record = get_current_thread_data()) runner_ = record->weak_from_this().lock();
        running_ = true;
    }
    // cancel(): interrupts the thread while the work runs.
    void interrupt() {
        if (!running_ || !runner_) return;
        runtime::interrupt_record(*runner_);
        interrupted_ = true;
    }
    // The work returned; true when interrupt() reached it, whose request the
    // caller withdraws (after the lock) with withdraw_interruption().
    bool end() noexcept {
        running_ = false;
        runner_.reset();
        return interrupted_;
    }

private:
    std::shared_ptr<thread_data_base> runner_;
    bool running_ = false;
    bool interrupted_ = false;
};

// An executor that runs the continuation where the antecedent became ready.
struct inline_executor {};

template <class Input, class F, class Executor>
using then_raw_t = std::invoke_result_t<std::decay_t<F>, Input>;
template <class Input, class F, class Executor>
using then_value_t = typename unwrapped<then_raw_t<Input, F, Executor>>::type;

// The state of a continuation's future; it holds the continuation, its
// antecedent and, once the continuation returned a future, that one.
// ready_mutex guards runner_, antecedent_ and inner_ besides what
// future_state_base says.
template <class Input, class F, class Executor>
class then_state final : public future_state<then_value_t<Input, F, Executor>>,
                         public ready_callback,
                         public cancel_target,
                         public std::enable_shared_from_this<then_state<Input, F, Executor>> {
    using T = typename future_traits<Input>::value_type;
    using raw_type = then_raw_t<Input, F, Executor>;
    using R = then_value_t<Input, F, Executor>;
    static constexpr bool unwraps = unwrapped<raw_type>::is_future;
    static constexpr bool on_executor = !std::is_same<Executor, inline_executor>::value;
    using inner_state = future_state<R>;

public:
    template <class G>
    then_state(G&& f, Executor* executor) : f_(std::in_place, std::forward<G>(f)), executor_(executor) {}

    // Registers the continuation on `antecedent`, or runs it now when that
    // is ready. A deferred antecedent makes this state deferred instead.
    static void start(const std::shared_ptr<then_state>& self, std::shared_ptr<future_state<T>> antecedent)
        QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        bool deferred;
        {
            lock_guard<mutex> guard(antecedent->ready_mutex);
            deferred = antecedent->deferred != nullptr;
        }
        // Not yet seen by any other thread.
        self->antecedent_ = std::move(antecedent);
        if (deferred) {
            self->deferred = &then_state::run_deferred;
            return;
        }
        attach(self);
    }

    bool cancel_now() noexcept override {
        std::shared_ptr<future_state_base> up;
        std::shared_ptr<inner_state> inner;
        try {
            unique_lock<mutex> lock(this->ready_mutex);
            if (this->satisfied) return false;
            this->exception = std::make_exception_ptr(future_cancelled());
            this->satisfied = true;
            this->deferred = nullptr;
            // Under the lock: the continuation cannot have returned, so the
            // request reaches it and no later work of its thread.
            runner_.interrupt();
            if (future_traits<Input>::consumed) up = antecedent_;
            inner = inner_;
            make_ready_and_run_callbacks(*this, lock);
        } catch (...) {
            return false;
        }
        cancel_state(up.get());
        cancel_state(inner.get());
        return true;
    }

private:
    // Forwards the outcome of the future the continuation returned.
    struct inner_callback final : ready_callback {
        then_state* owner = nullptr;
        void on_ready() noexcept override { owner->forward_inner(); }
    };

    // The executor's task: runs the continuation once, or reports that the
    // executor dropped it unrun.
    struct posted_run {
        std::shared_ptr<then_state> state;
        explicit posted_run(std::shared_ptr<then_state> s) noexcept : state(std::move(s)) {}
        posted_run(posted_run&& other) noexcept = default;
        posted_run& operator=(posted_run&&) = delete;
        ~posted_run() {
            if (state) {
                store_error(*state, thread_pool_closed());
                state->release_continuation();
            }
        }
        void operator()() {
            const std::shared_ptr<then_state> s = std::move(state);
            s->run(s);
        }
    };

    static void attach(const std::shared_ptr<then_state>& self) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        self->keep_ = self;  // released by on_ready
        if (!self->antecedent_->add_ready_callback(*self)) self->on_ready();
    }

    static void run_deferred(future_state_base& base) {
        then_state& s = static_cast<then_state&>(static_cast<future_state<R>&>(base));
        try {
            s.deferred_antecedent()->wait();
        } catch (...) {
            // Interrupted while another thread runs the shared deferred task:
            // this state stays deferred for a later wait.
            lock_guard<mutex> guard(s.ready_mutex);
            if (!s.satisfied) s.deferred = &then_state::run_deferred;
            throw;
        }
        attach(s.shared_from_this());
    }

    std::shared_ptr<future_state<T>> deferred_antecedent() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        lock_guard<mutex> guard(this->ready_mutex);
        return antecedent_;
    }

    void on_ready() noexcept override {
        std::shared_ptr<then_state> self = std::move(keep_);
        if constexpr (on_executor) {
            try {
                executor_->post(posted_run(self));
            } catch (...) {
                try {
                    store_exception(*this, std::current_exception());
                } catch (...) {
                }
                release_continuation();
            }
        } else {
            run(self);
        }
    }

    // Drops what a continuation that will never run holds.
    void release_continuation() noexcept QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        std::shared_ptr<future_state<T>> antecedent;
        {
            lock_guard<mutex> guard(this->ready_mutex);
            antecedent = std::move(antecedent_);
        }
        f_.reset();
    }

    void run(const std::shared_ptr<then_state>& self) noexcept QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        std::shared_ptr<future_state<T>> antecedent;
        try {
            unique_lock<mutex> lock(this->ready_mutex);
            antecedent = std::move(antecedent_);
            if (this->satisfied) {
                // Cancelled before it started: it never starts.
                lock.unlock();
                f_.reset();
                return;
            }
            runner_.begin();
        } catch (...) {
            return;
        }
        std::exception_ptr failure;
        bool interrupted = false;
        result_slot<raw_type> outcome;
        try {
            outcome.keep_result_of(
                [&]() -> decltype(auto) { return std::invoke(std::move(*f_), input_of<Input>(std::move(antecedent))); });
        } catch (const thread_interrupted&) {
            failure = std::current_exception();
            interrupted = true;
        } catch (...) {
            failure = std::current_exception();
        }
        f_.reset();
        bool cancelled_here = false;
        try {
            lock_guard<mutex> guard(this->ready_mutex);
            cancelled_here = runner_.end();
        } catch (...) {
        }
        if (cancelled_here) {
            withdraw_interruption();
        } else if (interrupted) {
            // Not ours: the request stays with its thread, as a packaged
            // task's does.
            runtime::reassert_interruption();
        }
        if (failure) {
            try {
                store_exception(*this, std::move(failure));
            } catch (...) {
            }
            return;
        }
        if constexpr (unwraps) {
            outcome.pass([&](future<R>&& returned) { forward_from(self, std::move(returned)); });
        } else {
            try {
                outcome.pass([&](auto&&... r) {
                    this->try_satisfy([&] { this->result.store(std::forward<decltype(r)>(r)...); });
                });
            } catch (...) {
                try {
                    store_exception(*this, std::current_exception());
                } catch (...) {
                }
            }
        }
    }

    // The continuation returned `returned`: this state takes its outcome.
    void forward_from(const std::shared_ptr<then_state>& self, future<R>&& returned) noexcept
        QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        std::shared_ptr<inner_state> inner = std::move(future_access::state_ptr(returned));
        if (!inner) {
            store_error(*this, future_error(future_errc::broken_promise));
            return;
        }
        try {
            run_if_deferred(*inner);
            {
                lock_guard<mutex> guard(this->ready_mutex);
                inner_ = inner;
            }
            inner_done_.owner = this;
            inner_keep_ = self;
            if (!inner->add_ready_callback(inner_done_)) forward_inner();
        } catch (...) {
            inner_keep_.reset();
            try {
                store_exception(*this, std::current_exception());
            } catch (...) {
            }
        }
    }

    void forward_inner() noexcept QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        const std::shared_ptr<then_state> self = std::move(inner_keep_);
        std::shared_ptr<inner_state> inner;
        try {
            lock_guard<mutex> guard(this->ready_mutex);
            inner = std::move(inner_);
        } catch (...) {
            return;
        }
        if (inner) store_outcome_of<true>(*inner, static_cast<inner_state&>(*this));
    }

    std::optional<std::decay_t<F>> f_;
    Executor* const executor_;
    std::shared_ptr<then_state> keep_;        // while registered on the antecedent
    std::shared_ptr<then_state> inner_keep_;  // while registered on the returned future
    inner_callback inner_done_;
    std::shared_ptr<future_state<T>> antecedent_;
    std::shared_ptr<inner_state> inner_;
    runner_slot runner_;
};

template <class Input, class Executor, class F>
auto make_continuation(Input& in, Executor* executor, F&& f) {
    static_assert(std::is_invocable<std::decay_t<F>, Input>::value,
                  "qen_kelvo::future::then: the continuation must be callable with the ready future "
                  "(future<T> for a future, shared_future<T> for a shared_future)");
    using state = then_state<Input, std::decay_t<F>, Executor>;
    using R = then_value_t<Input, std::decay_t<F>, Executor>;
    (void)checked_state_ptr(in);
    std::shared_ptr<state> s = std::make_shared<state>(std::forward<F>(f), executor);
    state::start(s, take_state(in));
    return future_access::make<R>(std::move(s));
}

template <class Executor>
void check_executor() {
    static_assert(is_executor<Executor>::value,
                  "qen_kelvo::future::then(executor, f): the executor must be a qen_kelvo::thread_pool, or an "
                  "object with a member post(f) that runs f once");
}

}  // namespace detail

template <class T>
template <class F>
auto future<T>::then(F&& f) {
    return detail::make_continuation(*this, static_cast<detail::inline_executor*>(nullptr), std::forward<F>(f));
}

template <class T>
template <class Executor, class F>
auto future<T>::then(Executor& executor, F&& f) {
    detail::check_executor<Executor>();
    if constexpr (detail::is_executor<Executor>::value) {
        return detail::make_continuation(*this, &executor, std::forward<F>(f));
    }
}

template <class T>
template <class F>
auto shared_future<T>::then(F&& f) const {
    shared_future<T> copy(*this);
    return detail::make_continuation(copy, static_cast<detail::inline_executor*>(nullptr), std::forward<F>(f));
}

template <class T>
template <class Executor, class F>
auto shared_future<T>::then(Executor& executor, F&& f) const {
    detail::check_executor<Executor>();
    if constexpr (detail::is_executor<Executor>::value) {
        shared_future<T> copy(*this);
        return detail::make_continuation(copy, &executor, std::forward<F>(f));
    }
}

// ---- ready futures -----------------------------------------------------------

// A future that is ready with `value` (a std::reference_wrapper<U> gives a
// future<U&>).
namespace detail {
template <class V>
struct is_reference_wrapper : std::false_type {};
template <class U>
struct is_reference_wrapper<std::reference_wrapper<U>> : std::true_type {};
}  // namespace detail

template <class V>
auto make_ready_future(V&& value) {
    using D = std::decay_t<V>;
    if constexpr (detail::is_reference_wrapper<D>::value) {
        using T = typename D::type&;
        auto s = std::make_shared<detail::future_state<T>>();
        s->try_satisfy([&] { s->result.store(value.get()); });
        return detail::future_access::make<T>(std::move(s));
    } else {
        auto s = std::make_shared<detail::future_state<D>>();
        s->try_satisfy([&] { s->result.store(std::forward<V>(value)); });
        return detail::future_access::make<D>(std::move(s));
    }
}

inline future<void> make_ready_future() {
    auto s = std::make_shared<detail::future_state<void>>();
    s->try_satisfy([&] { s->result.store(); });
    return detail::future_access::make<void>(std::move(s));
}

// A future that is ready with the exception `p` (or `e`). Throws
// std::invalid_argument for a null `p`.
template <class T>
future<T> make_exceptional_future(std::exception_ptr p) {
    if (!p) throw_exception(std::invalid_argument("qen_kelvo::make_exceptional_future with a null exception_ptr"));
    auto s = std::make_shared<detail::future_state<T>>();
    detail::store_exception(*s, std::move(p));
    return detail::future_access::make<T>(std::move(s));
}

template <class T, class E, class = std::enable_if_t<!std::is_same<std::decay_t<E>, std::exception_ptr>::value>>
future<T> make_exceptional_future(E&& e) {
    return make_exceptional_future<T>(std::make_exception_ptr(std::forward<E>(e)));
}

// ---- when_all, when_any ------------------------------------------------------

namespace detail {

// One input's ready callback of a combinator; holds the combinator's state
// while it is registered.
template <class Owner>
struct input_callback final : ready_callback {
    std::shared_ptr<Owner> owner;
    std::size_t index = 0;
    void on_ready() noexcept override {
        const std::shared_ptr<Owner> o = std::move(owner);
        o->input_ready(index);
    }
};

// How a combinator reaches its inputs, for a vector and for a tuple alike.
template <class Sequence>
struct sequence_ops;

template <class Input>
struct sequence_ops<std::vector<Input>> {
    static void reserve(std::vector<Input>& v, std::size_t n) { v.reserve(n); }
    template <class Visit>
    static void each(std::vector<Input>& v, Visit visit) {
        for (std::size_t i = 0; i < v.size(); ++i) visit(i, v[i]);
    }
};

template <class... Inputs>
struct sequence_ops<std::tuple<Inputs...>> {
    static void reserve(std::tuple<Inputs...>&, std::size_t) noexcept {}
    template <class Visit>
    static void each(std::tuple<Inputs...>& t, Visit visit) {
        each_of(t, visit, std::index_sequence_for<Inputs...>());
    }
    template <class Visit, std::size_t... I>
    static void each_of(std::tuple<Inputs...>& t, Visit& visit, std::index_sequence<I...>) {
        (visit(I, std::get<I>(t)), ...);
    }
};

template <class Storage, std::size_t N>
struct callback_storage {
    std::array<Storage, N> items;
    void reserve(std::size_t) noexcept {}
    Storage& operator[](std::size_t i) noexcept { return items[i]; }
};
template <class Storage>
struct callback_storage<Storage, 0> {
    std::vector<Storage> items;
    void reserve(std::size_t n) { items = std::vector<Storage>(n); }
    Storage& operator[](std::size_t i) noexcept { return items[i]; }
};

template <class Sequence>
struct fixed_size : std::integral_constant<std::size_t, 0> {};
template <class... Inputs>
struct fixed_size<std::tuple<Inputs...>> : std::integral_constant<std::size_t, sizeof...(Inputs)> {};

// The state of when_all (Any false) or when_any (Any true) over `Sequence`,
// a vector or tuple of futures and shared_futures. `pending_` counts the
// inputs still awaited plus one for the attaching call (when_any: one for
// the first input, one for the call), so that the state completes only
// after every callback was registered: the inputs are never moved while
// they are being attached.
template <class Sequence, bool Any>
class combined_state final
    : public future_state<std::conditional_t<Any, when_any_result<Sequence>, Sequence>>,
      public cancel_target {
    using value_type = std::conditional_t<Any, when_any_result<Sequence>, Sequence>;
    using ops = sequence_ops<Sequence>;
    using callback = input_callback<combined_state>;

public:
    // Room for `n` inputs, which fill() then moves in without allocating.
    combined_state(std::size_t n, bool cancel_rest) : cancel_rest_(cancel_rest) {
        ops::reserve(inputs_, n);
        callbacks_.reserve(n);
        pending_.store(Any ? 2 : n + 1, std::memory_order_relaxed);
    }

    Sequence& inputs() noexcept { return inputs_; }

    static void start(const std::shared_ptr<combined_state>& self) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        // Not yet seen by any other thread: the inputs are attached one by one.
        ops::each(self->inputs_, [&](std::size_t i, auto& in) {
            callback& cb = self->callbacks_[i];
            cb.index = i;
            cb.owner = self;
            if (!future_access::state_ptr(in)->add_ready_callback(cb)) cb.on_ready();
        });
        self->arrive();
    }

    void input_ready(std::size_t index) noexcept {
        if (Any) {
            if (won_.exchange(true, std::memory_order_acq_rel)) return;
            winner_ = index;
        }
        arrive();
    }

    bool cancel_now() noexcept override QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        std::vector<std::shared_ptr<future_state_base>> inputs;
        try {
            unique_lock<mutex> lock(this->ready_mutex);
            if (this->satisfied) return false;
            inputs = consumed_inputs(static_cast<std::size_t>(-1));
            this->exception = std::make_exception_ptr(future_cancelled());
            this->satisfied = true;
            make_ready_and_run_callbacks(*this, lock);
        } catch (...) {
            return false;
        }
        for (const auto& s : inputs) cancel_state(s.get());
        return true;
    }

private:
    void arrive() noexcept QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::vector<std::shared_ptr<future_state_base>> losers;
        try {
            unique_lock<mutex> lock(this->ready_mutex);
            if (this->satisfied) return;  // cancelled
            if (Any && cancel_rest_) losers = consumed_inputs(winner_);
            if constexpr (Any) {
                this->result.store(value_type{winner_, std::move(inputs_)});
            } else {
                this->result.store(std::move(inputs_));
            }
            this->satisfied = true;
            make_ready_and_run_callbacks(*this, lock);
        } catch (...) {
            try {
                store_exception(*this, std::current_exception());
            } catch (...) {
            }
        }
        for (const auto& s : losers) cancel_state(s.get());
    }

    // The states of the consumed inputs but `except`, under ready_mutex.
    std::vector<std::shared_ptr<future_state_base>> consumed_inputs(std::size_t except) {
        std::vector<std::shared_ptr<future_state_base>> out;
        ops::each(inputs_, [&](std::size_t i, auto& in) {
            if (future_traits<std::decay_t<decltype(in)>>::consumed && i != except) {
                out.push_back(future_access::state_ptr(in));
            }
        });
        return out;
    }

    Sequence inputs_;  // fixed until the state completes, then moved into the result under ready_mutex
    callback_storage<callback, fixed_size<Sequence>::value> callbacks_;
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> won_{false};
    std::size_t winner_ = 0;  // written by the first input_ready, read by the last arrive()
    const bool cancel_rest_;
};

// Makes the state first and only then takes the inputs (`fill`, which does
// not throw): an allocation that fails consumes nothing.
template <class Sequence, bool Any, class Fill>
auto make_combined(std::size_t n, bool cancel_rest, Fill fill) {
    using state = combined_state<Sequence, Any>;
    auto s = std::make_shared<state>(n, cancel_rest);
    fill(s->inputs());
    state::start(s);
    using V = std::conditional_t<Any, when_any_result<Sequence>, Sequence>;
    return future_access::make<V>(std::move(s));
}

// when_all/when_any of [first, last) (a forward range): every input is
// checked, and a deferred one run, before anything is taken.
template <bool Any, class It>
auto combine_range(It first, It last, bool cancel_rest) {
    using Input = typename std::iterator_traits<It>::value_type;
    static_assert(future_traits<Input>::value,
                  "qen_kelvo::when_all/when_any: the range must hold qen_kelvo::future or shared_future objects");
    std::size_t n = 0;
    for (It it = first; it != last; ++it, ++n) (void)checked_state_ptr(*it);
    for (It it = first; it != last; ++it) {
        Input& in = *it;
        run_if_deferred(*future_access::state_ptr(in));
    }
    return make_combined<std::vector<Input>, Any>(n, cancel_rest, [&](std::vector<Input>& inputs) noexcept {
        for (It it = first; it != last; ++it) inputs.push_back(input_of<Input>(take_state(*it)));
    });
}

template <bool Any, class... Inputs>
auto combine_pack(bool cancel_rest, Inputs&... in) {
    static_assert((future_traits<std::decay_t<Inputs>>::value && ...),
                  "qen_kelvo::when_all/when_any: every argument must be a qen_kelvo::future or shared_future");
    using Sequence = std::tuple<std::decay_t<Inputs>...>;
    ((void)checked_state_ptr(in), ...);
    (run_if_deferred(*future_access::state_ptr(in)), ...);
    return make_combined<Sequence, Any>(sizeof...(Inputs), cancel_rest, [&](Sequence& inputs) noexcept {
        inputs = Sequence(input_of<std::decay_t<Inputs>>(take_state(in))...);
    });
}

template <class A>
struct is_future_argument : future_traits<std::decay_t<A>> {};

}  // namespace detail

// Ready once every future of [first, last) is; holds them, moved out of the
// range (a shared_future is copied). An empty range gives a ready future.
template <class It, class = std::enable_if_t<!detail::is_future_argument<It>::value>>
future<std::vector<typename std::iterator_traits<It>::value_type>> when_all(It first, It last) {
    return detail::combine_range<false>(first, last, false);
}

// Ready once every argument is; a tuple of them (futures moved, shared
// futures copied).
template <class... Inputs, class = std::enable_if_t<(detail::is_future_argument<Inputs>::value && ...)>>
future<std::tuple<std::decay_t<Inputs>...>> when_all(Inputs&&... in) {
    return detail::combine_pack<false>(false, in...);
}

// Ready once one future of [first, last) is, with its index.
template <class It, class = std::enable_if_t<!detail::is_future_argument<It>::value>>
future<when_any_result<std::vector<typename std::iterator_traits<It>::value_type>>> when_any(It first, It last) {
    using V = std::vector<typename std::iterator_traits<It>::value_type>;
    if (first == last) return make_ready_future(when_any_result<V>{static_cast<std::size_t>(-1), V()});
    return detail::combine_range<true>(first, last, false);
}

// The same, cancelling the other inputs once one is ready.
template <class It, class = std::enable_if_t<!detail::is_future_argument<It>::value>>
future<when_any_result<std::vector<typename std::iterator_traits<It>::value_type>>> when_any(cancel_the_rest_t,
                                                                                             It first, It last) {
    using V = std::vector<typename std::iterator_traits<It>::value_type>;
    if (first == last) return make_ready_future(when_any_result<V>{static_cast<std::size_t>(-1), V()});
    return detail::combine_range<true>(first, last, true);
}

template <class... Inputs, class = std::enable_if_t<(sizeof...(Inputs) > 0) &&
                                                    (detail::is_future_argument<Inputs>::value && ...)>>
future<when_any_result<std::tuple<std::decay_t<Inputs>...>>> when_any(Inputs&&... in) {
    return detail::combine_pack<true>(false, in...);
}

template <class... Inputs, class = std::enable_if_t<(sizeof...(Inputs) > 0) &&
                                                    (detail::is_future_argument<Inputs>::value && ...)>>
future<when_any_result<std::tuple<std::decay_t<Inputs>...>>> when_any(cancel_the_rest_t, Inputs&&... in) {
    return detail::combine_pack<true>(true, in...);
}

// when_any() of nothing: ready at once, index static_cast<std::size_t>(-1).
inline future<when_any_result<std::tuple<>>> when_any() {
    return make_ready_future(when_any_result<std::tuple<>>{static_cast<std::size_t>(-1), std::tuple<>()});
}


// ---- deadlines ---------------------------------------------------------------

// The deadline thread's entries: qen_kelvo/internal/deadline_entry.hpp.

namespace detail {

// The state of within(): the antecedent's outcome, or future_timeout.
template <class Input, class Clock, class Duration>
class within_state final : public future_state<typename future_traits<Input>::value_type>,
                           public ready_callback,
                           public runtime::deadline_entry,
                           public cancel_target {
    using T = typename future_traits<Input>::value_type;

public:
    within_state(std::shared_ptr<future_state<T>> antecedent, const std::chrono::time_point<Clock, Duration>& tp,
                 bool cancel_rest)
        : antecedent_(std::move(antecedent)), deadline_(tp), cancel_rest_(cancel_rest) {}

    static void start(const std::shared_ptr<within_state>& self) {
        self->keep_ = self;
        try {
            runtime::schedule_deadline(
                std::shared_ptr<runtime::deadline_entry>(self, static_cast<runtime::deadline_entry*>(self.get())));
        } catch (...) {
            self->keep_.reset();
            throw;
        }
        if (!self->antecedent_->add_ready_callback(*self)) self->on_ready();
    }

    bool cancel_now() noexcept override {
        if (!store_error(*this, future_cancelled())) return false;
        (void)runtime::unschedule_deadline(this);
        if (future_traits<Input>::consumed) cancel_state(antecedent_.get());
        return true;
    }

private:
    // The antecedent is ready: its outcome is this state's, unless the
    // deadline or a cancel came first.
    void on_ready() noexcept override {
        const std::shared_ptr<within_state> self = std::move(keep_);
        (void)runtime::unschedule_deadline(this);
        store_outcome_of<future_traits<Input>::consumed>(*antecedent_, static_cast<future_state<T>&>(*this));
    }

    bool due() const override { return Clock::now() >= deadline_; }
    std::chrono::steady_clock::duration left() const override {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline_ - Clock::now());
    }
    void wait_on(condition_variable& cond, unique_lock<mutex>& lock) const override {
        (void)cond.wait_until(lock, deadline_);
    }
    void fire() noexcept override {
        if (store_error(*this, future_timeout()) && cancel_rest_ && future_traits<Input>::consumed) {
            cancel_state(antecedent_.get());
        }
    }

    // Read-only after start(); moved into the result only by on_ready (the
    // state stays alive through keep_ and the deadline thread's reference).
    const std::shared_ptr<future_state<T>> antecedent_;
    const std::chrono::time_point<Clock, Duration> deadline_;
    const bool cancel_rest_;
    std::shared_ptr<within_state> keep_;  // while registered on the antecedent
};

template <class Input, class Clock, class Duration>
future<typename future_traits<Input>::value_type> make_within(Input& in,
                                                              const std::chrono::time_point<Clock, Duration>& tp,
                                                              bool cancel_rest) {
    static_assert(future_traits<Input>::value, "qen_kelvo::within: the first argument must be a qen_kelvo::future "
                                               "or shared_future");
    using T = typename future_traits<Input>::value_type;
    using state = within_state<Input, Clock, Duration>;
    (void)checked_state_ptr(in);
    run_if_deferred(*future_access::state_ptr(in));
    auto s = std::make_shared<state>(future_access::state_ptr(in), tp, cancel_rest);
    state::start(s);
    if (future_traits<Input>::consumed) future_access::state_ptr(in).reset();
    return future_access::make<T>(std::move(s));
}

}  // namespace detail

// `in`'s outcome, or future_timeout when `tp` comes first (on its own clock,
// never before it). A future is consumed, a shared_future copied.
template <class Input, class Clock, class Duration>
auto within(Input&& in, const std::chrono::time_point<Clock, Duration>& tp) {
    return detail::make_within(in, tp, false);
}

// The same, cancelling `in` when the deadline comes first.
template <class Input, class Clock, class Duration>
auto within(Input&& in, const std::chrono::time_point<Clock, Duration>& tp, cancel_the_rest_t) {
    return detail::make_within(in, tp, true);
}

// `in`'s outcome, or future_timeout once `d` has passed (steady clock).
template <class Input, class Rep, class Period>
auto within(Input&& in, const std::chrono::duration<Rep, Period>& d) {
    return detail::make_within(in, detail::steady_deadline(d), false);
}

template <class Input, class Rep, class Period>
auto within(Input&& in, const std::chrono::duration<Rep, Period>& d, cancel_the_rest_t) {
    return detail::make_within(in, detail::steady_deadline(d), true);
}

// ---- cancellation ------------------------------------------------------------

namespace detail {

// The future of a cancellable pool task: its outcome, or future_cancelled
// once cancel() reached it (and, through its task_control, the task).
template <class R>
class cancellable_state final : public future_state<R>, public ready_callback, public cancel_target {
public:
    cancellable_state(std::shared_ptr<future_state<R>> source, task_control control)
        : source_(std::move(source)), control_(std::move(control)) {}

    static void start(const std::shared_ptr<cancellable_state>& self) {
        self->keep_ = self;
        if (!self->source_->add_ready_callback(*self)) self->on_ready();
    }

    bool cancel_now() noexcept override {
        if (!store_error(*this, future_cancelled())) return false;
        try {
            (void)control_.cancel();
        } catch (...) {
        }
        return true;
    }

private:
    void on_ready() noexcept override {
        const std::shared_ptr<cancellable_state> self = std::move(keep_);
        store_outcome_of<true>(*source_, static_cast<future_state<R>&>(*this));
    }

    const std::shared_ptr<future_state<R>> source_;
    const task_control control_;
    std::shared_ptr<cancellable_state> keep_;
};

}  // namespace detail

namespace detail {

// The state of a task run on a library thread of its own (cancellable_async)
// or as a child of a thread_scope (spawn_future): cancel() stores
// future_cancelled and interrupts the thread while the task runs; a task not
// yet started never starts. ready_mutex guards runner_.
template <class R, class Task>
class thread_task_state final : public future_state<R>, public cancel_target {
public:
    using value_type = R;

    explicit thread_task_state(Task task) : task_(std::in_place, std::move(task)) {}

    bool cancel_now() noexcept override QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        try {
            unique_lock<mutex> lock(this->ready_mutex);
            if (this->satisfied) return false;
            this->exception = std::make_exception_ptr(future_cancelled());
            this->satisfied = true;
            runner_.interrupt();
            make_ready_and_run_callbacks(*this, lock);
        } catch (...) {
            return false;
        }
        return true;
    }

    // Runs the task on the calling thread and stores its outcome. A
    // thread_interrupted that cancel() did not cause is the outcome and is
    // rethrown, so that the thread ends by it as its owner asked.
    void run() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        {
            lock_guard<mutex> guard(this->ready_mutex);
            if (this->satisfied) {
                task_.reset();
                return;
            }
            runner_.begin();
        }
        std::exception_ptr failure;
        bool interrupted = false;
        result_slot<R> outcome;
        try {
            const producing_scope producer(this);
            outcome.keep_result_of([&]() -> decltype(auto) { return (*task_)(); });
        } catch (const thread_interrupted&) {
            failure = std::current_exception();
            interrupted = true;
        } catch (...) {
            failure = std::current_exception();
        }
        task_.reset();
        bool cancelled_here;
        {
            lock_guard<mutex> guard(this->ready_mutex);
            cancelled_here = runner_.end();
        }
        if (cancelled_here) {
            withdraw_interruption();
            return;
        }
        if (failure) {
            store_exception(*this, failure);
            if (interrupted) std::rethrow_exception(failure);
            return;
        }
        try {
            outcome.pass([&](auto&&... r) { this->try_satisfy([&] { this->result.store(std::forward<decltype(r)>(r)...); }); });
        } catch (...) {
            store_exception(*this, std::current_exception());
        }
    }

private:
    std::optional<Task> task_;
    runner_slot runner_;
};

template <class F, class... Args>
auto make_thread_task(F&& f, Args&&... args) {
    auto task = bind_task(std::forward<F>(f), std::forward<Args>(args)...);
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    return std::make_shared<thread_task_state<R, decltype(task)>>(std::move(task));
}

}  // namespace detail

// Runs std::invoke(decay-copy(f), decay-copy(args)...) on a new, detached
// library thread, as async(launch::async, ...) does, and gives a future that
// cancel() reaches: the task is interrupted at its next interruption point
// and the future holds future_cancelled. Unlike async's, the state is ready
// as soon as the task returns (before its thread's exit work), and no future
// of it blocks in its destructor. Throws what async throws for a thread that
// cannot be started ("qen_kelvo::thread::thread(thread_attributes const&)
// failed in pthread_attr_getdetachstate or pthread_create").
template <class F, class... Args>
auto cancellable_async(F&& f, Args&&... args) {
    auto s = detail::make_thread_task(std::forward<F>(f), std::forward<Args>(args)...);
    using R = typename std::decay_t<decltype(*s)>::value_type;
    thread_attributes attributes;
    attributes.set_detached(true);
    thread started(attributes, [s] { s->run(); });
    return detail::future_access::make<R>(std::move(s));
}

// Spawns std::invoke(decay-copy(f), decay-copy(args)...) as a child of
// `scope` and gives a future of its outcome that cancel() reaches: the child
// is interrupted (only it, not the scope) and the future holds
// future_cancelled. The child's exceptions go to the future, not to the
// scope, so they do not cancel its siblings; a thread_interrupted from the
// scope (its interrupt(), deadline or a sibling's failure) is both the
// future's outcome and the child's end, as for any child. Throws what
// spawn() throws.
template <class F, class... Args>
auto spawn_future(thread_scope& scope, F&& f, Args&&... args) {
    auto s = detail::make_thread_task(std::forward<F>(f), std::forward<Args>(args)...);
    using R = typename std::decay_t<decltype(*s)>::value_type;
    scope.spawn([s] { s->run(); });
    return detail::future_access::make<R>(std::move(s));
}

// A future of the task that cancel() (directly, or through a chain built on
// it) cancels by the task's control. Consumes task.result.
template <class R>
future<R> cancellable_future(cancellable_task<R>&& task) {
    auto& source = detail::checked_state_ptr(task.result);
    auto s = std::make_shared<detail::cancellable_state<R>>(source, task.control);
    source.reset();
    detail::cancellable_state<R>::start(s);
    return detail::future_access::make<R>(std::move(s));
}

// Cancels the state of `f` and what it waits for (see the header). Throws
// no_state without a state.
template <class T>
bool cancel(future<T>& f) {
    return detail::cancel_state(detail::checked_state_ptr(f).get());
}

template <class T>
bool cancel(const shared_future<T>& f) {
    shared_future<T> copy(f);
    return detail::cancel_state(detail::checked_state_ptr(copy).get());
}

}  // namespace qen_kelvo

#endif
