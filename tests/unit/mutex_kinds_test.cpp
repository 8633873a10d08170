// timed_mutex, recursive_mutex and recursive_timed_mutex: every native
// result that matters (forced through the interposer), timed tries that
// never end early and never overflow on any clock, recursion depth, the
// standard lock algorithms, unique_lock's timed forms, and that no lock is
// an interruption point.
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/recursive_mutex.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/timed_mutex.hpp>

#include "locking_test_support.hpp"
#include "posix_interposer.hpp"
#include "test_time.hpp"
#include "thread_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using namespace std::chrono_literals;
using qk_test::function;
using qk_unit::expect_library_error;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// A wait until one of this clock's time points must last twice as long on
// the steady clock, which only a wait that re-reads this clock gets right.
using qk_time::half_speed_clock;

// Whether some thread holds the native mutex, asked from a thread that does
// not hold it (the holder of a recursive mutex could take it again).
bool is_locked(pthread_mutex_t* m) {
    // std::launch::async forces a separate thread. The default policy may run the lambda inside
    // get() on the caller, where a recursive mutex the caller holds would look free.
    auto asked = std::async(std::launch::async, [m] { return qk_unit::is_locked(m); });
    qk_unit::ready_or_die(asked, "a look at a mutex from another thread");
    return asked.get();
}
bool is_locked(qk::mutex& m) { return is_locked(qk_unit::native(m)); }

class MutexKindsTest : public ::testing::Test {
protected:
    // Scripts and call counts live outside the fixture, so they are cleared on both sides of a
    // test. Tests that expect an exact count of 0 or 1 rely on starting from zero here.
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// Holds a mutex on another thread until released.
template <class Mutex>
class holder {
public:
    // Returns only once the new thread has the lock, because the body waits for held_. Code after
    // the constructor can therefore count on the mutex being taken. Locking and unlocking happen
    // on the same thread, as a mutex with an owner requires.
    explicit holder(Mutex& m) : thread_([this, &m] {
        m.lock();
        held_.set_value();
        release_.get_future().wait();
        m.unlock();
    }) {
        auto held = held_.get_future();
        qk_unit::ready_or_die(held, "the holder's lock");
    }
    // May be called more than once: a test can release early and the destructor comes here again.
    // Without the flag the second set_value() would throw std::future_error and the second join()
    // would find no joinable thread.
    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
            thread_.join();
        }
    }
    // Waits until the mutex is unlocked and the thread has ended. Declare the holder after its
    // mutex, so that it is destroyed first and the thread does not touch a dead object.
    ~holder() { release(); }

private:
    std::promise<void> held_;
    std::promise<void> release_;
    bool released_ = false;
    // Must stay the last member. The thread starts running during its own initialization and uses
    // both promises, which have to be constructed by then.
    std::thread thread_;
};

// ---- Native results ---------------------------------------------------------------------

struct kinds {
    // One mutex of each kind, so that a row of a table can name any of them through a plain
    // function of kinds&.
    qk::mutex plain;
    qk::timed_mutex timed;
    qk::recursive_mutex recursive;
    qk::recursive_timed_mutex recursive_timed;
};

// One scripted scenario: the results are queued for fn on the mutex that target picks, op is run,
// and then its outcome, the number of native calls and the state of the mutex are compared with
// the row.
struct native_row {
    const char* what;
    function fn;
    std::vector<int> results;  // scripted in order; 0 stands for the real call
    // Ties the script and the call count to a single native mutex, so that other mutexes locked in
    // the process do not use up results or add to the count.
    std::function<pthread_mutex_t*(kinds&)> target;
    std::function<bool(kinds&)> op;
    // The value 1 is taken by "locked", so a row cannot expect an error whose number is 1, which
    // is EPERM on Linux.
    int outcome;  // 1 taken, 0 refused, otherwise the lock_error's number
    // Read only when an error is expected; rows with outcome 0 or 1 leave it null.
    const char* text;
    // Equals the number of scripted results in each row: EINTR followed by a final result makes 2,
    // a final result alone makes 1.
    std::size_t calls;
    // Set on the rows that script pthread_mutex_clocklock, which mean something only where the
    // library waits for steady deadlines with that function.
    bool needs_clock_locks;
};

pthread_mutex_t* timed_of(kinds& k) { return k.timed.native_handle(); }
pthread_mutex_t* recursive_of(kinds& k) { return k.recursive.native_handle(); }
pthread_mutex_t* recursive_timed_of(kinds& k) { return k.recursive_timed.native_handle(); }

