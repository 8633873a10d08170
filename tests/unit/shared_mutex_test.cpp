// shared_mutex, shared_timed_mutex and shared_lock: the native results of
// every call (forced through the interposer), readers together and writers
// alone, timed tries that never end early, a writer that gets in while
// readers keep arriving, and the refusals of shared_lock.
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/shared_mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include "locking_test_support.hpp"
#include "posix_interposer.hpp"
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
#include <vector>

namespace {

namespace qk = qen_kelvo;
using namespace std::chrono_literals;
using qk_test::function;
using qk_unit::expect_library_error;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Polls `pred` until it is true or the test's patience has run out.
template <class Pred>
bool qk_unit_eventually(Pred pred) {
    // The limit is taken on the steady clock, so a change of the system time neither shortens nor
    // stretches the wait.
    const auto end = steady_clock::now() + qk_unit::patience;
    while (!pred()) {
        // Asks once more after the limit, so a condition that came true during the last sleep
        // still counts as success.
        if (steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Resets the interposer on both sides of a test, so results that a test scripted but did not use
// up, say after a failed assertion, do not reach the locks of the next one.
class SharedMutexTest : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// What another thread can take of `m` at once: 2 exclusive, 1 shared only,
// 0 nothing.
template <class Mutex>
int available_elsewhere(Mutex& m) {
    // The tries run on a thread of their own because a lock answers its holder differently from a
    // stranger. Exclusive is tried first: a free mutex would grant a shared try as well, so the
    // other order would report 1 where 2 is true. Whatever is taken is given back before the
    // answer returns, so the look leaves the mutex as it was.
    auto asked = std::async(std::launch::async, [&m] {
        if (m.try_lock()) {
            m.unlock();
            return 2;
        }
        if (m.try_lock_shared()) {
            m.unlock_shared();
            return 1;
        }
        return 0;
    });
    // Comes before get(), which has no time limit of its own and would hang the test if one of the
    // tries blocked.
    qk_unit::ready_or_die(asked, "a look at the shared mutex from another thread");
    return asked.get();
}

// ---- Native results -------------------------------------------------------------------------

struct native_row {
    // One scripted call. The results are given to fn in order, op makes the library call on one of
    // the two mutexes, and the remaining fields say what must come of it.
    function fn;
    std::vector<int> results;  // 0 stands for the real call
    std::function<bool(qk::shared_mutex&, qk::shared_timed_mutex&)> op;
    bool on_timed;   // the call is made on the shared_timed_mutex
    int outcome;     // 1 taken, 0 refused, otherwise the lock_error's number
    // Read only when outcome is 1. After a refusal or an error nothing is held, and the test
    // expects 2 from available_elsewhere whatever stands here.
    int held;        // what another thread can take afterwards when taken (1 shared, 0 exclusive)
    const char* text;
    // Native calls expected on the mutex, retries included: {EINTR, EINTR, 0} makes 3.
    std::size_t calls;
    // Set for the rows on pthread_rwlock_clockwrlock and pthread_rwlock_clockrdlock, which are
    // passed over when QEN_KELVO_DETAIL_CLOCK_LOCKS is 0.
    bool needs_clock_locks;
};

// Runs the table: a fresh pair of mutexes per row, scripted native results, one library call, then
// checks of its outcome, of the number of native calls and of what another thread can still take.
TEST_F(SharedMutexTest, NativeResultsOfLocksAndTries) {
    using S = qk::shared_mutex;
    using T = qk::shared_timed_mutex;
    // lock() returns nothing, so the comma expression supplies true and blocking locks fit the
    // same signature as tries. A failure of such a lock can then show only as an exception.
    const auto lock = [](S& s, T&) { return s.lock(), true; };
    const auto lock_shared = [](S& s, T&) { return s.lock_shared(), true; };
    const auto try_lock = [](S& s, T&) { return s.try_lock(); };
    const auto try_shared = [](S& s, T&) { return s.try_lock_shared(); };
    const auto t_lock = [](S&, T& t) { return t.lock(), true; };
    const auto t_shared = [](S&, T& t) { return t.lock_shared(), true; };
    // The two kinds of timeout take different native paths: the rows expect a duration to arrive
    // in the clock variant of the native call and a system_clock time point in the timed variant.
    // The 10 s are not waited out, since the scripted results or a free lock end the call at once.
    const auto t_for = [](S&, T& t) { return t.try_lock_for(10s); };
    const auto t_until = [](S&, T& t) { return t.try_lock_until(system_clock::now() + 10s); };
    const auto t_shared_for = [](S&, T& t) { return t.try_lock_shared_for(10s); };
    const auto t_shared_until = [](S&, T& t) { return t.try_lock_shared_until(system_clock::now() + 10s); };
    const auto t_try = [](S&, T& t) { return t.try_lock(); };
    const auto t_try_shared = [](S&, T& t) { return t.try_lock_shared(); };
    // EAGAIN is judged by the call that meets it: a shared try, timed or not, turns it into a
    // plain refusal, while lock_shared, lock and try_lock throw it. The texts for t_for and
    // t_shared_for name try_lock_until and try_lock_shared_until, so a change to how the duration
    // forms forward shows up here.
    const native_row rows[] = {
        {function::pthread_rwlock_wrlock, {EINTR, 0}, lock, false, 1, 0, nullptr, 2, false},
        {function::pthread_rwlock_wrlock, {EAGAIN}, lock, false, EAGAIN,
         0, "qen_kelvo::shared_mutex::lock failed in pthread_rwlock_wrlock", 1, false},
        {function::pthread_rwlock_rdlock, {EINTR, EINTR, 0}, lock_shared, false, 1, 1, nullptr, 3, false},
        {function::pthread_rwlock_rdlock, {EAGAIN}, lock_shared, false, EAGAIN, 0,
         "qen_kelvo::shared_mutex::lock_shared failed in pthread_rwlock_rdlock", 1, false},
        {function::pthread_rwlock_trywrlock, {EBUSY}, try_lock, false, 0, 0, nullptr, 1, false},
        {function::pthread_rwlock_trywrlock, {EAGAIN}, try_lock, false, EAGAIN, 0,
         "qen_kelvo::shared_mutex::try_lock failed in pthread_rwlock_trywrlock", 1, false},
        {function::pthread_rwlock_tryrdlock, {EINTR, EBUSY}, try_shared, false, 0, 0, nullptr, 2, false},
        {function::pthread_rwlock_tryrdlock, {EAGAIN}, try_shared, false, 0, 0, nullptr, 1, false},
        {function::pthread_rwlock_tryrdlock, {EINVAL}, try_shared, false, EINVAL, 0,
         "qen_kelvo::shared_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock", 1, false},
        {function::pthread_rwlock_wrlock, {EDEADLK}, t_lock, true, EDEADLK, 0,
         "qen_kelvo::shared_timed_mutex::lock failed in pthread_rwlock_wrlock", 1, false},
        {function::pthread_rwlock_rdlock, {EAGAIN}, t_shared, true, EAGAIN, 0,
         "qen_kelvo::shared_timed_mutex::lock_shared failed in pthread_rwlock_rdlock", 1, false},
        {function::pthread_rwlock_trywrlock, {EINVAL}, t_try, true, EINVAL, 0,
         "qen_kelvo::shared_timed_mutex::try_lock failed in pthread_rwlock_trywrlock", 1, false},
        {function::pthread_rwlock_tryrdlock, {EINVAL}, t_try_shared, true, EINVAL, 0,
         "qen_kelvo::shared_timed_mutex::try_lock_shared failed in pthread_rwlock_tryrdlock", 1, false},
        {function::pthread_rwlock_clockwrlock, {EINTR, 0}, t_for, true, 1, 0, nullptr, 2, true},
        {function::pthread_rwlock_clockwrlock, {ETIMEDOUT}, t_for, true, 0, 0, nullptr, 1, true},
        {function::pthread_rwlock_clockwrlock, {EDEADLK}, t_for, true, EDEADLK, 0,
         "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_clockwrlock", 1, true},
        {function::pthread_rwlock_timedwrlock, {ETIMEDOUT}, t_until, true, 0, 0, nullptr, 1, false},
        {function::pthread_rwlock_timedwrlock, {EINVAL}, t_until, true, EINVAL, 0,
         "qen_kelvo::shared_timed_mutex::try_lock_until failed in pthread_rwlock_timedwrlock", 1, false},
        {function::pthread_rwlock_clockrdlock, {EINTR, 0}, t_shared_for, true, 1, 1, nullptr, 2, true},
        {function::pthread_rwlock_clockrdlock, {EAGAIN}, t_shared_for, true, 0, 0, nullptr, 1, true},
        {function::pthread_rwlock_clockrdlock, {EINVAL}, t_shared_for, true, EINVAL, 0,
         "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_clockrdlock", 1, true},
        {function::pthread_rwlock_timedrdlock, {EINTR, ETIMEDOUT}, t_shared_until, true, 0, 0, nullptr, 2, false},
        {function::pthread_rwlock_timedrdlock, {EDEADLK}, t_shared_until, true, EDEADLK, 0,
         "qen_kelvo::shared_timed_mutex::try_lock_shared_until failed in pthread_rwlock_timedrdlock", 1, false},
    };
    for (const native_row& row : rows) {
        SCOPED_TRACE(std::string(qk_test::name(row.fn)) + " " + std::to_string(row.results.back()));
        if (row.needs_clock_locks && !QEN_KELVO_DETAIL_CLOCK_LOCKS) continue;
        // A row whose native functions are not interposed is passed over without failing, because
        // its script would have no effect and the call counts would mean nothing.
        if (!qk_test::active(row.fn) || !qk_test::active(function::pthread_rwlock_unlock)) continue;
        qk_test::reset();
        // New mutexes for the row, so a hold left behind by a failed row cannot change the result
        // of the next.
        qk::shared_mutex s;
        qk::shared_timed_mutex t;
        // Results are tied to this address, so native calls on the other mutex of the pair, or on
        // unrelated locks, do not use them up.
        pthread_rwlock_t* const target = row.on_timed ? t.native_handle() : s.native_handle();
        for (int r : row.results) {
            // A 0 in the table becomes the real call, not a faked success: the lock must truly be
            // taken, or the look from another thread and the final unlock would work on a mutex
            // nobody holds.
            qk_test::script(row.fn, {r == 0 ? qk_test::real : qk_test::result(r)}, qk_test::options().on(target));
        }
        if (row.outcome == 1) {
            EXPECT_TRUE(row.op(s, t));
        } else if (row.outcome == 0) {
            EXPECT_FALSE(row.op(s, t));
        } else {
            // Other outcomes are error numbers: {EAGAIN} through lock must surface as a lock_error
            // carrying EAGAIN and naming both the library function and the native one.
            expect_library_error<qk::lock_error>([&] { row.op(s, t); }, row.outcome, row.text);
        }
        // Counted before available_elsewhere runs, because that look makes native tries on the
        // same mutex and would add to the count of the trywrlock and tryrdlock rows.
        EXPECT_EQ(qk_test::calls(row.fn, target), row.calls) << "EINTR is retried, nothing else";
        EXPECT_EQ(qk_test::unused(row.fn), 0u);
        // For example {EINTR, 0} through t_shared_for ends with a shared hold, so another thread
        // gets 1; {ETIMEDOUT} through t_for holds nothing, so it gets 2.
        const int expected_elsewhere = row.outcome == 1 ? row.held : 2;
        if (row.on_timed) {
            EXPECT_EQ(available_elsewhere(t), expected_elsewhere);
        } else {
            EXPECT_EQ(available_elsewhere(s), expected_elsewhere);
        }
        // The native unlock ends a shared and an exclusive hold alike, so the row need not say
        // which it took. It must happen before s and t are destroyed at the end of the pass, as
        // destroying a held rwlock is undefined.
        if (row.outcome == 1) pthread_rwlock_unlock(target);
    }
}

// Takes each kind of hold for real, makes its release fail by script, and checks that the error is
// thrown and the hold is still there for a second, real release.
TEST_F(SharedMutexTest, UnlockFailuresAreThrownAndLeaveTheLockHeld) {
    QK_REQUIRE_INTERPOSED(pthread_rwlock_unlock);
    if (qk_test::thread_sanitizer()) GTEST_SKIP() << "a scripted unlock result confuses ThreadSanitizer";
    qk::shared_mutex s;
    qk::shared_timed_mutex t;
    struct row {
        // Serves twice: as the address the script is bound to, and to tell which of the two
        // mutexes to look at afterwards.
        pthread_rwlock_t* native;
        std::function<void()> lock, unlock;
        int held;
        const char* text;
    };
    const row rows[] = {
        {s.native_handle(), [&] { s.lock(); }, [&] { s.unlock(); }, 0,
         "qen_kelvo::shared_mutex::unlock failed in pthread_rwlock_unlock"},
        {s.native_handle(), [&] { s.lock_shared(); }, [&] { s.unlock_shared(); }, 1,
         "qen_kelvo::shared_mutex::unlock_shared failed in pthread_rwlock_unlock"},
        {t.native_handle(), [&] { t.lock(); }, [&] { t.unlock(); }, 0,
         "qen_kelvo::shared_timed_mutex::unlock failed in pthread_rwlock_unlock"},
        {t.native_handle(), [&] { t.lock_shared(); }, [&] { t.unlock_shared(); }, 1,
         "qen_kelvo::shared_timed_mutex::unlock_shared failed in pthread_rwlock_unlock"},
    };
    for (const row& r : rows) {
        qk_test::reset();
        r.lock();
        // Scripted only once the lock is held. EINTR leads to another attempt and EPERM ends it;
        // neither result reaches the real unlock, which is why the hold survives.
        qk_test::script(function::pthread_rwlock_unlock, {EINTR, EPERM}, qk_test::options().on(r.native));
        expect_library_error<qk::lock_error>(r.unlock, EPERM, r.text);
        // Has to precede the look from another thread: in the shared rows that look succeeds and
        // unlocks the same native lock, which would raise the count above 2.
        EXPECT_EQ(qk_test::calls(function::pthread_rwlock_unlock, r.native), 2u);
        EXPECT_EQ(r.native == s.native_handle() ? available_elsewhere(s) : available_elsewhere(t), r.held);
        // Both scripted results are used up by now, so this release reaches the real function and
        // frees the mutex for the next row.
        r.unlock();
    }
    EXPECT_EQ(available_elsewhere(s), 2);
    EXPECT_EQ(available_elsewhere(t), 2);
}

TEST_F(SharedMutexTest, DestructorRetriesWhileEintrAndIgnoresOtherFailures) {
    QK_REQUIRE_INTERPOSED(pthread_rwlock_destroy);
    // Raw storage lets the test run the destructor by hand exactly once; an automatic object would
    // be destroyed a second time at the end of the scope.
    alignas(qk::shared_mutex) unsigned char storage[sizeof(qk::shared_mutex)];
    auto* s = new (storage) qk::shared_mutex;
    // The script is bound to the address of the whole object, which matches only while the native
    // lock lies at its very start. A member placed before it would make this test fail.
    qk_test::script(function::pthread_rwlock_destroy, {EINTR, EINTR, EBUSY}, qk_test::options().on(storage));
    s->~shared_mutex();
    // Two EINTR results cause two repeats, and EBUSY on the third call ends the loop. An exception
    // leaving the destructor, which is noexcept by default, would terminate the program instead.
    EXPECT_EQ(qk_test::calls(function::pthread_rwlock_destroy, storage), 3u);
}

// ---- Readers and writers ------------------------------------------------------------------------

template <class Mutex>
void check_readers_share_and_a_writer_is_alone(const char* relock_text) {
    // Walks one mutex through free, shared, free, exclusive and free again, asking another thread
    // at each stage. The relock text differs between the two mutex types, so the caller passes it
    // in.
    Mutex m;
    m.lock_shared();
    EXPECT_EQ(available_elsewhere(m), 1) << "readers share, writers wait";
    EXPECT_TRUE(m.try_lock_shared()) << "a second shared hold";
    m.unlock_shared();
    // Two shared holds were taken by this thread and they are counted, so only the second unlock
    // makes the mutex free.
    m.unlock_shared();
    EXPECT_EQ(available_elsewhere(m), 2);

    m.lock();
    EXPECT_EQ(available_elsewhere(m), 0);
    // Re-locking what the thread holds exclusively is refused by the native lock.
    expect_library_error<qk::lock_error>([&] { m.lock(); }, EDEADLK, relock_text);
    // One unlock is enough: the refused second lock() added no hold.
    m.unlock();
    EXPECT_EQ(available_elsewhere(m), 2);
}

TEST_F(SharedMutexTest, ReadersShareAndAWriterIsAlone) {
    check_readers_share_and_a_writer_is_alone<qk::shared_mutex>(
        "qen_kelvo::shared_mutex::lock failed in pthread_rwlock_wrlock");
    check_readers_share_and_a_writer_is_alone<qk::shared_timed_mutex>(
        "qen_kelvo::shared_timed_mutex::lock failed in pthread_rwlock_wrlock");
}

// A writer thread keeps the mutex while this thread tries every timed form, with ordinary, long
// past and unreachable deadlines.
TEST_F(SharedMutexTest, TimedTriesNeverEndEarly) {
    qk::shared_timed_mutex m;
    qk_test::latch held, release;
    std::thread writer([&] {
        m.lock();
        held.count_down();
        release.wait();
        m.unlock();
    });
    // Without this wait the first tries could run before the writer has the mutex, and succeed.
    ASSERT_TRUE(held.wait());
    constexpr auto wait = 50ms;
    // The start is read before the call, so the measured span includes the whole try and can only
    // be longer than the time it waited.
    auto t0 = steady_clock::now();
    EXPECT_FALSE(m.try_lock_shared_for(wait));
    EXPECT_GE(steady_clock::now() - t0, wait);
    t0 = steady_clock::now();
    EXPECT_FALSE(m.try_lock_for(wait));
    EXPECT_GE(steady_clock::now() - t0, wait);
    const auto sys_end = system_clock::now() + wait;
    EXPECT_FALSE(m.try_lock_shared_until(sys_end));
    // A system_clock deadline is checked on that same clock, because the steady clock may run at a
    // slightly different rate.
    EXPECT_GE(system_clock::now(), sys_end);
    EXPECT_FALSE(m.try_lock_until(steady_clock::time_point::min()));
    // The smallest count of hours does not fit in nanoseconds. It has to count as already past;
    // wrapped round to a large positive value it would keep this call waiting.
    EXPECT_FALSE(m.try_lock_shared_for(std::chrono::hours::min()));
    auto forever = std::async(std::launch::async, [&] {
        const bool got = m.try_lock_shared_until(system_clock::time_point::max());
        if (got) m.unlock_shared();
        return got;
    });
    // A deadline that overflowed into the past would have ended the try at once, so still waiting
    // after 100 ms is the expected result. The writer is released only after this check.
    EXPECT_EQ(forever.wait_for(100ms), std::future_status::timeout) << "time_point::max() overflowed";
    release.count_down();
    writer.join();
    qk_unit::ready_or_die(forever, "a shared try for ever after the writer left");
    EXPECT_TRUE(forever.get());
    // The mutex is free here, so the longest duration must succeed immediately and not be turned
    // into an error or a past deadline.
    EXPECT_TRUE(m.try_lock_for(std::chrono::hours::max()));
    m.unlock();
}

// Readers overlap without a gap: each leaves only while another reader is
// in (or after 50 ms alone). A lock that lets readers in while a
// writer waits is never free, and the writer starves; with writers
// preferred, the writer gets in.
template <class Mutex, class Writer>
void check_writer_gets_in(Writer run_writer) {
    // Four readers keep the mutex shared without a break while run_writer tries to get in; its
    // return value says whether it did.
    Mutex m;
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                m.lock_shared();
                // Raised after the lock is taken and lowered before it is given back, so inside
                // never counts a reader that does not hold the mutex.
                inside.fetch_add(1);
                reads.fetch_add(1);
                // Leave only while another reader stays inside (the count
                // cannot drop below one by this leaving), or once alone for
                // a while.
                const auto alone_until = steady_clock::now() + 50ms;
                for (;;) {
                    int n = inside.load();
                    // Taking oneself off by compare-and-exchange keeps two readers from leaving on
                    // the same count. With n = 2 in both, one changes 2 to 1 and goes; the other
                    // fails, reads 1 and stays. A plain decrement would let both out and open a
                    // gap for the writer.
                    if (n >= 2 && inside.compare_exchange_weak(n, n - 1)) break;
                    // The way out for the last reader. When a waiting writer keeps newcomers away,
                    // the count drains from 4 to 1 and nobody joins, so after 50 ms this reader
                    // leaves and the writer can enter.
                    if (stop.load() || steady_clock::now() >= alone_until) {
                        inside.fetch_sub(1);
                        break;
                    }
                    std::this_thread::yield();
                }
                m.unlock_shared();
            }
        });
    }
    // The writer starts only once the stream of readers is clearly running, as an idle mutex would
    // let it in and prove nothing.
    ASSERT_TRUE(qk_unit_eventually([&] { return reads.load() > 100; })) << "the readers do not run";
    const long reads_before = reads.load();
    const bool got_in = run_writer(m);
    stop = true;
    // The readers use m and the counters by reference, so they are joined before those go out of
    // scope.
    for (auto& r : readers) r.join();
    EXPECT_TRUE(got_in) << "the writer starved under a stream of readers";
    EXPECT_GT(reads.load(), reads_before);
}

