// qen_kelvo/barrier.hpp
//
// `barrier<CompletionFunction>`: a reusable meeting point for a fixed group
// of threads, with the interface of C++20's std::barrier.
//
// Phases. The barrier counts arrivals in its current phase. When the
// expected number of arrivals has been made, the thread that made the last
// one runs the completion function once (without the barrier's lock held),
// then the phase ends: every thread waiting on that phase is released, and
// the next phase begins with the expected count, less the threads that left
// through arrive_and_drop(). The completion function therefore runs on one
// thread, after every arrival of its phase and before any waiter of that
// phase returns. It must be callable as an lvalue without arguments and
// must not throw (checked at compile time).
//
// arrive(n) counts `n` arrivals and returns an arrival_token naming the
// phase; wait(std::move(token)) blocks until that phase has ended.
// arrive_and_wait() is both; arrive_and_drop() counts one arrival and takes
// the calling thread out of every later phase.
//
// Blocking and interruption. wait() and arrive_and_wait() block until the
// phase of their token ends; that wait is an interruption point (a wait on a
// condition_variable). A thread interrupted while it waits leaves with
// thread_interrupted having arrived already: its arrival counts in that
// phase, as the token it received says, and nothing else changes. A wait
// that has to wait delivers a request pending on entry at once; before it
// blocks it spins briefly for the phase to end. It is
// still expected in the next phase. A participant that gives up after an
// interruption calls arrive_and_drop() after the phase it arrived in has
// ended: called at once, while that phase is still open, the drop counts as
// its second arrival there and ends the phase early, before the others have
// arrived. An interrupted wait leaves its token as it was, so arrive() and
// wait() apart make the safe form:
//
//     auto token = b.arrive();
//     try {
//         b.wait(std::move(token));
//     } catch (const thread_interrupted&) {
//         this_thread::disable_interruption no_interruption;
//         b.wait(std::move(token));  // the phase it arrived in ends
//         b.arrive_and_drop();       // its arrival in the next phase, and out
//         throw;
//     }
//
// (or the group is stopped as a whole, by interrupting every participant).
// A wait for a phase that has ended returns at once, without an
// interruption point. arrive() and arrive_and_drop() never block.
//
// Preconditions. The standard leaves their violation undefined; this
// barrier checks them and throws std::invalid_argument, changing nothing:
//   constructor  "qen_kelvo::barrier::barrier with a negative count"
//   arrive(n)    "qen_kelvo::barrier::arrive by a number that is not positive
//                 or exceeds the arrivals still expected"
//   arrive_and_drop() with no arrival left to make, the same text.
// Waiting with a token of another barrier is not detected. The waits also
// throw lock_error and condition_error as the condition's waits do.
//
// Memory ordering. Every arrival of a phase happens before the completion
// function runs, and the completion's effects happen before every return of
// a wait on that phase.
//
// Locks. The barrier waits on a detail::waiter (waiter.hpp), whose
// mutex guards its counts; it is taken only inside the barrier's members
// and is not held while the completion function runs.
#ifndef QEN_KELVO_BARRIER_HPP
#define QEN_KELVO_BARRIER_HPP

#include <qen_kelvo/internal/waiter.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

namespace detail {
// The completion of a barrier made without one.
struct empty_completion {
    void operator()() noexcept {}
};
}  // namespace detail

template <class CompletionFunction = detail::empty_completion>
class barrier {
    static_assert(std::is_nothrow_invocable<CompletionFunction&>::value,
                  "a barrier's completion function must be invocable without arguments and noexcept");

public:
    // Names the phase in which an arrival was made; move-only in use.
    class arrival_token {
    public:
        arrival_token(arrival_token&&) noexcept = default;
        arrival_token& operator=(arrival_token&&) noexcept = default;

    private:
        explicit arrival_token(std::uint64_t phase) noexcept : phase_(phase) {}
        std::uint64_t phase_;
        friend class barrier;
    };

    // The largest expected count.
    static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

    // A barrier expecting `expected` (>= 0) arrivals a phase.
    explicit barrier(std::ptrdiff_t expected, CompletionFunction f = CompletionFunction())
        : completion_(std::move(f)), expected_(expected), remaining_(expected) {
        if (expected < 0) {
            throw_exception(std::invalid_argument("qen_kelvo::barrier::barrier with a negative count"));
        }
    }

    barrier(const barrier&) = delete;
    barrier& operator=(const barrier&) = delete;

    // Counts `n` arrivals in the current phase; the last one completes it.
    // Never blocks.
    [[nodiscard]] arrival_token arrive(std::ptrdiff_t n = 1) { return arrival_token(arrive_counted(n, false)); }

    // Blocks until the phase of `token` has ended; an interruption point
    // while it blocks.
    void wait(arrival_token&& token) const {
        if (phase_.load(std::memory_order_acquire) != token.phase_) return;
        // It must wait: the waiter delivers a pending request, spins briefly
        // for the other arrivals, then blocks.
        phase_ended_.wait([&] { return phase_.load(std::memory_order_acquire) != token.phase_; });
    }

    // arrive(), then wait() for that phase. Interrupted in the wait, the
    // arrival stays counted.
    void arrive_and_wait() { wait(arrive()); }

    // Counts one arrival and takes the calling thread out of the later
    // phases. Never blocks.
    void arrive_and_drop() { (void)arrive_counted(1, true); }

private:
    std::uint64_t arrive_counted(std::ptrdiff_t n, bool drop) {
        unique_lock<mutex> lock(phase_ended_.guard());
        if (n <= 0 || n > remaining_ || (drop && expected_ == 0)) {
            throw_exception(std::invalid_argument(
                "qen_kelvo::barrier::arrive by a number that is not positive or exceeds the "
                "arrivals still expected"));
        }
        const std::uint64_t phase = phase_.load(std::memory_order_relaxed);
        if (drop) --expected_;
        remaining_ -= n;
        if (remaining_ != 0) return phase;
        // Every participant has arrived: none can arrive again or see the
        // phase end until phase_ moves on, so the completion runs unlocked.
        lock.unlock();
        completion_();
        lock.lock();
        remaining_ = expected_;
        phase_.store(phase + 1, std::memory_order_release);
        lock.unlock();
        phase_ended_.wake(max());
        return phase;
    }

    CompletionFunction completion_;
    detail::waiter phase_ended_;         // every waiter woken at the end of each phase; its guard()
                                         // guards the three counts below
    std::ptrdiff_t expected_ QEN_KELVO_GUARDED_BY(phase_ended_.guard());   // arrivals expected in each later phase
    std::ptrdiff_t remaining_ QEN_KELVO_GUARDED_BY(phase_ended_.guard());  // arrivals still to come in this phase
    detail::atomic<std::uint64_t> phase_{0};  // number of phases ended; written under phase_ended_.guard()
};

}  // namespace qen_kelvo

#endif