TEST_F(MutexKindsTest, NativeResultsOfLocksAndTries) {
    // lock() returns nothing, so the comma operator supplies true. Plain locks then fit the same
    // signature as the tries, and a return without an exception counts as taken.
    const auto lock_t = [](kinds& k) { return k.timed.lock(), true; };
    const auto try_t = [](kinds& k) { return k.timed.try_lock(); };
    // Ten seconds is not a time the test waits: the result is scripted or the mutex is free. It
    // only keeps the deadline from passing between an EINTR and the retry.
    const auto for_t = [](kinds& k) { return k.timed.try_lock_for(10s); };
    const auto until_sys_t = [](kinds& k) { return k.timed.try_lock_until(system_clock::now() + 10s); };
    const auto lock_r = [](kinds& k) { return k.recursive.lock(), true; };
    const auto try_r = [](kinds& k) { return k.recursive.try_lock(); };
    const auto lock_rt = [](kinds& k) { return k.recursive_timed.lock(), true; };
    const auto try_rt = [](kinds& k) { return k.recursive_timed.try_lock(); };
    const auto for_rt = [](kinds& k) { return k.recursive_timed.try_lock_for(10s); };
    const auto until_sys_rt = [](kinds& k) {
        return k.recursive_timed.try_lock_until(system_clock::now() + 10s);
    };
    // The same number can mean different things by kind and by operation. EAGAIN from a try on a
    // recursive mutex is the depth limit and becomes a plain false, while on timed_mutex it is an
    // error and is thrown. A recursive lock() has no way to return a refusal, so there EAGAIN is
    // thrown too. EBUSY and ETIMEDOUT are refusals, and EINTR leads to another call.
    const native_row rows[] = {
        {"timed lock", function::pthread_mutex_lock, {EINTR, 0}, timed_of, lock_t, 1, nullptr, 2, false},
        {"timed lock", function::pthread_mutex_lock, {EAGAIN}, timed_of, lock_t, EAGAIN,
         "qen_kelvo::timed_mutex::lock failed in pthread_mutex_lock", 1, false},
        {"timed try", function::pthread_mutex_trylock, {EINTR, EBUSY}, timed_of, try_t, 0, nullptr, 2, false},
        {"timed try", function::pthread_mutex_trylock, {EAGAIN}, timed_of, try_t, EAGAIN,
         "qen_kelvo::timed_mutex::try_lock failed in pthread_mutex_trylock", 1, false},
        {"timed steady", function::pthread_mutex_clocklock, {EINTR, 0}, timed_of, for_t, 1, nullptr, 2, true},
        {"timed steady", function::pthread_mutex_clocklock, {ETIMEDOUT}, timed_of, for_t, 0, nullptr, 1, true},
        {"timed steady", function::pthread_mutex_clocklock, {EINVAL}, timed_of, for_t, EINVAL,
         "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_clocklock", 1, true},
        {"timed system", function::pthread_mutex_timedlock, {EINTR, 0}, timed_of, until_sys_t, 1, nullptr, 2,
         false},
        {"timed system", function::pthread_mutex_timedlock, {ETIMEDOUT}, timed_of, until_sys_t, 0, nullptr, 1,
         false},
        {"timed system", function::pthread_mutex_timedlock, {EINVAL}, timed_of, until_sys_t, EINVAL,
         "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_timedlock", 1, false},
        {"timed system", function::pthread_mutex_timedlock, {EAGAIN}, timed_of, until_sys_t, EAGAIN,
         "qen_kelvo::timed_mutex::try_lock_until failed in pthread_mutex_timedlock", 1, false},
        {"recursive lock", function::pthread_mutex_lock, {EINTR, 0}, recursive_of, lock_r, 1, nullptr, 2, false},
        {"recursive lock at the depth limit", function::pthread_mutex_lock, {EAGAIN}, recursive_of, lock_r,
         EAGAIN, "qen_kelvo::recursive_mutex::lock failed in pthread_mutex_lock", 1, false},
        {"recursive try", function::pthread_mutex_trylock, {EBUSY}, recursive_of, try_r, 0, nullptr, 1, false},
        {"recursive try at the depth limit", function::pthread_mutex_trylock, {EINTR, EAGAIN}, recursive_of,
         try_r, 0, nullptr, 2, false},
        {"recursive try", function::pthread_mutex_trylock, {EINVAL}, recursive_of, try_r, EINVAL,
         "qen_kelvo::recursive_mutex::try_lock failed in pthread_mutex_trylock", 1, false},
        {"recursive timed lock", function::pthread_mutex_lock, {ENOTRECOVERABLE}, recursive_timed_of, lock_rt,
         ENOTRECOVERABLE, "qen_kelvo::recursive_timed_mutex::lock failed in pthread_mutex_lock", 1, false},
        {"recursive timed try", function::pthread_mutex_trylock, {EAGAIN}, recursive_timed_of, try_rt, 0,
         nullptr, 1, false},
        {"recursive timed try", function::pthread_mutex_trylock, {EINVAL}, recursive_timed_of, try_rt, EINVAL,
         "qen_kelvo::recursive_timed_mutex::try_lock failed in pthread_mutex_trylock", 1, false},
        {"recursive timed steady at the depth limit", function::pthread_mutex_clocklock, {EAGAIN},
         recursive_timed_of, for_rt, 0, nullptr, 1, true},
        {"recursive timed steady", function::pthread_mutex_clocklock, {EINVAL}, recursive_timed_of, for_rt,
         EINVAL, "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_clocklock", 1, true},
        {"recursive timed system", function::pthread_mutex_timedlock, {EINTR, ETIMEDOUT}, recursive_timed_of,
         until_sys_rt, 0, nullptr, 2, false},
        {"recursive timed system", function::pthread_mutex_timedlock, {EINVAL}, recursive_timed_of,
         until_sys_rt, EINVAL,
         "qen_kelvo::recursive_timed_mutex::try_lock_until failed in pthread_mutex_timedlock", 1, false},
    };
    for (const native_row& row : rows) {
        // Names the row by its last scripted result, the one that decides the outcome; an EINTR
        // before it is only a step on the way.
        SCOPED_TRACE(std::string(row.what) + " with " + qk_test::name(row.fn) + " " +
                     std::to_string(row.results.back()));
        // Without clock locks the scripted function would not be the one that serves the steady
        // deadline, and the results queued for it would prove nothing.
        if (row.needs_clock_locks && !QEN_KELVO_DETAIL_CLOCK_LOCKS) continue;
        if (!qk_test::active(row.fn)) continue;  // intercepted by a sanitizer runtime
        // Comes before the new mutexes are made. They may get the same addresses as those of the
        // previous row, and counts kept per address would then add up across rows.
        qk_test::reset();
        kinds k;
        pthread_mutex_t* const target = row.target(k);
        for (int r : row.results) {
            // Each call queues one more result, so {EINTR, 0} gives a fake EINTR and then the real
            // function. A 0 has to be the real call: a faked success would report a lock that the
            // native mutex does not hold, and the check of its state below would fail.
            qk_test::script(row.fn, {r == 0 ? qk_test::real : qk_test::result(r)}, qk_test::options().on(target));
        }
        if (row.outcome == 1) {
            EXPECT_TRUE(row.op(k));
        } else if (row.outcome == 0) {
            EXPECT_FALSE(row.op(k));
        } else {
            // The return value is dropped because op must leave by an exception that carries this
            // number and text.
            expect_library_error<qk::lock_error>([&] { row.op(k); }, row.outcome, row.text);
        }
        EXPECT_EQ(qk_test::calls(row.fn, target), row.calls) << "EINTR is retried, nothing else";
        // A leftover result would mean that the library stopped calling before it reached the
        // result the row is about.
        EXPECT_EQ(qk_test::unused(row.fn), 0u);
        // Asked of the native mutex itself, so a wrapper that returns true without the lock, or
        // throws while keeping it, is caught.
        EXPECT_EQ(is_locked(target), row.outcome == 1);
        // Goes straight to the native function, which works for each kind without another
        // callback. The mutex must be free before k is destroyed, since destroying a locked mutex
        // is undefined.
        if (row.outcome == 1) pthread_mutex_unlock(target);
    }
}

