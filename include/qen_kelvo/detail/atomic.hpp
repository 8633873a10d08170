// qen_kelvo/detail/atomic.hpp
//
// The atomics of the library's waiting protocols: the condition's count of
// waits and its destructor's bit, the interruption flag, the waiters' counts,
// the latch's, barrier's and semaphore's counts, the once regions' state, and
// the pool's parking words and the counts its wake-ups read without its lock.
//
// In every build of the library that is installed or shipped,
// detail::atomic<T> is std::atomic<T> itself (an alias): the code compiled is
// the same, instruction for instruction.
//
// In the test-only build made with QEN_KELVO_SCHEDULED_TESTS defined (the
// scheduled library of tests/sched, never installed), it is a class of the
// same size and layout whose every operation first calls
// qen_kelvo_scheduling_point(). A deterministic scheduler defines that
// function; it runs the threads of a test one at a time and chooses, at each
// such point, which thread goes on, so that every interleaving of these
// operations can be reached and replayed. The operation itself is then
// performed on the std::atomic inside, with the order asked for.
#ifndef QEN_KELVO_DETAIL_ATOMIC_HPP
#define QEN_KELVO_DETAIL_ATOMIC_HPP

#include <atomic>

#if defined(QEN_KELVO_SCHEDULED_TESTS)
// Defined by the test scheduler, called with the address of the atomic
// about to be used; may return only after other threads ran.
extern "C" __attribute__((visibility("default"))) void qen_kelvo_scheduling_point(const void* object) noexcept;
#endif

namespace qen_kelvo {
namespace detail {

#if !defined(QEN_KELVO_SCHEDULED_TESTS)

template <class T>
using atomic = std::atomic<T>;

#else

template <class T>
class atomic {
public:
    atomic() noexcept = default;
    constexpr atomic(T desired) noexcept : a_(desired) {}  // NOLINT: as std::atomic
    atomic(const atomic&) = delete;
    atomic& operator=(const atomic&) = delete;

    T load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.load(order);
    }
    void store(T desired, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        a_.store(desired, order);
    }
    T exchange(T desired, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.exchange(desired, order);
    }
    bool compare_exchange_weak(T& expected, T desired, std::memory_order success,
                               std::memory_order failure) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.compare_exchange_weak(expected, desired, success, failure);
    }
    bool compare_exchange_weak(T& expected, T desired,
                               std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.compare_exchange_weak(expected, desired, order);
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                                 std::memory_order failure) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.compare_exchange_strong(expected, desired, success, failure);
    }
    bool compare_exchange_strong(T& expected, T desired,
                                 std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.compare_exchange_strong(expected, desired, order);
    }
    T fetch_add(T arg, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.fetch_add(arg, order);
    }
    T fetch_sub(T arg, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.fetch_sub(arg, order);
    }
    T fetch_or(T arg, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.fetch_or(arg, order);
    }
    T fetch_and(T arg, std::memory_order order = std::memory_order_seq_cst) noexcept {
        qen_kelvo_scheduling_point(&a_);
        return a_.fetch_and(arg, order);
    }
    operator T() const noexcept { return load(); }  // NOLINT: as std::atomic
    T operator=(T desired) noexcept {
        store(desired);
        return desired;
    }

private:
    std::atomic<T> a_;
};

#endif

}  // namespace detail
}  // namespace qen_kelvo

#endif
