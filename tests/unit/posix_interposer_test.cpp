// The test-only POSIX interposer: scripted results reach the caller, the
// real function runs for `real` entries and after a script is used up,
// filters by target, thread and skip count choose the calls, and counts and
// the call log see every call.
#include "posix_interposer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

using qk_test::function;

// Each test arms a script of results for one POSIX function, narrowed by target, value, thread or
// skip count, then calls that function directly and compares what comes back with the counts or
// the call log. Scripts, counts and log are state shared by the whole process, so the fixture
// resets them on both sides of every test and a script left unused can't fail a later one.
// Functions that some builds don't interpose are checked with REQUIRE_INTERPOSED before they are
// scripted.
class PosixInterposer : public ::testing::Test {
protected:
    void SetUp() override {
        qk_test::reset();
        // A skip in SetUp keeps the test body from running, but TearDown still runs.
        if (!qk_test::active()) GTEST_SKIP() << "POSIX interposition is not in effect in this build";
    }
    void TearDown() override { qk_test::reset(); }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on. Use it directly in a test body, before the
// script is armed.
#define REQUIRE_INTERPOSED(fn)                                                                 \
    do {                                                                                       \
        if (!qk_test::active(fn)) {                                                            \
            GTEST_SKIP() << qk_test::name(fn) << " is not interposed in this build (sanitizer interceptor)"; \
        }                                                                                      \
    } while (0)

TEST_F(PosixInterposer, ScriptedInitFailureThenPassThrough) {
    pthread_mutex_t m;
    qk_test::script(function::pthread_mutex_init, {EAGAIN}, qk_test::options().on(&m));
    EXPECT_EQ(pthread_mutex_init(&m, nullptr), EAGAIN);
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_init), 0u);
    // The script is used up: the next call really initialises the mutex.
    ASSERT_EQ(pthread_mutex_init(&m, nullptr), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
    // Scripted and real calls both count: one EAGAIN plus one real initialisation gives 2.
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_init, &m), 2u);
}

TEST_F(PosixInterposer, EintrTwiceThenRealLockReallyLocks) {
    REQUIRE_INTERPOSED(function::pthread_mutex_lock);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    qk_test::script(function::pthread_mutex_lock, {EINTR, EINTR, qk_test::real}, qk_test::options().on(&m));
    int r;
    int attempts = 0;
    do {
        r = pthread_mutex_lock(&m);
        // The script gives EINTR, EINTR, then the real lock, so the loop ends with attempts at 3.
        // The limit of 10 ends the loop if EINTR keeps coming.
        ++attempts;
    } while (r == EINTR && attempts < 10);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &m), 3u);
    // Trylock on a default mutex gives EBUSY even to the thread that holds it, so this tells a
    // lock really taken from a mere return value of 0.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY) << "the `real` entry must really lock";
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
}

TEST_F(PosixInterposer, TargetFilterLeavesOtherObjectsAlone) {
    REQUIRE_INTERPOSED(function::pthread_mutex_destroy);
    pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
    qk_test::script(function::pthread_mutex_destroy, {EBUSY}, qk_test::options().on(&b));
    EXPECT_EQ(pthread_mutex_destroy(&a), 0);
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_destroy), 1u);
    EXPECT_EQ(pthread_mutex_destroy(&b), EBUSY);
    // The scripted EBUSY never reached the real function, so b is still initialised and can be
    // destroyed here.
    EXPECT_EQ(pthread_mutex_destroy(&b), 0);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, &a), 1u);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, &b), 2u);
    // Without a target the count takes in the whole process, where other code may destroy mutexes
    // too; hence at least 3, not exactly 3.
    EXPECT_GE(qk_test::calls(function::pthread_mutex_destroy), 3u);
}