TEST_F(MutexKindsTest, UnlockFailuresAreThrownAndLeaveTheMutexHeld) {
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    // Shared by all rows; each row ends with a successful unlock and so leaves its mutex free.
    kinds k;
    struct row {
        pthread_mutex_t* native;
        std::function<void()> lock, unlock;
        const char* text;
    };
    const row rows[] = {
        {k.timed.native_handle(), [&] { k.timed.lock(); }, [&] { k.timed.unlock(); },
         "qen_kelvo::timed_mutex::unlock failed in pthread_mutex_unlock"},
        {k.recursive.native_handle(), [&] { k.recursive.lock(); }, [&] { k.recursive.unlock(); },
         "qen_kelvo::recursive_mutex::unlock failed in pthread_mutex_unlock"},
        {k.recursive_timed.native_handle(), [&] { k.recursive_timed.lock(); }, [&] { k.recursive_timed.unlock(); },
         "qen_kelvo::recursive_timed_mutex::unlock failed in pthread_mutex_unlock"},
    };
    for (const row& r : rows) {
        qk_test::reset();
        r.lock();
        // EINTR must be retried and EAGAIN must end the attempt, which makes two calls. Both
        // results are faked, so the real unlock does not run and the mutex is still held
        // afterwards.
        qk_test::script(function::pthread_mutex_unlock, {EINTR, EAGAIN}, qk_test::options().on(r.native));
        expect_library_error<qk::lock_error>(r.unlock, EAGAIN, r.text);
        EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, r.native), 2u);
        EXPECT_TRUE(is_locked(r.native));
        // The script is used up by now, so this call reaches the real function and frees the
        // mutex.
        r.unlock();
    }
}

