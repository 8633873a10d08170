// qen_kelvo/thread_scope.hpp
//
// `thread_scope`: a scope of child threads that ends only when every child
// has ended, so that children may use references to the parent's locals.
// `first_success_scope<T>`: the same scope under the policy "the first child
// to succeed wins": its join() returns that child's result.
//
// Children. spawn(f, args...) starts a library thread running
// std::invoke(decay-copy(f), decay-copy(args)...). A child ends in one of
// three ways: it returns; it ends by thread_interrupted (a cancelled child,
// never a failure); or it fails, by any other exception. The first failure is
// kept, and at that moment every other child of the scope is interrupted, so
// that a failed task cancels its siblings at once; later failures are
// dropped in favour of the first. (A child built as C++20 whose callable
// takes a std::stop_token first gets its thread's token, as a thread does;
// see qen_kelvo/stop_token.hpp.)
//
// Handles. spawn() returns a scope_child<R>, R being what the callable
// returns (a value, a reference or void). Its get() waits until the child
// has ended, as a future's get() does (an interruption point while it
// blocks), then gives the child's value once, returns its reference, or
// rethrows its failure; a cancelled child gives child_cancelled. A handle may
// be dropped, or outlive its scope: the child's outcome stays with it. The
// handle does not change the scope's rules: a failure that get() rethrows is
// still the scope's, so it still interrupts the siblings and join() still
// rethrows it, whether or not get() came first. It does count as collected:
// a scope destroyed without a join() ends the program only for a failure
// that neither join() nor its child's get() has rethrown.
//
// The scope is *cancelled* by the first failure, by interrupt(), or by its
// deadline; a cancelled scope interrupts every child it spawns afterwards
// before the child's body begins, so the body's first interruption point
// throws. spawn() may be called by any thread, children
// included (a child may add siblings), until the scope is destroyed.
//
// join() waits until every child spawned before it returns has ended and has
// been reaped, then rethrows the first failure, which it collects: a second
// join() reports only failures that came after. It is an interruption point:
// when the parent is interrupted while it waits, every child is interrupted,
// join() waits (without interruption) until all have ended, and then throws
// thread_interrupted; a failure kept meanwhile stays uncollected for a later
// join(). Any number of threads may join at once: each returns once every
// child's body has ended, one of them reaps the threads (and may return
// last), and the first failure goes to one of them. Called by a child of the scope, join() would wait for
// itself: it throws thread_resource_error EDEADLK "qen_kelvo::thread_scope::
// join called from a child of the scope" at once.
//
// First success. In a first_success_scope<T> each child's callable returns
// something convertible to T (void for T = void). The first child to return
// normally wins: at that moment every other child is interrupted (the scope
// is cancelled), and those that end by it are not failures. A failure
// cancels nothing here, since a sibling may still succeed. join() waits for
// every child as above and then returns the winner's result (moved out
// once); when no child returned normally, it rethrows the first failure,
// the earliest fault, kept as a plain scope keeps it (later ones are often
// its consequences, and the first is known without keeping them all); when
// the deadline cut children off before any succeeded, it throws
// scope_deadline_exceeded instead; and when there was neither (no child, or
// every one cancelled by interrupt()), no_child_succeeded. A child that
// returns after the winner, or after the deadline, is not a failure either;
// the first to return wins whenever it returns. spawn() here returns nothing:
// the result is join()'s. A failure is uncollected, for the destructor, only
// while no child has won and no join() has rethrown it.
//
// Deadline. thread_scope(tp) (a time point on any clock) or thread_scope(d)
// (a duration, measured on the steady clock from the construction) gives the
// scope a deadline: when it passes, the scope is cancelled, interrupting
// every unfinished child (a child that is interrupted then counts as
// cancelled, and a child's own failure before the deadline still wins). If
// any child was unfinished then, join() throws scope_deadline_exceeded once
// every child has ended, unless a child's failure came first;
// deadline_exceeded() tells it too. The deadline is kept by the process's
// one deadline thread, the one within() uses (qen_kelvo/internal/
// deadline_entry.hpp): no thread is made for a scope, and that one thread is
// started by the first deadline the process uses. It waits on the
// deadline's own clock and never fires before that clock has reached it.
// Destroying the scope takes the deadline back.
//
// Destruction. The destructor interrupts the children still running, joins
// them all (with interruption of the destroying thread disabled, so a
// request made meanwhile stays pending for it), then looks at the failure
// kept: a failure that no join() collected is not lost silently, it ends the
// program: the destructor first writes one line to standard error,
//   qen_kelvo::thread_scope <address>: destroyed with a child's failure that
//   no join() collected, which ends the program: <type>: <what()>
// then rethrows the failure from its noexcept body, so std::terminate runs
// with that failure as the exception in flight. Call join() before the scope
// goes to collect it. The deadline alone is not a failure: a scope whose
// deadline passed but that nobody joined is destroyed quietly.
//
// Nesting. A child may own a scope of its own: interrupting the child (by a
// sibling's failure, the parent's interrupt() or deadline) interrupts it in
// its own join(), which cancels the inner scope, and the child then ends by
// thread_interrupted once its own children have ended.
//
// Failures. spawn() throws thread_resource_error (EAGAIN) "qen_kelvo::
// thread_scope::spawn failed in pthread_create" when the child cannot be
// started, and std::bad_alloc; the scope is unchanged then (the child was
// not started, and no handle is made). A scope with a deadline throws the
// same error from its constructor, "qen_kelvo::thread_scope::thread_scope
// failed in pthread_create", when the deadline cannot be armed because the
// process's deadline thread cannot be started (on the first deadline): no
// scope is made then, never one without its deadline.
//
// Cost. A child is one library thread and one allocation more: the child's
// state (a future's state, which also holds the callable and its
// arguments), made whether or not the handle is kept. A scope with a
// deadline makes one allocation, its entry with the deadline thread.
//
// Locks. The scope's mutex is held while children are started and
// interrupted (so under it: the scope's thread set's mutex, detail/
// thread_set.hpp, then a record's lock, then the inner mutex of the
// condition its thread waits on); no library lock is held while it is taken
// but its deadline entry's, which the deadline thread holds while it
// cancels the scope. A child's state's ready_mutex is taken under no lock of
// the scope.
#ifndef QEN_KELVO_THREAD_SCOPE_HPP
#define QEN_KELVO_THREAD_SCOPE_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/internal/deadline_entry.hpp>
#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

