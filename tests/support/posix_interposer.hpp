// posix_interposer.hpp -- test-only interposer of the POSIX calls that the
// qen_kelvo libraries make.
//
// The shared object qk_posix_interposer defines, with C linkage, every
// function listed in `qk_test::function`. It comes first on the link line of
// each test program, so that every call of these functions in the process
// (from the test, from the inline code of the public headers and from the
// libraries) reaches it first. Each definition forwards to the next
// definition (the C library's) unless a script is armed for it; with no
// script armed, behaviour is exactly that of the C library.
//
// Typical use, inside a test:
//
//     qk_test::reset();
//     if (!qk_test::active(qk_test::function::pthread_mutex_lock)) GTEST_SKIP() << ...;
//     qk_test::script(qk_test::function::pthread_mutex_lock,
//                     {EINTR, EINTR, qk_test::real},
//                     qk_test::options().on(&some_mutex).from_this_thread());
//     ...                                    // the code under test
//     EXPECT_EQ(qk_test::calls(qk_test::function::pthread_mutex_lock, &some_mutex), 3u);
//
// Scripts. `script(fn, {results...}, options)` makes the next matching calls
// of fn take the given results in order, then calls pass through again. A
// result is:
//   * a number: returned without calling the real function (for the pthread
//     functions the error number they return, for sysconf the long value,
//     for nanosleep and clock_gettime their int result);
//   * `real`: the real function is called with the caller's arguments and
//     its result returned (so `{EINTR, EINTR, real}` fails twice and then
//     really locks a mutex);
//   * `fail(value, err)`: returns value and sets errno to err (for nanosleep,
//     clock_gettime and sysconf, which report errors through errno);
//   * `fake_time(ts)`: for clock_gettime, writes ts to the caller's timespec
//     and returns 0; for nanosleep, `fail(-1, EINTR).with_time(rem)` writes
//     rem to the caller's remaining-time argument when it is not null.
// Options choose which calls a script applies to:
//   * `on(object)`: only calls whose target is that object. The target of a
//     call is its first pointer argument (the pthread_mutex_t*, the
//     pthread_cond_t*, the pthread_t* of pthread_create, the attribute of
//     pthread_attr_getdetachstate, the key pointer of pthread_key_create,
//     the request of nanosleep, the pthread_rwlock_t*). `on_value(v)` names the target of the
//     calls whose first argument is a value: the pthread_t of pthread_join
//     and pthread_detach, the key of pthread_setspecific, the clock id of
//     clock_gettime, the name of sysconf. sched_yield has no target.
//   * `from_this_thread()`: only calls made by the thread that arms the script.
//   * `skip(n)`: the first n matching calls pass through untouched.
// Several scripts may be armed at once; a call takes its result from the
// earliest armed script that matches it. At most 64 scripts of at most 32
// results each are armed at a time; more aborts the program with a message.
//
// Counting. `calls(fn)` counts every call of fn since the last reset(),
// scripted or not, from every thread; `calls(fn, object)` and
// `calls_on_value(fn, v)` count only calls on one target (up to some
// thousands of distinct targets per reset(); `target_table_full()` tells
// when that was exceeded and targeted counts may be low).
//
// Recording. Between start_recording() and stop_recording() every call is
// appended to a log (up to 16384 records, further calls are not logged):
// function, target, calling thread and, for nanosleep, the requested
// duration. `recorded()` returns the log in call order.
//
// `reset()` disarms all scripts and clears counters and the log. Call it
// when no other thread is making calls of interest.
//
// Availability. `active()` tells whether interposition is in effect in this
// process; `active(fn)` probes one function by arming a script of its own
// and checking that a call made through the process's symbol reached it.
// Under the sanitizers some functions are intercepted by the sanitizer
// runtime, which may call the C library directly (ThreadSanitizer does so
// for the pthread_cond_* functions): tests that need the interposer for a
// function must skip (GTEST_SKIP) when active(fn) is false. Probes are made
// once per function and neither count nor log calls (the join and detach
// probes start and end one short-lived thread, whose calls are not counted
// either), nor use or disturb the scripts that tests armed.
//
// Everything here may be used from several threads at once. The interposer
// itself never takes a pthread mutex and allocates nothing on the path of an
// interposed call.
#ifndef QK_TEST_POSIX_INTERPOSER_HPP
#define QK_TEST_POSIX_INTERPOSER_HPP

#include "thread_sanitizer.hpp"

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <initializer_list>
#include <vector>