// ---- Timed tries on every clock -----------------------------------------------------------

// Runs the checks of a timed mutex held by another thread.
template <class Mutex>
void check_timed_tries_on_a_held_mutex() {
    Mutex m;
    // The mutex is held by a different thread so that the recursive kind refuses as well; it would
    // let its own holder in again.
    holder<Mutex> h(m);
    constexpr auto wait = 60ms;

    // Each form waits at least its time on its own clock, and then fails.
    auto s0 = steady_clock::now();
    // Only a lower bound on the elapsed time is checked. A slow machine makes a wait longer, not
    // shorter, so load alone does not fail the test.
    EXPECT_FALSE(m.try_lock_for(wait));
    EXPECT_GE(steady_clock::now() - s0, wait) << "try_lock_for ended early";

    // The deadline is kept in a variable so that the check below compares the clock with the very
    // time point that was passed in.
    const auto sys_deadline = system_clock::now() + wait;
    EXPECT_FALSE(m.try_lock_until(sys_deadline));
    EXPECT_GE(system_clock::now(), sys_deadline) << "system-clock try ended early";

    const auto half_deadline = half_speed_clock::now() + wait;
    s0 = steady_clock::now();
    EXPECT_FALSE(m.try_lock_until(half_deadline));
    EXPECT_GE(half_speed_clock::now(), half_deadline) << "a try on another clock ended early";
    // The 60 ms on the half-speed clock take 120 ms of steady time. A wait that took the 60 ms for
    // steady time and did not look at the clock again would end after half of that.
    EXPECT_GE(steady_clock::now() - s0, 2 * wait);

    // Passed deadlines and the lowest time points fail without blocking.
    EXPECT_FALSE(m.try_lock_for(0s));
    EXPECT_FALSE(m.try_lock_for(-1h));
    // The lowest count of hours does not fit in 64-bit nanoseconds. A plain conversion would
    // overflow and could turn a long-passed deadline into one far ahead.
    EXPECT_FALSE(m.try_lock_for(std::chrono::hours::min()));
    // Subtracting the current time from the lowest time point would overflow as well, so these
    // calls check that a remaining time is not computed that way unguarded.
    EXPECT_FALSE(m.try_lock_until(steady_clock::time_point::min()));
    EXPECT_FALSE(m.try_lock_until(system_clock::time_point::min()));
    EXPECT_FALSE(m.try_lock_until(half_speed_clock::time_point::min()));

    // The highest ones mean "for ever": still waiting a while later, and
    // taken once the holder lets go.
    auto forever = std::async(std::launch::async, [&] {
        const bool a = m.try_lock_for(std::chrono::hours::max());
        // The unlock has to be here, on the thread that took the lock, not in the test body.
        if (a) m.unlock();
        return a;
    });
    // A timeout is the wanted answer: the try is still blocked after 100 ms. A deadline that
    // wrapped round into the past would have made it return false at once.
    EXPECT_EQ(forever.wait_for(100ms), std::future_status::timeout) << "hours::max() overflowed";
    // Must come before the future is waited for, because the try can only end when the mutex
    // becomes free.
    h.release();
    qk_unit::ready_or_die(forever, "a try for ever after the release");
    EXPECT_TRUE(forever.get());
}

// A free mutex is taken by every form, whatever the deadline.
template <class Mutex>
void check_timed_tries_on_a_free_mutex() {
    Mutex m;
    // A passed deadline limits the waiting, not the attempt, so even the lowest values must take a
    // free mutex. The 1e300 seconds lie outside the range of any integer tick count, and casting
    // such a floating-point value to an integer is undefined, so it has to be clamped first.
    const std::function<bool()> tries[] = {
        [&] { return m.try_lock_for(0s); },
        [&] { return m.try_lock_for(std::chrono::hours::min()); },
        [&] { return m.try_lock_for(std::chrono::hours::max()); },
        [&] { return m.try_lock_for(std::chrono::duration<double>(1e300)); },
        [&] { return m.try_lock_until(steady_clock::time_point::max()); },
        [&] { return m.try_lock_until(steady_clock::time_point::min()); },
        [&] { return m.try_lock_until(system_clock::time_point::max()); },
        [&] { return m.try_lock_until(system_clock::time_point::min()); },
        [&] { return m.try_lock_until(half_speed_clock::time_point::max()); },
        [&] { return m.try_lock_until(half_speed_clock::time_point::min()); },
    };
    int i = 0;
    for (const auto& attempt : tries) {
        EXPECT_TRUE(attempt()) << "form " << i;
        // Shows that true was backed by a real native lock; the unlock after it gives the next
        // form a free mutex again.
        EXPECT_TRUE(is_locked(m.native_handle()));
        m.unlock();
        ++i;
    }
}

