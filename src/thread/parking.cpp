// The parking word (parking.hpp): the futex calls and the publication in
// the parked thread's record that makes a park an interruption point.
#include "parking.hpp"

#include <qen_kelvo/thread_exceptions.hpp>

#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qen_kelvo {
namespace detail {
namespace {

// The futex word of an atomic of 32 bits (the same object; std::atomic of
// a 32-bit integer holds exactly its value on this platform, and so does
// detail::atomic in every build).
std::uint32_t* futex_of(detail::atomic<std::uint32_t>& word) noexcept {
    static_assert(sizeof(detail::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is 32 bits");
    return reinterpret_cast<std::uint32_t*>(&word);
}

// The two futex calls of a park, and the only ones. In the test-only
// scheduled build they go to the deterministic scheduler instead, which
// defines these functions: a wait there checks the word and blocks its
// thread in one step, until a wake on the same address, so that the
// scheduler sees every park and can interleave the threads around it.
#if defined(QEN_KELVO_SCHEDULED_TESTS)
extern "C" __attribute__((visibility("default"))) void qen_kelvo_scheduled_futex_wait(std::uint32_t* word,
                                                                                     std::uint32_t value) noexcept;
extern "C" __attribute__((visibility("default"))) void qen_kelvo_scheduled_futex_wake(std::uint32_t* word,
                                                                                     int count) noexcept;
#endif

// One sleep while the word holds `ticket`. EAGAIN (the word moved on) and
// EINTR (a signal) are returns like any other: the caller tests again.
void futex_sleep(detail::atomic<std::uint32_t>& word, std::uint32_t ticket) noexcept {
#if defined(QEN_KELVO_SCHEDULED_TESTS)
    qen_kelvo_scheduled_futex_wait(futex_of(word), ticket);
#else
    (void)syscall(SYS_futex, futex_of(word), FUTEX_WAIT_PRIVATE, ticket, nullptr, nullptr, 0);
#endif
}

void futex_wake(detail::atomic<std::uint32_t>& word, int count) noexcept {
#if defined(QEN_KELVO_SCHEDULED_TESTS)
    qen_kelvo_scheduled_futex_wake(futex_of(word), count);
#else
    (void)syscall(SYS_futex, futex_of(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#endif
}

// Takes a pending request under state_mutex: whether there was one.
bool take_request_locked(thread_data_base& self) QEN_KELVO_REQUIRES(self.state_mutex) {
    if (!self.interrupt_pending) return false;
    self.interrupt_pending = false;
    return true;
}

}  // namespace

void park_word::park(std::uint32_t ticket) {
    thread_data_base* const self = get_current_thread_data();
    if (self == nullptr || !self->interrupt_allowed) {
        futex_sleep(word_, ticket);
        return;
    }
    {
        lock_guard<mutex> guard(self->state_mutex);
        if (take_request_locked(*self)) throw thread_interrupted();
        self->park_word = &word_;
    }
    futex_sleep(word_, ticket);
    bool interrupted = false;
    {
        lock_guard<mutex> guard(self->state_mutex);
        self->park_word = nullptr;
        interrupted = take_request_locked(*self);
    }
    if (interrupted) throw thread_interrupted();
}

void park_word::wake(int count) noexcept {
    word_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(word_, count);
}

void park_word::wake_published(detail::atomic<std::uint32_t>& word) noexcept {
    word.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(word, INT_MAX);
}

}  // namespace detail
}  // namespace qen_kelvo