// Thrown by thread_scope::join() when the scope's deadline interrupted it.
class scope_deadline_exceeded : public std::runtime_error {
public:
    scope_deadline_exceeded()
        : std::runtime_error("qen_kelvo::thread_scope::join: the scope's deadline passed before its children ended") {}
};

// Thrown by scope_child::get() for a child that ended by thread_interrupted.
class child_cancelled : public std::runtime_error {
public:
    child_cancelled() : std::runtime_error("qen_kelvo::scope_child::get: the child was cancelled") {}
};

// Thrown by first_success_scope::join() when no child returned normally and
// none failed (no child, or every one cancelled by interrupt()).
class no_child_succeeded : public std::runtime_error {
public:
    no_child_succeeded() : std::runtime_error("qen_kelvo::first_success_scope::join: no child returned normally") {}
};

// A policy on detail::thread_set: the children are the set's, started and
// interrupted under the scope's mutex and taken out when they are reaped.
namespace runtime {
// Writes the scope's one line on a failure nobody collected, then ends the
// program with that failure in flight (see the header).
[[noreturn]] QEN_KELVO_API void end_for_uncollected_failure(const void* scope,
                                                            const std::exception_ptr& failure) noexcept;
}  // namespace runtime

class thread_scope;
template <class T>
class first_success_scope;

namespace detail {

// What a scope keeps of the child whose failure it holds: whether that
// child's handle has rethrown it (then it is collected).
struct child_outcome {
    std::atomic<bool> failure_collected{false};
};

// A child's outcome: a future's state, read by its scope_child.
template <class R>
class child_state : public future_state<R>, public child_outcome {};

// What a child's callable returns, with its thread's stop token first when
// it takes one.
template <bool TakesToken, class F, class... Args>
struct child_result {
    using type = std::invoke_result_t<F, Args...>;
};
#if defined(__cpp_lib_jthread)
template <class F, class... Args>
struct child_result<true, F, Args...> {
    using type = std::invoke_result_t<F, std::stop_token, Args...>;
};
#endif
template <class F, class... Args>
using child_result_t = typename child_result<takes_stop_token<F, Args...>::value, F, Args...>::type;

// A child's state and its body in one allocation. The body is run once, by
// the child, and dropped as soon as it has ended.
template <class R, class F, class... Args>
class child_task final : public child_state<R> {
public:
    using value_type = R;