TEST_F(MutexKindsTest, TimedTriesNeverEndEarlyNorOverflowOnAnyClock) {
    check_timed_tries_on_a_held_mutex<qk::timed_mutex>();
    check_timed_tries_on_a_held_mutex<qk::recursive_timed_mutex>();
    check_timed_tries_on_a_free_mutex<qk::timed_mutex>();
    check_timed_tries_on_a_free_mutex<qk::recursive_timed_mutex>();
}

TEST_F(MutexKindsTest, SteadyDeadlinesUseTheMonotonicClockLockAndSystemOnesTheTimedLock) {
    if (!QEN_KELVO_DETAIL_CLOCK_LOCKS) GTEST_SKIP() << "this build waits steady deadlines in slices";
    QK_REQUIRE_INTERPOSED(pthread_mutex_clocklock);
    QK_REQUIRE_INTERPOSED(pthread_mutex_timedlock);
    qk::timed_mutex m;
    pthread_mutex_t* const n = m.native_handle();
    // The mutex is free, so nothing is waited for; the call matters only for which native function
    // it reaches.
    ASSERT_TRUE(m.try_lock_for(1s));
    m.unlock();
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_clocklock, n), 1u);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_timedlock, n), 0u);
    ASSERT_TRUE(m.try_lock_until(system_clock::now() + 1s));
    m.unlock();
    // Still 1 from the steady try above: the system-clock try must add to the other counter only.
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_clocklock, n), 1u);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_timedlock, n), 1u);
}

// ---- Recursion ------------------------------------------------------------------------------

template <class Mutex>
void check_recursion(const char* unlock_text) {
    Mutex m;
    // Asks from another thread, since the holder's own try would just go one level deeper. A lock
    // that is obtained is given back there, so asking does not change the state.
    const auto taken_elsewhere = [&] {
        auto other = std::async(std::launch::async, [&] {
            const bool t = m.try_lock();
            if (t) m.unlock();
            return t;
        });
        qk_unit::ready_or_die(other, "a try on another thread");
        return other.get();
    };
    constexpr int depth = 50;
    for (int i = 0; i < depth; ++i) {
        // Even levels use lock() and odd ones try_lock(), so both must add to the same depth: 25
        // of each make 50.
        if (i % 2 == 0) {
            m.lock();
        } else {
            ASSERT_TRUE(m.try_lock()) << "the holder's own try succeeds at depth " << i;
        }
    }
    // Takes back 49 of the 50 levels. An unlock that released everything at once, or a try that
    // did not count, would show up in the next check or in these calls.
    for (int i = 0; i < depth - 1; ++i) m.unlock();
    EXPECT_FALSE(taken_elsewhere()) << "still held at depth 1";
    // Another thread cannot release it. (ThreadSanitizer reports such an
    // unlock itself, before the native mutex refuses it.)
    if (!qk_test::thread_sanitizer()) {
        // The refused unlock must leave the depth at 1, because the holder's own unlock below
        // still has to succeed.
        auto foreign = std::async(std::launch::async, [&] {
            expect_library_error<qk::lock_error>([&] { m.unlock(); }, EPERM, unlock_text);
        });
        qk_unit::ready_or_die(foreign, "an unlock on another thread");
    }
    m.unlock();
    EXPECT_TRUE(taken_elsewhere()) << "free at depth 0";
    if (!qk_test::thread_sanitizer()) {
        // With the depth at 0 there is no owner at all, and the former holder is refused with the
        // same EPERM as a foreign thread.
        expect_library_error<qk::lock_error>([&] { m.unlock(); }, EPERM, unlock_text);
    }
}

