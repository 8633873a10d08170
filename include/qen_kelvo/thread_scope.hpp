// qen_kelvo/thread_scope.hpp
//
// `thread_scope`: a scope of child threads that ends only when every child
// has ended, so that children may use references to the parent's locals.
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
// Deadline. thread_scope(tp) (a time point on any clock) or thread_scope(d)
// (a duration, measured on the steady clock from the construction) gives the
// scope a deadline: when it passes, a watcher thread of the scope cancels
// it, interrupting every unfinished child (a child that is interrupted then
// counts as cancelled, and a child's own failure before the deadline still
// wins). If any child was unfinished then, join() throws
// scope_deadline_exceeded once every child has ended, unless a child's
// failure came first; deadline_exceeded() tells it too. The
// watcher waits on the scope's condition and ends with the scope; no other
// thread is made for a scope without a deadline.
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
// not started). A scope with a deadline throws the same error from its
// constructor, "qen_kelvo::thread_scope::thread_scope failed in
// pthread_create", when its watcher cannot be started.
//
// Locks. The scope's mutex is held while children are started and
// interrupted (so under it: the scope's thread set's mutex, detail/
// thread_set.hpp, then a record's lock, then the inner mutex of the
// condition its thread waits on); no library lock is held while it is taken.
#ifndef QEN_KELVO_THREAD_SCOPE_HPP
#define QEN_KELVO_THREAD_SCOPE_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

// Thrown by thread_scope::join() when the scope's deadline interrupted it.
class scope_deadline_exceeded : public std::runtime_error {
public:
    scope_deadline_exceeded()
        : std::runtime_error("qen_kelvo::thread_scope::join: the scope's deadline passed before its children ended") {}
};

// A policy on detail::thread_set: the children are the set's, started and
// interrupted under the scope's mutex and taken out when they are reaped.
namespace runtime {
// Writes the scope's one line on a failure nobody collected, then ends the
// program with that failure in flight (see the header).
[[noreturn]] QEN_KELVO_API void end_for_uncollected_failure(const void* scope,
                                                            const std::exception_ptr& failure) noexcept;
}  // namespace runtime

class thread_scope {
public:
    // A scope without a deadline.
    thread_scope() = default;

    // A scope whose children are interrupted when Clock reaches `deadline`.
    template <class Clock, class Duration>
    explicit thread_scope(const std::chrono::time_point<Clock, Duration>& deadline) {
        start_watcher([this, deadline] { watch(deadline); });
    }

    // A scope whose children are interrupted once `timeout` has passed
    // (steady clock).
    template <class Rep, class Period>
    explicit thread_scope(const std::chrono::duration<Rep, Period>& timeout)
        : thread_scope(std::chrono::steady_clock::now() +
                       std::chrono::ceil<std::chrono::steady_clock::duration>(timeout)) {}

    thread_scope(const thread_scope&) = delete;
    thread_scope& operator=(const thread_scope&) = delete;

    // See the header: interrupts, joins, and ends the program on a failure
    // nobody collected.
    ~thread_scope() {
        this_thread::disable_interruption no_interruption;
        std::exception_ptr uncollected;
        {
            unique_lock<mutex> lock(mutex_);
            closing_ = true;
            cancel_locked();
            changed_.notify_all();  // the watcher
        }
        reap_all();
        if (watcher_.joinable()) watcher_.join();
        {
            lock_guard<mutex> guard(mutex_);
            if (failure_is_child_) uncollected = failure_;
        }
        if (uncollected) runtime::end_for_uncollected_failure(this, uncollected);
    }

    // Starts a child (see the header).
    template <class F, class... Args>
    void spawn(F&& f, Args&&... args) {
        lock_guard<mutex> guard(mutex_);
        auto start = [&](thread& handle) {
            handle = thread(&thread_scope::run_child<std::decay_t<F>, std::decay_t<Args>...>, this,
                            std::forward<F>(f), std::forward<Args>(args)...);
        };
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
    }

    // Waits for every child, then rethrows the first failure (see the header).
    void join() {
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
        std::exception_ptr failure;
        {
            lock_guard<mutex> guard(mutex_);
            failure = std::move(failure_);
            failure_ = nullptr;
            failure_is_child_ = false;
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Cancels the scope: interrupts every child now running, and every child
    // spawned from now on right after its start.
    void interrupt() {
        lock_guard<mutex> guard(mutex_);
        cancel_locked();
    }

    // Whether the scope was cancelled (failure, interrupt() or deadline).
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
    template <class F, class... Args>
    static void run_child(thread_scope* scope, F f, Args... args) {
        // spawn() holds mutex_ from the start to its request for a cancelled
        // scope: taking it once here puts that request in place before the
        // body's first step, so the body's first interruption point throws.
        { lock_guard<mutex> started(scope->mutex_); }
        try {
            detail::invoke_thread_body(std::move(f), std::move(args)...);
        } catch (const thread_interrupted&) {
            // Cancelled: not a failure.
        } catch (...) {
            scope->child_failed(std::current_exception());
        }
        lock_guard<mutex> guard(scope->mutex_);
        if (--scope->running_ == 0) scope->changed_.notify_all();
    }

    void child_failed(std::exception_ptr failure) {
        lock_guard<mutex> guard(mutex_);
        if (!failure_) {
            failure_ = std::move(failure);
            failure_is_child_ = true;
        }
        cancel_locked();
    }

    void cancel_locked() QEN_KELVO_REQUIRES(mutex_) {
        cancelled_ = true;
        children_.interrupt_all();
    }

    template <class Watch>
    void start_watcher(Watch watch) {
        try {
            watcher_ = thread(std::move(watch));
        } catch (const thread_resource_error& e) {
            throw_exception(thread_resource_error(
                e.code().value(), "qen_kelvo::thread_scope::thread_scope failed in pthread_create"));
        }
    }

    // The watcher's body: waits until the deadline or the scope's end.
    template <class Clock, class Duration>
    void watch(const std::chrono::time_point<Clock, Duration>& deadline) {
        this_thread::disable_interruption no_interruption;
        unique_lock<mutex> lock(mutex_);
        if (changed_.wait_until(lock, deadline, [this]() QEN_KELVO_REQUIRES(mutex_) { return closing_; })) return;
        if (running_ != 0) {
            deadline_passed_ = true;
            if (!failure_) failure_ = std::make_exception_ptr(scope_deadline_exceeded());
        }
        cancel_locked();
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
    condition_variable changed_;    // running_ reached zero, or closing_; waited on with mutex_
    runtime::thread_set children_;  // started and not yet reaped; started and interrupted under mutex_
    std::size_t running_ QEN_KELVO_GUARDED_BY(mutex_) = 0;    // children whose bodies have not ended
    bool cancelled_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    bool closing_ QEN_KELVO_GUARDED_BY(mutex_) = false;       // the destructor has begun
    bool deadline_passed_ QEN_KELVO_GUARDED_BY(mutex_) = false;
    bool failure_is_child_ QEN_KELVO_GUARDED_BY(mutex_) = false;  // failure_ is a child's, not the deadline's
    std::exception_ptr failure_ QEN_KELVO_GUARDED_BY(mutex_);     // the first failure not yet collected
    thread watcher_;                // the deadline's watcher, or empty
};

}  // namespace qen_kelvo

#endif