// Writer preference: a reader holds the lock and a writer blocks in
// lock(); once the writer waits, no new reader gets in, by any of the
// shared tries, until the writer has had the lock. The tries are repeated
// until one is refused (which comes as soon as the writer waits, however
// long it takes to get there); a lock that lets readers pass a waiting
// writer never refuses them, and fails after 5 s.
template <class Mutex>
void check_a_waiting_writer_keeps_new_readers_out(const std::function<bool(Mutex&)>& try_shared) {
    // This thread's first shared hold stays in place during the whole loop; only the extra holds
    // gained by try_shared are given back. The writer therefore cannot get in until the loop is
    // over.
    Mutex m;
    m.lock_shared();
    std::atomic<bool> writer_in{false};
    qk::thread writer([&] {
        m.lock();
        writer_in = true;
        m.unlock();
    });
    bool refused = false;
    const auto end = steady_clock::now() + 5s;
    while (!refused && steady_clock::now() < end) {
        if (try_shared(m)) {
            m.unlock_shared();
            std::this_thread::yield();
        } else {
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << "new readers kept getting in while a writer waited";
    // Must be read before the first hold is released, since the writer may enter directly
    // afterwards.
    EXPECT_FALSE(writer_in.load()) << "a writer got in beside a reader";
    m.unlock_shared();
    qk_test::join_or_die(writer, "the waiting writer");
    EXPECT_TRUE(writer_in.load());
}

TEST_F(SharedMutexTest, AWaitingWriterKeepsNewReadersOut) {
    check_a_waiting_writer_keeps_new_readers_out<qk::shared_mutex>([](qk::shared_mutex& m) { return m.try_lock_shared(); });
    // A lock that does not prefer writers costs the full 5 s per check, so the first failure ends
    // the test.
    if (HasFailure()) return;
    check_a_waiting_writer_keeps_new_readers_out<qk::shared_timed_mutex>(
        [](qk::shared_timed_mutex& m) { return m.try_lock_shared(); });
    if (HasFailure()) return;
    check_a_waiting_writer_keeps_new_readers_out<qk::shared_timed_mutex>(
        [](qk::shared_timed_mutex& m) { return m.try_lock_shared_for(20ms); });
    check_a_waiting_writer_keeps_new_readers_out<qk::shared_timed_mutex>(
        [](qk::shared_timed_mutex& m) { return m.try_lock_shared_until(system_clock::now() + 20ms); });
}

TEST_F(SharedMutexTest, AWriterGetsInWhileReadersKeepArriving) {
    // A writer on a library thread and on a std::thread, with the blocking
    // lock and with a timed try (a starved writer fails the try).
    check_writer_gets_in<qk::shared_timed_mutex>([](qk::shared_timed_mutex& m) {
        // A timed try needs no helper thread: if the writer starves, it returns false after 5 s by
        // itself.
        const bool got = m.try_lock_for(5s);
        if (got) m.unlock();
        return got;
    });
    check_writer_gets_in<qk::shared_mutex>([](qk::shared_mutex& m) {
        std::atomic<bool> got{false};
        // lock() has no limit of its own, so it runs on a library thread whose join is guarded,
        // and the flag carries the result back.
        qk::thread writer([&] {
            m.lock();
            got = true;
            m.unlock();
        });
        qk_test::join_or_die(writer, "a writer under a stream of readers");
        return got.load();
    });
}

// ---- shared_lock --------------------------------------------------------------------------------

TEST_F(SharedMutexTest, SharedLockHoldsSharedAndRefusesInconsistentRequests) {
    // Follows shared_lock through owning, moved from, unlocked, retaken, timed, adopted and
    // released, and asks another thread what is really held at the main stages.
    qk::shared_timed_mutex m;
    {
        qk::shared_lock<qk::shared_timed_mutex> reader(m);
        EXPECT_TRUE(reader.owns_lock());
        EXPECT_EQ(reader.mutex(), &m);
        EXPECT_EQ(available_elsewhere(m), 1);
        // A second shared hold by the same thread is possible because no writer is waiting on m.
        qk::shared_lock<qk::shared_timed_mutex> second(m, qk::try_to_lock);
        EXPECT_TRUE(second.owns_lock());
        expect_library_error<qk::lock_error>([&] { reader.lock(); }, EDEADLK,
                                             "kelvo shared_lock owns already the mutex");
        expect_library_error<qk::lock_error>([&] { reader.try_lock(); }, EDEADLK,
                                             "kelvo shared_lock owns already the mutex");
        expect_library_error<qk::lock_error>([&] { reader.try_lock_for(1s); }, EDEADLK,
                                             "kelvo shared_lock owns already the mutex");
        EXPECT_TRUE(reader.owns_lock());
        // The move passes on both the mutex and the hold. The source then has no mutex, which
        // changes its refusals from EDEADLK to EPERM.
        qk::shared_lock<qk::shared_timed_mutex> moved(std::move(reader));
        EXPECT_FALSE(reader.owns_lock());
        EXPECT_EQ(reader.mutex(), nullptr);
        expect_library_error<qk::lock_error>([&] { reader.lock(); }, EPERM, "kelvo shared_lock has no mutex");
        expect_library_error<qk::lock_error>([&] { reader.unlock(); }, EPERM, "kelvo shared_lock has no mutex");
        expect_library_error<qk::lock_error>([&] { reader.try_lock_until(system_clock::now()); }, EPERM,
                                             "kelvo shared_lock has no mutex");
        moved.unlock();
        // Same error number as for a moved-from lock but another text: this one still refers to m
        // and merely holds nothing, so it can be locked again below.
        expect_library_error<qk::lock_error>([&] { moved.unlock(); }, EPERM,
                                             "kelvo shared_lock doesn't own the mutex");
        EXPECT_TRUE(moved.try_lock_until(steady_clock::now() + 1s));
    }
    EXPECT_EQ(available_elsewhere(m), 2) << "the destructors released every hold";

    // Timed constructors fail while a writer holds the mutex.
    m.lock();
    // Asked from another thread, so that the tries meet a foreign writer and time out; from the
    // writer's own thread they would be requests against its own hold.
    auto other = std::async(std::launch::async, [&] {
        qk::shared_lock<qk::shared_timed_mutex> by_duration(m, 20ms);
        qk::shared_lock<qk::shared_timed_mutex> by_time(m, system_clock::now() + 20ms);
        qk::shared_lock<qk::shared_timed_mutex> by_try(m, qk::try_to_lock);
        return by_duration.owns_lock() || by_time.owns_lock() || by_try.owns_lock();
    });
    qk_unit::ready_or_die(other, "timed shared_lock constructors");
    EXPECT_FALSE(other.get());
    m.unlock();

    // Adopt and release hand a hold over without touching the mutex.
    m.lock_shared();
    qk::shared_timed_mutex* handed = nullptr;
    {
        qk::shared_lock<qk::shared_timed_mutex> adopted(m, qk::adopt_lock);
        // release() gives back the pointer and leaves the wrapper empty, so its destructor unlocks
        // nothing and the hold taken by hand is still there after the block.
        handed = adopted.release();
    }
    EXPECT_EQ(handed, &m);
    EXPECT_EQ(available_elsewhere(m), 1);
    m.unlock_shared();

    // A shared_lock is Lockable: std::lock takes it with other locks.
    qk::shared_mutex other_mutex;
    qk::shared_lock<qk::shared_timed_mutex> a(m, qk::defer_lock);
    qk::unique_lock<qk::shared_mutex> b(other_mutex, qk::defer_lock);
    // Both wrappers start without a hold, as std::lock takes them itself and would otherwise ask
    // for a mutex already owned.
    std::lock(a, b);
    EXPECT_TRUE(a.owns_lock());
    EXPECT_TRUE(b.owns_lock());
    EXPECT_EQ(available_elsewhere(m), 1);
    EXPECT_EQ(available_elsewhere(other_mutex), 0);
}

}  // namespace