    template <class G, class... A>
    explicit child_task(G&& g, A&&... a) : body_(std::in_place, std::forward<G>(g), std::forward<A>(a)...) {}

    R call() {
        return std::apply(
            [](F& f, Args&... a) -> R {
                if constexpr (takes_stop_token<F, Args...>::value) {
#if defined(__cpp_lib_jthread)
                    return std::invoke(std::move(f), this_thread::get_stop_token(), std::move(a)...);
#endif
                } else {
                    return std::invoke(std::move(f), std::move(a)...);
                }
            },
            *body_);
    }

    void drop_body() noexcept { body_.reset(); }

private:
    std::optional<std::tuple<F, Args...>> body_;
};

}  // namespace detail

// The handle of one child of a thread_scope, move-only: get() gives the
// child's outcome once it has ended (see the header). A default-made or
// moved-from handle, or one whose get() returned, has no state: get(),
// wait() and ended() on it throw future_error(no_state).
template <class T>
class scope_child {
public:
    scope_child() noexcept = default;
    scope_child(scope_child&&) noexcept = default;
    scope_child& operator=(scope_child&&) noexcept = default;
    scope_child(const scope_child&) = delete;
    scope_child& operator=(const scope_child&) = delete;

    // Whether the handle has a state.
    bool valid() const noexcept { return state_ != nullptr; }

    // Whether the child has ended (its outcome is here); never blocks.
    bool ended() const {
        detail::child_state<T>& s = checked_state();
        lock_guard<mutex> guard(s.ready_mutex);
        return s.ready;
    }

    // Blocks until the child has ended; an interruption point while it
    // blocks, as a future's wait() is.
    void wait() const { checked_state().wait(); }

    // Waits as wait() does, then moves the value out, returns the
    // reference, returns (void), rethrows the child's failure, or throws
    // child_cancelled; afterwards valid() is false, unless the wait itself
    // threw (thread_interrupted).
    T get() {
        checked_state().wait();
        std::shared_ptr<detail::child_state<T>> s = std::move(state_);
        if (s->exception) {
            s->failure_collected.store(true, std::memory_order_release);
            std::rethrow_exception(s->exception);
        }
        return s->result.take();
    }

private:
    friend class thread_scope;
    explicit scope_child(std::shared_ptr<detail::child_state<T>> s) noexcept : state_(std::move(s)) {}

    detail::child_state<T>& checked_state() const {
        if (!state_) detail::throw_future_error(future_errc::no_state);
        return *state_;
    }

    std::shared_ptr<detail::child_state<T>> state_;
};

class thread_scope {
public:
    // A scope without a deadline.
    thread_scope() = default;

    // A scope whose children are interrupted when Clock reaches `deadline`.
    template <class Clock, class Duration>
    explicit thread_scope(const std::chrono::time_point<Clock, Duration>& deadline) {
        arm(deadline);
    }

    // A scope whose children are interrupted once `timeout` has passed
    // (steady clock).
    template <class Rep, class Period>
    explicit thread_scope(const std::chrono::duration<Rep, Period>& timeout) {
        arm(steady_after(timeout));
    }

    thread_scope(const thread_scope&) = delete;
    thread_scope& operator=(const thread_scope&) = delete;

    // See the header: interrupts, joins, and ends the program on a failure
    // nobody collected.
    ~thread_scope() {
        this_thread::disable_interruption no_interruption;
        disarm();
        std::exception_ptr uncollected;
        {
            unique_lock<mutex> lock(mutex_);
            cancel_locked();
        }
        reap_all();
        {
            lock_guard<mutex> guard(mutex_);
            if (failure_is_child_ &&
                !(failed_child_ && failed_child_->failure_collected.load(std::memory_order_acquire))) {
                uncollected = failure_;
            }
        }
        if (uncollected) runtime::end_for_uncollected_failure(this, uncollected);
    }

    // Starts a child and returns its handle (see the header).
    template <class F, class... Args>
    auto spawn(F&& f, Args&&... args) {
        using R = detail::child_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        static_assert(!std::is_rvalue_reference<R>::value,
                      "qen_kelvo::thread_scope::spawn: a child returns a value, an lvalue reference or void");
        return scope_child<R>(start_child<R>(std::forward<F>(f), std::forward<Args>(args)...));
    }

