// The library's light interruptible wait: a thread parks on a 32-bit word
// of its own and is woken by one futex call, with no mutex handed over on
// the way (a condition wait takes its inner mutex and then the caller's
// lock again, which under contention costs a sleep each). It is the waiting
// layer's second way to block, beside interruptible_wait(), for waits whose
// predicate lives in atomics (the pool's idle workers, its helping waits).
//
// A `park_word` is an event count. A waiter reads ticket(), tests its
// predicate, and parks with that ticket: park() returns at once when any
// wake() came after the ticket was read, so a change made (and woken)
// between the test and the sleep is never missed. Wake-ups may be spurious:
// the waiter tests its predicate again.
//
// Interruption. While the calling thread's interruption is enabled, park()
// is an interruption point: it publishes the word in the thread's record
// under the record's state_mutex after looking at the pending request
// there, sleeps, and withdraws it under state_mutex before looking again.
// thread::interrupt() sets the request and then, under the same lock,
// advances a published word and wakes it, so a request made at any moment
// of a park ends it (publish, re-check pending, sleep). Lock order: the
// record's state_mutex alone; a park holds no other lock of the library.
#ifndef QEN_KELVO_SRC_THREAD_PARKING_HPP
#define QEN_KELVO_SRC_THREAD_PARKING_HPP

#include <qen_kelvo/detail/atomic.hpp>
#include <qen_kelvo/internal/thread_data.hpp>

#include <climits>
#include <cstdint>

namespace qen_kelvo {
namespace detail {

class park_word {
public:
    // The value to park with; read before the waiter tests its predicate.
    std::uint32_t ticket() const noexcept { return word_.load(std::memory_order_seq_cst); }

    // Sleeps unless a wake() came after `ticket` was read; an interruption
    // point while interruption is enabled (thread_interrupted, the request
    // taken). Returns on a wake-up, which may be spurious.
    void park(std::uint32_t ticket);

    // Ends the parks of every thread parked on this word (and makes a park
    // about to begin with an older ticket return at once).
    void wake_all() noexcept { wake(INT_MAX); }
    // The same, for at most one parked thread.
    void wake_one() noexcept { wake(1); }

    // Advances a word published by a parked thread and wakes it: the
    // interruption request's side, called with the record's state_mutex held.
    static void wake_published(detail::atomic<std::uint32_t>& word) noexcept;

private:
    void wake(int count) noexcept;
    detail::atomic<std::uint32_t> word_{0};
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
