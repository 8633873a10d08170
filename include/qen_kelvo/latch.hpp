// qen_kelvo/latch.hpp
//
// `latch`: a single-use downward counter that threads wait on until it
// reaches zero, with the interface of C++20's std::latch.
//
// States. The counter starts at the value given to the constructor and only
// goes down; once it is zero the latch is open for good and every wait
// returns at once. Any thread may count down and wait, any number at once.
//
// Blocking and interruption. wait() and arrive_and_wait() block while the
// counter is above zero; that wait is an interruption point (a wait on a
// condition_variable): a request pending on entry, or made while the thread
// waits, leaves the call with thread_interrupted. A thread interrupted in
// arrive_and_wait() has counted down already: its arrival stays counted and
// the latch is consistent for every other thread. A wait on an open latch
// returns without passing an interruption point; one that has to wait
// delivers a pending request first, then spins briefly for the latch to
// open before it blocks (waiter.hpp). count_down() and try_wait()
// never block.
//
// Preconditions. The standard leaves their violation undefined; this latch
// checks them and throws std::invalid_argument with a fixed text instead,
// changing nothing:
//   constructor       "qen_kelvo::latch::latch with a negative count"
//   count_down(n),
//   arrive_and_wait(n) "qen_kelvo::latch::count_down by a negative number or
//                       by more than the count"
// Besides, the waits throw lock_error and condition_error as the condition's
// waits do, and the constructor thread_resource_error when its mutex or
// condition cannot be made.
//
// Memory ordering. Whatever a thread did before it counted down happens
// before the return of every wait that sees the latch open.
//
// Locks. The latch waits on a detail::waiter (waiter.hpp), whose
// mutex is taken only inside its members, never while another library lock
// is held by them; the counter itself is atomic, so try_wait() and a
// count_down() that does not open the latch take no lock.
#ifndef QEN_KELVO_LATCH_HPP
#define QEN_KELVO_LATCH_HPP

#include <qen_kelvo/internal/waiter.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace qen_kelvo {

class latch {
public:
    // The largest count a latch can start with.
    static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

    // A latch whose counter starts at `expected` (>= 0).
    explicit latch(std::ptrdiff_t expected) : count_(expected) {
        if (expected < 0) throw_exception(std::invalid_argument("qen_kelvo::latch::latch with a negative count"));
    }

    latch(const latch&) = delete;
    latch& operator=(const latch&) = delete;

    // Takes `n` (0 <= n <= count) off the counter; the thread that brings it
    // to zero wakes every waiter. Never blocks, never an interruption point.
    void count_down(std::ptrdiff_t n = 1) {
        std::ptrdiff_t current = count_.load(std::memory_order_relaxed);
        do {
            if (n < 0 || n > current) {
                throw_exception(std::invalid_argument(
                    "qen_kelvo::latch::count_down by a negative number or by more than the count"));
            }
        } while (!count_.compare_exchange_weak(current, current - n, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
        if (n != 0 && current == n) opened_.notify(max());
    }

    // Whether the counter is zero. Never blocks.
    bool try_wait() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

    // Blocks until the counter is zero; an interruption point while it blocks.
    void wait() const {
        if (try_wait()) return;
        opened_.wait([this] { return try_wait(); });
    }

    // count_down(n), then wait(). Interrupted in the wait, the arrival stays
    // counted.
    void arrive_and_wait(std::ptrdiff_t n = 1) {
        count_down(n);
        wait();
    }

private:
    detail::atomic<std::ptrdiff_t> count_;
    detail::waiter opened_;  // every waiter woken once, when the counter reaches zero
};

}  // namespace qen_kelvo

#endif