    // Waits for every child, then rethrows the first failure (see the header).
    void join() {
        wait_to_join();
        std::exception_ptr failure;
        {
            lock_guard<mutex> guard(mutex_);
            failure = std::move(failure_);
            failure_ = nullptr;
            failure_is_child_ = false;
            failed_child_.reset();
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Cancels the scope: interrupts every child now running, and every child
    // spawned from now on before its body begins.
    void interrupt() {
        lock_guard<mutex> guard(mutex_);
        cancel_locked();
    }

    // Whether the scope was cancelled (failure, interrupt(), deadline, or a
    // first success).
    bool cancelled() const {
        lock_guard<mutex> guard(mutex_);
        return cancelled_;
    }

    // Whether the deadline passed while children were still running.
    bool deadline_exceeded() const {
        lock_guard<mutex> guard(mutex_);
        return deadline_passed_;
    }

    // The number of children that have not ended yet.
    std::size_t running() const {
        lock_guard<mutex> guard(mutex_);
        return running_;
    }

private:
    template <class T>
    friend class first_success_scope;

    // The first-success policy (first_success_scope).
    struct first_success_t {};

    explicit thread_scope(first_success_t) : first_success_(true) {}
    template <class Clock, class Duration>
    thread_scope(first_success_t, const std::chrono::time_point<Clock, Duration>& deadline) : first_success_(true) {
        arm(deadline);
    }

    template <class Rep, class Period>
    static std::chrono::steady_clock::time_point steady_after(const std::chrono::duration<Rep, Period>& timeout) {
        return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    }

    // The scope's entry with the deadline thread. `scope` is cleared, under
    // `lock`, by the scope's destructor; the deadline thread fires under
    // `lock`, so a firing never reaches a scope that has begun to go.
    struct deadline_link : runtime::deadline_entry {
        mutex lock;
        thread_scope* scope QEN_KELVO_GUARDED_BY(lock) = nullptr;
    };

    template <class Clock, class Duration>
    struct deadline_at final : deadline_link {
        explicit deadline_at(const std::chrono::time_point<Clock, Duration>& tp) : deadline(tp) {}

        bool due() const override { return Clock::now() >= deadline; }
        std::chrono::steady_clock::duration left() const override {
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - Clock::now());
        }
        void wait_on(condition_variable& cond, unique_lock<mutex>& held) const override {
            (void)cond.wait_until(held, deadline);
        }
        void fire() noexcept override {
            try {
                lock_guard<mutex> guard(this->lock);
                if (this->scope != nullptr) this->scope->deadline_came();
            } catch (...) {
                // A lock_error of the entry's own mutex: nothing to cancel.
            }
        }

        const std::chrono::time_point<Clock, Duration> deadline;
    };

    // Hands the deadline to the process's deadline thread (see the header).
    template <class Clock, class Duration>
    void arm(const std::chrono::time_point<Clock, Duration>& deadline) {
        auto link = std::make_shared<deadline_at<Clock, Duration>>(deadline);
        {
            lock_guard<mutex> guard(link->lock);
            link->scope = this;
        }
        try {
            runtime::schedule_deadline(link);
        } catch (const thread_resource_error& e) {
            throw_exception(thread_resource_error(
                e.code().value(), "qen_kelvo::thread_scope::thread_scope failed in pthread_create"));
        }
        deadline_ = std::move(link);
    }

    // Takes the deadline back; once it returns, the deadline thread no
    // longer reaches this scope (a firing under way has ended).
    void disarm() noexcept {
        if (!deadline_) return;
        (void)runtime::unschedule_deadline(deadline_.get());
        try {
            lock_guard<mutex> guard(deadline_->lock);
            deadline_->scope = nullptr;
        } catch (...) {
            // A lock_error of the entry's own mutex cannot leave it held.
        }
    }

    // The deadline has come: the scope is cancelled (see the header).
    void deadline_came() {
        lock_guard<mutex> guard(mutex_);
        if (running_ != 0 && !(first_success_ && winner_)) {
            deadline_passed_ = true;
            try {
                // First success: the deadline cut children off, so not
                // every child failed.
                if (first_success_ || !failure_) {
                    failure_ = std::make_exception_ptr(scope_deadline_exceeded());
                    failure_is_child_ = false;
                    failed_child_.reset();
                }
            } catch (...) {
                // No memory for the exception: deadline_exceeded() still tells.
            }
        }
        cancel_locked();
    }

    // Makes the child's state and starts the child (see spawn()).
    template <class R, class F, class... Args>
    std::shared_ptr<detail::child_state<R>> start_child(F&& f, Args&&... args) {
        using task_type = detail::child_task<R, std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<task_type>(std::forward<F>(f), std::forward<Args>(args)...);
        lock_guard<mutex> guard(mutex_);
        auto start = [&](thread& handle) { handle = thread(&thread_scope::run_child<task_type>, this, task); };
        thread* child = nullptr;
        try {
            child = &children_.start(start);
        } catch (const thread_resource_error& e) {
            throw_exception(thread_resource_error(e.code().value(),
                                                  "qen_kelvo::thread_scope::spawn failed in pthread_create"));
        }
        ++running_;
        // The child stays in the set while mutex_ is held: only reap_all
        // takes children out, once running_ is zero under mutex_.
        if (cancelled_) child->interrupt();
        return task;
    }

    // A child's thread: runs the body, tells the scope how it ended, then
    // makes the child's state ready with its outcome, and only then counts
    // the child as ended, so that join() finds every outcome in place.
    template <class Task>
    static void run_child(thread_scope* scope, std::shared_ptr<Task> task) {
        using R = typename Task::value_type;
        // spawn() holds mutex_ from the start to its request for a cancelled
        // scope: taking it once here puts that request in place before the
        // body's first step, so the body's first interruption point throws.
        { lock_guard<mutex> started(scope->mutex_); }
        detail::result_slot<R> outcome;
        std::exception_ptr failure;
        bool interrupted = false;
        try {
            outcome.keep_result_of([&]() -> decltype(auto) { return task->call(); });
        } catch (const thread_interrupted&) {
            interrupted = true;  // cancelled: not a failure
        } catch (...) {
            failure = std::current_exception();
        }
        task->drop_body();
        if (interrupted) {
            finish(*task, [&] { task->exception = std::make_exception_ptr(child_cancelled()); });
        } else if (failure) {
            scope->child_failed(failure, task);
            finish(*task, [&] { task->exception = failure; });
        } else {
            try {
                outcome.pass([&](auto&&... r) {
                    (void)task->try_satisfy([&] { task->result.store(std::forward<decltype(r)>(r)...); });
                });
            } catch (...) {
                // The result could not be kept (its move threw): that is the
                // child's failure.
                failure = std::current_exception();
                scope->child_failed(failure, task);
                finish(*task, [&] { task->exception = failure; });
            }
            if (!failure) scope->child_returned(task);
        }
        lock_guard<mutex> guard(scope->mutex_);
        if (--scope->running_ == 0) scope->changed_.notify_all();
    }

    // Stores an exception outcome; should even that fail (no memory), the
    // state is made ready as abandoned, so that get() never waits for ever.
    template <class Task, class Store>
    static void finish(Task& task, Store store) noexcept {
        try {
            if (task.try_satisfy(store)) return;
        } catch (...) {
        }
        task.abandon();
    }

    void child_failed(std::exception_ptr failure, std::shared_ptr<detail::child_outcome> child) {
        lock_guard<mutex> guard(mutex_);
        if (first_success_) {
            // A failure cancels nothing: a sibling may still succeed.
            if (!winner_ && !failure_) {
                failure_ = std::move(failure);
                failure_is_child_ = true;
                failed_child_ = std::move(child);
            }
            return;
        }
        if (!failure_) {
            failure_ = std::move(failure);
            failure_is_child_ = true;
            failed_child_ = std::move(child);
        }
        cancel_locked();
    }

    // First success: the first child to return wins and cancels the rest;
    // the failures before it are no longer the scope's to report.
    void child_returned(std::shared_ptr<detail::child_outcome> child) {
        if (!first_success_) return;
        lock_guard<mutex> guard(mutex_);
        if (winner_) return;
        winner_ = std::move(child);
        failure_is_child_ = false;
        cancel_locked();
    }

    void cancel_locked() QEN_KELVO_REQUIRES(mutex_) {
        cancelled_ = true;
        children_.interrupt_all();
    }

    // What join() and first_success_scope::join() share: waits for every
    // child and reaps them, with join()'s answer to an interruption.
    void wait_to_join() {
        try {
            if (children_.holds_calling_thread()) {
                throw_exception(
                    thread_resource_error(EDEADLK, "qen_kelvo::thread_scope::join called from a child of the scope"));
            }
            unique_lock<mutex> lock(mutex_);
            changed_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return running_ == 0; });
        } catch (const thread_interrupted&) {
            interrupt();
            this_thread::disable_interruption no_interruption;
            wait_for_children();
            reap_all();
            throw;
        }
        reap_all();
    }

    void wait_for_children() {
        unique_lock<mutex> lock(mutex_);
        changed_.wait(lock, [this]() QEN_KELVO_REQUIRES(mutex_) { return running_ == 0; });
    }

    // Joins the children, once their bodies have ended, and takes them out
    // of the set; under no lock of the scope, since a child's exit work may
    // still use the scope. Children spawned meanwhile are waited for too.
    void reap_all() {
        this_thread::disable_interruption no_interruption;
        do {
            wait_for_children();
        } while (children_.reap());
    }

    mutable mutex mutex_;
    condition_variable changed_;    // running_ reached zero; waited on with mutex_
    runtime::thread_set children_;  // started and not yet reaped; started and interrupted under mutex_
    const bool first_success_ = false;
    std::size_t running_ QEN_KELVO_GUARDED_BY(mutex_) = 0;    // children whose bodies have not ended
    bool cancelled_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    bool deadline_passed_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    bool failure_is_child_ QEN_KELVO_GUARDED_BY(mutex_) = false;  // failure_ is a child's, not the deadline's
    std::exception_ptr failure_ QEN_KELVO_GUARDED_BY(mutex_);     // the first failure not yet collected
    // The child whose failure failure_ is (its handle may collect it).
    std::shared_ptr<detail::child_outcome> failed_child_ QEN_KELVO_GUARDED_BY(mutex_);
    // First success: the winner not yet collected by join(), a child_state<T>.
    std::shared_ptr<detail::child_outcome> winner_ QEN_KELVO_GUARDED_BY(mutex_);
    std::shared_ptr<deadline_link> deadline_;  // set by the constructor, cleared of the scope by the destructor
};