TEST_F(MutexKindsTest, RecursiveMutexesCountTheirDepthAndRefuseForeignUnlocks) {
    check_recursion<qk::recursive_mutex>("qen_kelvo::recursive_mutex::unlock failed in pthread_mutex_unlock");
    check_recursion<qk::recursive_timed_mutex>(
        "qen_kelvo::recursive_timed_mutex::unlock failed in pthread_mutex_unlock");
    // The holder's timed tries succeed at once, even with a passed deadline.
    qk::recursive_timed_mutex m;
    m.lock();
    EXPECT_TRUE(m.try_lock_for(-1s));
    EXPECT_TRUE(m.try_lock_until(system_clock::time_point::min()));
    // The deadline is the present moment, so it has been reached by the time the try looks at it.
    EXPECT_TRUE(m.try_lock_until(half_speed_clock::now()));
    // One lock and three successful tries make a depth of 4, so four unlocks are needed before the
    // mutex is free.
    for (int i = 0; i < 4; ++i) m.unlock();
    EXPECT_FALSE(is_locked(m.native_handle()));
}

// ---- unique_lock's timed forms and the standard algorithms ------------------------------

TEST_F(MutexKindsTest, UniqueLockTimedFormsAndTheirRefusals) {
    qk::timed_mutex m;
    {
        qk::unique_lock<qk::timed_mutex> by_duration(m, 1s);
        EXPECT_TRUE(by_duration.owns_lock());
        // Both constructors must run out of time, one on each clock, while by_duration keeps the
        // mutex. They return normally without owning it; a timeout is not an exception.
        auto other = std::async(std::launch::async, [&] {
            qk::unique_lock<qk::timed_mutex> by_time(m, steady_clock::now() + 20ms);
            qk::unique_lock<qk::timed_mutex> by_system_time(m, system_clock::now() + 20ms);
            return by_time.owns_lock() || by_system_time.owns_lock();
        });
        qk_unit::ready_or_die(other, "timed constructors on another thread");
        EXPECT_FALSE(other.get());
        // The refusal comes from the lock's own state, as the text shows by naming no native
        // function. Without that check the thread would spend the second waiting for a mutex it
        // holds itself.
        expect_library_error<qk::lock_error>([&] { by_duration.try_lock_for(1s); }, EDEADLK,
                                             "kelvo unique_lock owns already the mutex");
        expect_library_error<qk::lock_error>([&] { by_duration.try_lock_until(half_speed_clock::now()); },
                                             EDEADLK, "kelvo unique_lock owns already the mutex");
        // A refused call must not lose the ownership, or the destructor would leave the mutex
        // locked.
        EXPECT_TRUE(by_duration.owns_lock());
        by_duration.unlock();
        EXPECT_TRUE(by_duration.try_lock_until(half_speed_clock::now() + 1s));
        by_duration.unlock();
        // Takes the mutex a last time so that the lock owns it at the end of the block; the check
        // after the block then proves that the destructor released it.
        EXPECT_TRUE(by_duration.try_lock_for(0s));
    }
    EXPECT_FALSE(is_locked(m.native_handle()));
    // A default-constructed lock refers to no mutex, which is reported as EPERM, unlike the
    // EDEADLK of a lock that already owns one.
    qk::unique_lock<qk::timed_mutex> empty;
    expect_library_error<qk::lock_error>([&] { empty.try_lock_for(1s); }, EPERM, "kelvo unique_lock has no mutex");
    expect_library_error<qk::lock_error>([&] { empty.try_lock_until(system_clock::now()); }, EPERM,
                                         "kelvo unique_lock has no mutex");
    // The standard's own unique_lock uses the same members.
    std::unique_lock<qk::timed_mutex> standard(m, 1s);
    EXPECT_TRUE(standard.owns_lock());
}

TEST_F(MutexKindsTest, StandardLockAlgorithmsWorkOnEveryKind) {
    kinds k;
    qk::shared_mutex shared;
    {
        // With several mutexes scoped_lock goes through std::lock, which uses lock(), try_lock()
        // and unlock() to avoid deadlock. Each kind therefore has to offer all three with the
        // standard meaning.
        std::scoped_lock all(k.plain, k.timed, k.recursive, k.recursive_timed, shared);
        EXPECT_TRUE(is_locked(k.plain));
        EXPECT_TRUE(is_locked(k.timed.native_handle()));
        // shared is held exclusively here, so even a shared try must fail.
        EXPECT_FALSE(shared.try_lock_shared());
    }
    EXPECT_FALSE(is_locked(k.timed.native_handle()));
    EXPECT_TRUE(shared.try_lock_shared());
    shared.unlock_shared();

    // std::lock leaves all three held and hands over no owner object, so each is unlocked by hand,
    // in any order.
    std::lock(k.recursive_timed, k.timed, k.plain);
    k.recursive_timed.unlock();
    k.timed.unlock();
    k.plain.unlock();

    holder<qk::timed_mutex> h(k.timed);
    // std::try_lock returns the position, counted from 0, of the first mutex it could not take:
    // plain is 0, recursive is 1 and the held timed is 2. Success would be -1.
    EXPECT_EQ(std::try_lock(k.plain, k.recursive, k.timed), 2) << "the held one is named";
    EXPECT_FALSE(is_locked(k.plain)) << "and the others are given back";
    EXPECT_FALSE(is_locked(k.recursive.native_handle()));
}