TEST_F(PosixInterposer, SkipCountFailsOnlyTheChosenCall) {
    pthread_mutex_t m[4];
    // Calls 0 and 1 use up the skip count, call 2 takes ENOMEM, and call 3 finds the script empty.
    // The thread filter keeps calls made by other threads from using up the skips.
    qk_test::script(function::pthread_mutex_init, {ENOMEM},
                    qk_test::options().from_this_thread().skip(2));
    int results[4];
    for (int i = 0; i < 4; ++i) results[i] = pthread_mutex_init(&m[i], nullptr);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], ENOMEM);
    EXPECT_EQ(results[3], 0);
    // m[2] is left out because its initialisation failed, and destroying an uninitialised mutex is
    // undefined.
    for (int i : {0, 1, 3}) EXPECT_EQ(pthread_mutex_destroy(&m[i]), 0);
}

TEST_F(PosixInterposer, ThreadFilterIgnoresOtherThreads) {
    pthread_mutex_t mine;
    pthread_mutex_t theirs;
    qk_test::script(function::pthread_mutex_init, {EAGAIN}, qk_test::options().from_this_thread());
    int other_result = -1;
    std::thread other([&] { other_result = pthread_mutex_init(&theirs, nullptr); });
    // Joined before this thread makes its own call, so a filter that ignored the thread would hand
    // EAGAIN to the other thread and both expectations would fail.
    other.join();
    EXPECT_EQ(other_result, 0);
    EXPECT_EQ(pthread_mutex_init(&mine, nullptr), EAGAIN);
    EXPECT_EQ(pthread_mutex_destroy(&theirs), 0);
}

TEST_F(PosixInterposer, FakeTimeErrnoAndValueResults) {
    REQUIRE_INTERPOSED(function::clock_gettime);
    REQUIRE_INTERPOSED(function::sysconf);
    const timespec fake{1000, 999999999};
    // The first entry succeeds with the fake time, the second returns -1 and sets errno. Filtering
    // by clock and thread keeps unrelated clock reads from taking either entry.
    qk_test::script(function::clock_gettime, {qk_test::fake_time(fake), qk_test::fail(-1, EINVAL)},
                    qk_test::options().on_value(CLOCK_REALTIME).from_this_thread());
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 1000);
    EXPECT_EQ(ts.tv_nsec, 999999999);
    // Cleared so that the EINVAL seen below can only come from the scripted failure.
    errno = 0;
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_GT(ts.tv_sec, 1000) << "the real clock is read again";

    qk_test::script(function::sysconf, {7}, qk_test::options().on_value(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), 7);
    EXPECT_GE(sysconf(_SC_NPROCESSORS_ONLN), 1);
    EXPECT_EQ(qk_test::calls_on_value(function::sysconf, _SC_NPROCESSORS_ONLN), 2u);
}

TEST_F(PosixInterposer, RecordsSleepRequestsAndClockIdsInOrder) {
    REQUIRE_INTERPOSED(function::nanosleep);
    REQUIRE_INTERPOSED(function::clock_gettime);
    const timespec request{0, 1234};
    timespec remaining{};
    // The time attached to the failure is what the call writes to `remaining`: 34 ns of the 1234
    // requested.
    qk_test::script(function::nanosleep, {qk_test::fail(-1, EINTR).with_time({0, 34})},
                    qk_test::options().on(&request));
    // Only the two calls under test stand between start and stop; the assertions wait until
    // afterwards so that their own calls stay out of the log.
    qk_test::start_recording();
    errno = 0;
    const int r = nanosleep(&request, &remaining);
    // Saved at once, since the calls that follow may change errno.
    const int saved_errno = errno;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    qk_test::stop_recording();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(saved_errno, EINTR);
    EXPECT_EQ(remaining.tv_nsec, 34);

    const pthread_t self = pthread_self();
    bool saw_sleep = false;
    bool saw_clock_after_sleep = false;
    for (const qk_test::call_record& c : qk_test::recorded()) {
        if (!pthread_equal(c.thread, self)) continue;
        if (c.fn == function::nanosleep) {
            saw_sleep = true;
            EXPECT_EQ(c.request.tv_sec, 0);
            EXPECT_EQ(c.request.tv_nsec, 1234);
        }
        // For clock_gettime the record's target holds the clock id. Requiring saw_sleep here is
        // what checks the order: a clock read logged before the sleep doesn't count.
        if (c.fn == function::clock_gettime && c.target == CLOCK_MONOTONIC && saw_sleep) {
            saw_clock_after_sleep = true;
        }
    }
    EXPECT_TRUE(saw_sleep);
    EXPECT_TRUE(saw_clock_after_sleep);
}

