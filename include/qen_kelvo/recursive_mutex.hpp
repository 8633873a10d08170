// qen_kelvo/recursive_mutex.hpp
//
// `recursive_mutex` and `recursive_timed_mutex`: mutexes that the thread
// holding them may lock again. One POSIX mutex of the recursive kind each,
// statically initialised (construction cannot fail and never throws).
// States: free, or held by one thread with a depth of 1 or more; each
// lock() or successful try by the holder adds one, each unlock() takes one
// away, and the mutex is free again at depth 0. Only the holder may unlock:
// an unlock by another thread (or of a free mutex) is refused by the native
// mutex and thrown as lock_error EPERM.
//
// - lock() blocks until the mutex is free or held by the calling thread.
// - try_lock() never blocks; it is false when another thread holds the
//   mutex, and also when the native depth limit is reached (EAGAIN), as the
//   standard's recursive mutexes fail a try there.
// - recursive_timed_mutex::try_lock_until(tp) / try_lock_for(d) block at
//   most until `tp` / for `d` on the steady clock, with the clock rules of
//   timed_mutex.hpp; they succeed at once for the holder.
// - None of these is an interruption point.
// - Fairness: that of the native mutex (none promised).
//
// Failures: every native call is repeated while it returns EINTR; lock()
// past the depth limit and every other failure are thrown as lock_error
// carrying the native result, with the text
// "qen_kelvo::<class>::<operation> failed in <call>". The destructor ignores
// failures.
#ifndef QEN_KELVO_RECURSIVE_MUTEX_HPP
#define QEN_KELVO_RECURSIVE_MUTEX_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/native_mutex.hpp>
#include <qen_kelvo/timed_mutex.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

namespace qen_kelvo {
namespace detail {

inline constexpr native_mutex_texts recursive_mutex_texts = {
    true,
    "qen_kelvo::recursive_mutex::lock failed in pthread_mutex_lock",
    "qen_kelvo::recursive_mutex::unlock failed in pthread_mutex_unlock",
    "qen_kelvo::recursive_mutex::try_lock failed in pthread_mutex_trylock",
    nullptr,
    nullptr,
};

inline constexpr native_mutex_texts recursive_timed_mutex_texts = {
    true,
    "qen_kelvo::recursive_timed_mutex::lock failed in pthread_mutex_lock",
    "qen_kelvo::recursive_timed_mutex::unlock failed in pthread_mutex_unlock",
    "qen_kelvo::recursive_timed_mutex::try_lock failed in pthread_mutex_trylock",
    "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_clocklock",
    "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_timedlock",
};

}  // namespace detail

// lock() blocks until the mutex is free or held by the calling thread, then
// adds one to its depth; unlock() takes one away (lock_error EPERM when the
// calling thread does not hold the mutex); try_lock() is lock() without
// blocking, false when another thread holds the mutex or the depth limit is
// reached. All throw lock_error.
class QEN_KELVO_CAPABILITY("mutex") recursive_mutex
    : public detail::basic_native_mutex<detail::recursive_mutex_texts, detail::recursive_mutex_initializer> {};

// As recursive_mutex, with the timed tries of timed_mutex; they succeed at
// once for the holder and are false when the depth limit is reached.
class QEN_KELVO_CAPABILITY("mutex") recursive_timed_mutex
    : public detail::basic_timed_native_mutex<detail::recursive_timed_mutex_texts,
                                              detail::recursive_mutex_initializer> {};

}  // namespace qen_kelvo

#endif