// ---- The standard's tags and swap ---------------------------------------------------------

// Whether another thread can take `m` exclusively: false while this
// thread holds it, exclusively or shared.
template <class Lock, class Mutex>
bool free_for_others(Mutex& m) {
    auto asked = std::async(std::launch::async, [&m] {
        if (!m.try_lock()) return false;
        // Gives the lock back on the thread that took it, so the question leaves the mutex as it
        // was.
        m.unlock();
        return true;
    });
    qk_unit::ready_or_die(asked, "a try from another thread");
    return asked.get();
}

template <class Lock>
class LockTagsTest : public ::testing::Test {};

template <class Mutex, template <class> class Lock>
struct lock_case {
    using mutex_type = Mutex;
    using lock_type = Lock<Mutex>;
};
using lock_cases = ::testing::Types<lock_case<qk::mutex, qk::unique_lock>, lock_case<qk::timed_mutex, qk::unique_lock>,
                                    lock_case<qk::recursive_timed_mutex, qk::unique_lock>,
                                    lock_case<qk::shared_mutex, qk::unique_lock>,
                                    lock_case<qk::shared_mutex, qk::shared_lock>,
                                    lock_case<qk::shared_timed_mutex, qk::shared_lock>>;
// Each pair becomes a test suite of its own. shared_mutex appears with both lock types because the
// exclusive and the shared hold go through different members.
TYPED_TEST_SUITE(LockTagsTest, lock_cases, ::testing::internal::DefaultNameGenerator);

// std::defer_lock, std::try_to_lock and std::adopt_lock choose the same
// constructors as the library's own tags; the non-member swap exchanges two
// locks without a move (it is noexcept, which std::swap of these locks is
// not).
TYPED_TEST(LockTagsTest, StandardTagsAndSwap) {
    using M = typename TypeParam::mutex_type;
    using L = typename TypeParam::lock_type;
    M m;
    {
        // Remembers the mutex without touching it, which is why a second lock on the same mutex
        // can be made below.
        L deferred(m, std::defer_lock);
        EXPECT_FALSE(deferred.owns_lock());
        EXPECT_EQ(deferred.mutex(), &m);
        EXPECT_TRUE(free_for_others<L>(m));

        L tried(m, std::try_to_lock);
        EXPECT_TRUE(tried.owns_lock());
        EXPECT_FALSE(free_for_others<L>(m));

        using qk::swap;
        // The unqualified call with a using-declaration is how generic code swaps. The assertion
        // fails at compile time if a swap that may throw is chosen.
        static_assert(noexcept(swap(deferred, tried)), "the library's swap is found and is noexcept");
        // Both locks refer to m, so the pointers look the same before and after; only the
        // ownership flags show the exchange. The mutex itself stays held throughout.
        swap(deferred, tried);
        EXPECT_TRUE(deferred.owns_lock());
        EXPECT_FALSE(tried.owns_lock());
        EXPECT_EQ(tried.mutex(), &m);
        // Swaps back through the qualified name, so tried is the owner again. At the end of the
        // block both locks are destroyed and only the owner may unlock.
        qk::swap(deferred, tried);
        EXPECT_TRUE(tried.owns_lock());
        EXPECT_FALSE(deferred.owns_lock());
    }
    EXPECT_TRUE(free_for_others<L>(m)) << "the owning lock released its hold";
    {
        // The holder locks exclusively, so a shared_lock is refused just as a unique_lock is.
        holder<M> h(m);
        L refused(m, std::try_to_lock);
        EXPECT_FALSE(refused.owns_lock());
    }
    // adopt_lock takes over a hold that must already exist in the matching mode: shared for
    // shared_lock, exclusive for the others. The destructor releases in that mode.
    if constexpr (std::is_same<L, qk::shared_lock<M>>::value) {
        m.lock_shared();
    } else {
        m.lock();
    }
    {
        L adopted(m, std::adopt_lock);
        EXPECT_TRUE(adopted.owns_lock());
        EXPECT_FALSE(free_for_others<L>(m));
    }
    EXPECT_TRUE(free_for_others<L>(m)) << "the adopted hold was released";
}

