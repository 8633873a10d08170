// qen_kelvo/once.hpp
//
// Once regions: one initialisation that happens exactly once in the process,
// however many threads ask for it at the same time.
//
// `once_flag` has three states: 0 not run, 1 running (one thread holds the
// claim and runs the initialiser), 2 done (final). A zero-filled static flag
// is a flag in state 0 without any constructor having run.
//
// `call_once(flag, f, args...)` runs `f(args...)` (as std::invoke does) on
// exactly one thread while the others wait. If `f` throws, the region is
// rolled back, the exception reaches the caller, and the next caller runs
// `f` again. Once the region is done, call_once costs one acquire load.
//
// The three functions below drive a region. All flags of the process share
// one mutex and one condition: a commit or rollback on one flag wakes the
// waiters of every flag, which re-examine their own. Initialisers run with no
// lock held, so initialisers of different flags run in parallel and may
// enter other regions. An initialiser must not enter its own region again:
// that waits for ever, except in the checked mode (qen_kelvo/diagnostics.hpp),
// where it throws lock_error with resource_deadlock_would_occur.
//
// Memory ordering: every write of the state is made under the shared mutex;
// the lock-free read of the fast path is an acquire load that pairs with the
// commit's release store, so a caller that finds the region done sees
// everything the initialiser wrote.
#ifndef QEN_KELVO_ONCE_HPP
#define QEN_KELVO_ONCE_HPP

#include <qen_kelvo/config.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace qen_kelvo {

class once_flag;

namespace thread_detail {

// Claims the region (returns true; the caller then runs the initialiser and
// calls exactly one of commit_once_region or rollback_once_region), or
// reports that it is done (returns false). Blocks while another thread holds
// the claim. Throws nothing of its own; a thread cancelled while it waits
// leaves by unwinding, with the regions' mutex released.
QEN_KELVO_API bool enter_once_region(once_flag& flag);

// Marks a claimed region done and wakes every waiter. Never throws.
QEN_KELVO_API void commit_once_region(once_flag& flag) noexcept;

// Gives a claim back and wakes every waiter, so another may claim. Never throws.
QEN_KELVO_API void rollback_once_region(once_flag& flag) noexcept;

}  // namespace thread_detail

class once_flag {
public:
    constexpr once_flag() noexcept : state(0) {}
    once_flag(const once_flag&) = delete;
    once_flag& operator=(const once_flag&) = delete;

    // True once an initialiser has completed on this flag.
    bool done() const noexcept { return state.load(std::memory_order_acquire) == 2; }

private:
    detail::atomic<std::int32_t> state;

    friend bool thread_detail::enter_once_region(once_flag&);
    friend void thread_detail::commit_once_region(once_flag&) noexcept;
    friend void thread_detail::rollback_once_region(once_flag&) noexcept;
};

static_assert(sizeof(once_flag) == sizeof(std::int32_t), "once_flag is one 32-bit state");

template <class F, class... Args>
void call_once(once_flag& flag, F&& f, Args&&... args) {
    if (flag.done()) return;
    if (!thread_detail::enter_once_region(flag)) return;
    try {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    } catch (...) {
        thread_detail::rollback_once_region(flag);
        throw;
    }
    thread_detail::commit_once_region(flag);
}

}  // namespace qen_kelvo

#endif