// A scope whose first child to return normally wins: it cancels the rest,
// and join() returns its result (see the header).
template <class T>
class first_success_scope {
public:
    // A scope without a deadline.
    first_success_scope() : scope_(thread_scope::first_success_t{}) {}

    // With a deadline on any clock, or a duration on the steady clock.
    template <class Clock, class Duration>
    explicit first_success_scope(const std::chrono::time_point<Clock, Duration>& deadline)
        : scope_(thread_scope::first_success_t{}, deadline) {}
    template <class Rep, class Period>
    explicit first_success_scope(const std::chrono::duration<Rep, Period>& timeout)
        : scope_(thread_scope::first_success_t{}, thread_scope::steady_after(timeout)) {}

    first_success_scope(const first_success_scope&) = delete;
    first_success_scope& operator=(const first_success_scope&) = delete;

    // Starts a child whose callable returns something convertible to T.
    template <class F, class... Args>
    void spawn(F&& f, Args&&... args) {
        using R = detail::child_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        static_assert(std::is_void<T>::value ? std::is_void<R>::value : std::is_convertible<R, T>::value,
                      "qen_kelvo::first_success_scope::spawn: the child's result must be convertible to T");
        (void)scope_.start_child<T>(std::forward<F>(f), std::forward<Args>(args)...);
    }

    // Waits for every child, then returns the winner's result, or rethrows
    // (see the header).
    T join() {
        scope_.wait_to_join();
        std::shared_ptr<detail::child_outcome> winner;
        std::exception_ptr failure;
        {
            lock_guard<mutex> guard(scope_.mutex_);
            winner = std::move(scope_.winner_);
            scope_.winner_.reset();
            failure = std::move(scope_.failure_);
            scope_.failure_ = nullptr;
            scope_.failure_is_child_ = false;
            scope_.failed_child_.reset();
        }
        if (winner) return static_cast<detail::child_state<T>&>(*winner).result.take();
        if (failure) std::rethrow_exception(failure);
        throw_exception(no_child_succeeded());
    }

    // As thread_scope's.
    void interrupt() { scope_.interrupt(); }
    bool cancelled() const { return scope_.cancelled(); }
    bool deadline_exceeded() const { return scope_.deadline_exceeded(); }
    std::size_t running() const { return scope_.running(); }

private:
    thread_scope scope_;
};

}  // namespace qen_kelvo

#endif