namespace qk_test {

// The interposed functions.
enum class function : unsigned {
    pthread_mutex_init,
    pthread_mutex_lock,
    pthread_mutex_unlock,
    pthread_mutex_destroy,
    pthread_cond_init,
    pthread_cond_wait,
    pthread_cond_timedwait,
    pthread_cond_broadcast,
    pthread_cond_destroy,
    pthread_create,
    pthread_join,
    pthread_detach,
    pthread_attr_getdetachstate,
    pthread_key_create,
    pthread_setspecific,
    clock_gettime,
    nanosleep,
    sched_yield,
    sysconf,
    pthread_setname_np,
    pthread_getname_np,
    // The tries and timed locks of the mutexes, and the read-write locks.
    pthread_mutex_trylock,
    pthread_mutex_timedlock,
    pthread_mutex_clocklock,
    pthread_rwlock_rdlock,
    pthread_rwlock_wrlock,
    pthread_rwlock_tryrdlock,
    pthread_rwlock_trywrlock,
    pthread_rwlock_timedrdlock,
    pthread_rwlock_timedwrlock,
    pthread_rwlock_clockrdlock,
    pthread_rwlock_clockwrlock,
    pthread_rwlock_unlock,
    pthread_rwlock_destroy,
    pthread_cond_clockwait,
    pthread_cond_signal,
};

inline constexpr std::size_t function_count = static_cast<std::size_t>(function::pthread_cond_signal) + 1;

// The name of a function, e.g. "pthread_mutex_lock".
const char* name(function fn) noexcept;

// One scripted result; see the header comment.
struct result {
    enum class kind : unsigned char { value, real };

    constexpr result() noexcept = default;  // returns 0
    constexpr result(long v) noexcept : how(kind::value), value(v) {}  // NOLINT: implicit by design
    constexpr result(kind k, long v, int err) noexcept : how(k), value(v), error(err) {}

    // Also writes `ts` (clock_gettime: the time read; nanosleep: the
    // remaining time, when the caller passed somewhere to put it).
    constexpr result with_time(timespec ts) const noexcept {
        result r = *this;
        r.has_time = true;
        r.time = ts;
        return r;
    }

    kind how = kind::value;
    long value = 0;
    int error = 0;  // non-zero: errno is set to it
    bool has_time = false;
    timespec time{};
};

// Calls the real function.
inline constexpr result real{result::kind::real, 0, 0};
// Returns `value` with errno set to `err`.
constexpr result fail(long value, int err) noexcept { return result(result::kind::value, value, err); }
// clock_gettime: reads `ts` and returns 0.
constexpr result fake_time(timespec ts) noexcept { return result(0).with_time(ts); }

// Which calls a script applies to.
class options {
public:
    // Only the address of `object` is used: it may point to storage that is
    // not initialised yet (a mutex about to be constructed there).
    template <class T>
    options& on(T* object) noexcept {
        return on_value(reinterpret_cast<std::uintptr_t>(object));
    }
    options& on_value(unsigned long value) noexcept;
    options& from_this_thread() noexcept;
    options& skip(unsigned n) noexcept;

    bool has_target = false;
    std::uintptr_t target = 0;
    bool this_thread_only = false;
    unsigned skipped = 0;
};

// Arms a script; see the header comment.
void script(function fn, std::initializer_list<result> results, const options& opts = options());

// Results of armed scripts for fn not yet taken (skips not included).
std::size_t unused(function fn) noexcept;

// Calls since the last reset().
std::size_t calls(function fn) noexcept;
std::size_t calls_on_value(function fn, unsigned long value) noexcept;
template <class T>
std::size_t calls(function fn, T* object) noexcept {  // only the address of `object` is used
    return calls_on_value(fn, reinterpret_cast<std::uintptr_t>(object));
}
bool target_table_full() noexcept;

// One logged call.
struct call_record {
    function fn;
    std::uintptr_t target;  // as for options::on / on_value; 0 for sched_yield
    pthread_t thread;
    timespec request;  // nanosleep: the requested duration; otherwise zero
};

void start_recording() noexcept;
void stop_recording() noexcept;
std::vector<call_record> recorded();

// Disarms every script, clears counters and the log, stops recording.
void reset() noexcept;

// Holding a wait. After hold_next_wait(&released) on a thread, that thread's
// next pthread_cond_wait (counted and logged as any call) does not wait on
// its condition: it unlocks the mutex it was given, polls `released` until
// another thread sets it, takes the mutex again and returns 0. No
// notification of the condition ends it, so a library wait in it stays in
// progress (and counted by its condition) for as long as the test needs.
// reset() leaves a held wait alone. Returns false, arming nothing, when
// pthread_cond_wait is not interposed in this process.
bool hold_next_wait(const std::atomic<bool>* released) noexcept;

// Whether interposition is in effect in this process / for one function.
bool active() noexcept;
bool active(function fn) noexcept;

// True when the program was built with ThreadSanitizer. Its interceptors
// model every mutex: a scripted lock or unlock result that does not match
// what really happened to the mutex makes it report errors, so tests that
// script such results skip under it.
constexpr bool thread_sanitizer() noexcept { return QK_TEST_TSAN != 0; }

}  // namespace qk_test

#endif