TEST(LockGuardTags, AdoptsWithTheStandardTag) {
    qk::mutex m;
    // Locked by hand first: the adopting guard does not lock, it only unlocks at its end. A guard
    // that ignored the tag would try to lock the mutex a second time on the same thread.
    m.lock();
    { qk::lock_guard<qk::mutex> adopted(m, std::adopt_lock); }
    EXPECT_FALSE(is_locked(m)) << "the adopted mutex was unlocked";
    {
        qk::lock_guard<qk::mutex> locked(m);
        EXPECT_TRUE(is_locked(m));
    }
    EXPECT_FALSE(is_locked(m));
}

// ---- No lock is an interruption point ----------------------------------------------------

TEST_F(MutexKindsTest, LocksAreNoInterruptionPoints) {
    // Shared by all rows. Each row's holder and locker give their locks back before the next row
    // begins.
    kinds k;
    qk::shared_timed_mutex shared;
    struct row {
        const char* what;
        // The hold must conflict with the blocking call of its row: a shared hold blocks
        // shared.lock(), and an exclusive one blocks a shared try. The timed rows allow an hour,
        // far longer than the test runs, so they do not end by timing out.
        std::function<void()> hold, release;  // on the holding thread
        std::function<bool()> blocking;       // on the interrupted thread; true when it took the lock
        // Runs on the thread that took the lock and releases it in the mode in which it was taken.
        std::function<void()> undo;
    };
    const row rows[] = {
        {"mutex::lock", [&] { k.plain.lock(); }, [&] { k.plain.unlock(); },
         [&] { return k.plain.lock(), true; }, [&] { k.plain.unlock(); }},
        {"timed_mutex::lock", [&] { k.timed.lock(); }, [&] { k.timed.unlock(); },
         [&] { return k.timed.lock(), true; }, [&] { k.timed.unlock(); }},
        {"timed_mutex::try_lock_for", [&] { k.timed.lock(); }, [&] { k.timed.unlock(); },
         [&] { return k.timed.try_lock_for(std::chrono::hours(1)); }, [&] { k.timed.unlock(); }},
        {"recursive_timed_mutex::try_lock_until", [&] { k.recursive_timed.lock(); },
         [&] { k.recursive_timed.unlock(); },
         [&] { return k.recursive_timed.try_lock_until(half_speed_clock::now() + std::chrono::hours(1)); },
         [&] { k.recursive_timed.unlock(); }},
        {"recursive_mutex::lock", [&] { k.recursive.lock(); }, [&] { k.recursive.unlock(); },
         [&] { return k.recursive.lock(), true; }, [&] { k.recursive.unlock(); }},
        {"shared_timed_mutex::lock", [&] { shared.lock_shared(); }, [&] { shared.unlock_shared(); },
         [&] { return shared.lock(), true; }, [&] { shared.unlock(); }},
        {"shared_timed_mutex::try_lock_shared_for", [&] { shared.lock(); }, [&] { shared.unlock(); },
         [&] { return shared.try_lock_shared_for(std::chrono::hours(1)); }, [&] { shared.unlock_shared(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The latches fix the order: the lock is held, the locker is about to block, the interrupt
        // is sent, and only then does the holder let go.
        qk_test::latch held, release, about_to_block;
        auto hold = std::async(std::launch::async, [&] {
            r.hold();
            held.count_down();
            release.wait();
            r.release();
        });
        ASSERT_TRUE(held.wait());
        std::atomic<int> outcome{0};  // 1 took it with the request pending, 2 interrupted, 3 other
        qk::thread t([&] {
            try {
                about_to_block.count_down();
                const bool took = r.blocking();
                if (took) r.undo();
                // Taking the lock is not enough for 1: the request must still be pending. A lock
                // that swallowed the interruption would give 3, as would a try that returned
                // false.
                outcome = took && qk::this_thread::interruption_requested() ? 1 : 3;
            } catch (const qk::thread_interrupted&) {
                outcome = 2;
            }
        });
        ASSERT_TRUE(about_to_block.wait());
        t.interrupt();  // before or while it blocks: neither wakes nor ends it
        std::this_thread::sleep_for(20ms);  // lets it block; the outcome does not depend on it
        // outcome is written only after the blocking call has ended, so 0 means that the locker
        // has not come back. Any other value would show that the interrupt ended the wait.
        EXPECT_EQ(outcome.load(), 0) << "returned while the lock was held";
        // Must come after the interrupt, so that the lock is obtained while a request is already
        // pending.
        release.count_down();
        qk_unit::ready_or_die(hold, "the holder");
        qk_test::join_or_die(t, "the interrupted locker");
        EXPECT_EQ(outcome.load(), 1) << "1: took the lock, request pending; 2: interrupted; 3: not taken";
    }
}

}  // namespace