TEST_F(PosixInterposer, ResetDisarmsScriptsAndClearsCounts) {
    pthread_mutex_t m;
    qk_test::script(function::pthread_mutex_init, {EAGAIN, EAGAIN}, qk_test::options().on(&m));
    EXPECT_EQ(pthread_mutex_init(&m, nullptr), EAGAIN);
    // One of the two EAGAIN entries is still waiting here; if it survived the reset, the real
    // initialisation below would fail.
    qk_test::reset();
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_init), 0u);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_init, &m), 0u);
    ASSERT_EQ(pthread_mutex_init(&m, nullptr), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

TEST_F(PosixInterposer, ConcurrentCallsAreAllCounted) {
    REQUIRE_INTERPOSED(function::pthread_mutex_lock);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    // Every thread's calls take one EINTR each from the shared script.
    qk_test::script(function::pthread_mutex_lock, {EINTR, EINTR, EINTR, EINTR}, qk_test::options().on(&m));
    std::thread workers[threads];
    // Each thread writes only its own element and the sum is taken after the joins, so no lock or
    // atomic is needed.
    int interrupted[threads] = {};
    for (int t = 0; t < threads; ++t) {
        workers[t] = std::thread([&, t] {
            for (int i = 0; i < rounds; ++i) {
                int r;
                while ((r = pthread_mutex_lock(&m)) == EINTR) ++interrupted[t];
                pthread_mutex_unlock(&m);
            }
        });
    }
    for (auto& w : workers) w.join();
    int total_interrupted = 0;
    for (int n : interrupted) total_interrupted += n;
    // Only the sum is fixed: how the four entries are shared out depends on scheduling, and one
    // thread may take several.
    EXPECT_EQ(total_interrupted, 4);
    // Each EINTR costs one extra lock call: 4 * 2000 + 4 = 8004 locks against 8000 unlocks.
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &m), std::size_t{threads * rounds + 4});
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m), std::size_t{threads * rounds});
}

// Doesn't use the fixture, whose SetUp would skip it where interposition is off, so it has to call
// reset itself.
TEST(PosixInterposerProbes, EveryProbeAnswersWithoutDisturbingCounts) {
    // No assertion inside the loop: GoogleTest's own bookkeeping takes
    // pthread mutexes and would be counted.
    qk_test::reset();
    bool first[qk_test::function_count];
    bool second[qk_test::function_count];
    std::size_t counted[qk_test::function_count];
    for (std::size_t i = 0; i < qk_test::function_count; ++i) {
        first[i] = qk_test::active(static_cast<function>(i));
        second[i] = qk_test::active(static_cast<function>(i));
        // Read after both probes of the same function, so a probe that counted itself would show
        // up as a value above 0.
        counted[i] = qk_test::calls(static_cast<function>(i));
    }
    for (std::size_t i = 0; i < qk_test::function_count; ++i) {
        const char* fn = qk_test::name(static_cast<function>(i));
        EXPECT_EQ(first[i], second[i]) << "probe results are stable: " << fn;
        EXPECT_EQ(counted[i], 0u) << "probe calls are not counted: " << fn;
        // Puts into the test report which functions this build interposes, which explains the
        // skipped tests.
        RecordProperty(fn, first[i] ? "interposed" : "not interposed");
    }
}

}  // namespace
