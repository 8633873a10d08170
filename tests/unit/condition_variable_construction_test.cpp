// condition_variable construction, destruction and notify_all(): every
// failure of the native calls (forced through the interposer), the order
// and retry loops of the destruction, and the three calls of a notification.
#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>

#include "locking_test_support.hpp"
#include "parked_waiter.hpp"
#include "posix_interposer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <new>
#include <string>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_test::function;
using qk_unit::expect_library_error;

// The tests build a condition variable by placement new in raw storage, so the addresses of its
// two native objects are known before the constructor runs and results can be scripted for those
// objects alone. Most tests reset the interposer, script results, record around one library call
// and compare the recorded order through calls_on(). A scripted result stands in for the real
// call, so an object whose destroy was scripted to fail is still alive and has to be destroyed by
// hand afterwards. The last test uses ordinary objects and real threads instead.
constexpr const char* mutex_init_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
constexpr const char* cond_init_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_cond_init";

// Raw storage for a condition variable, so that a test can script calls on
// its native objects before the constructor runs.
struct cv_storage {
    // A plain byte array has an alignment of 1, hence the alignas. The storage runs no constructor
    // or destructor by itself: each test that constructs successfully must also call the
    // destructor.
    alignas(qk::condition_variable) unsigned char bytes[sizeof(qk::condition_variable)];
    // Valid only between a successful placement new and the destructor call; launder is needed
    // because the object was created inside an array of another type.
    qk::condition_variable* get() { return std::launder(reinterpret_cast<qk::condition_variable*>(bytes)); }
    // Works from the address of the bytes, not through get(), so it can be used before
    // construction and after destruction.
    void* inner_mutex() { return qk_unit::inner_mutex_of(bytes); }
    void* native_cond() { return qk_unit::native_cond_of(bytes); }
    pthread_mutex_t* raw_mutex() { return static_cast<pthread_mutex_t*>(inner_mutex()); }
    pthread_cond_t* raw_cond() { return static_cast<pthread_cond_t*>(native_cond()); }
};

// The calls of this thread on the condition's two native objects, in order,
// as "function" names.
std::vector<std::string> calls_on(cv_storage& cv) {
    std::vector<std::string> out;
    const auto inner = reinterpret_cast<std::uintptr_t>(cv.inner_mutex());
    const auto cond = reinterpret_cast<std::uintptr_t>(cv.native_cond());
    for (const qk_test::call_record& r : qk_test::recorded()) {
        // A parked waiter uses the same two native objects from its own thread; its calls would
        // otherwise mix into the expected order.
        if (!pthread_equal(r.thread, pthread_self())) continue;
        if (r.target == inner || r.target == cond) out.push_back(qk_test::name(r.fn));
    }
    return out;
}

// Scripts and recordings are not part of the fixture object, so they are cleared on both sides of
// a test; a result left unused cannot reach the next one.
class ConditionVariableTest : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// ---- Constructor ---------------------------------------------------------------------------

TEST_F(ConditionVariableTest, FailedMutexInitThrowsAndTouchesNothingElse) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_init);
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    // EINTR is among the results because the constructor must treat it like any other failure,
    // while the destructor retries it.
    for (int r : {EAGAIN, ENOMEM, EPERM, EINVAL, EINTR}) {
        qk_test::reset();
        cv_storage cv;
        qk_test::script(function::pthread_mutex_init, {r}, qk_test::options().on(cv.inner_mutex()));
        qk_test::start_recording();
        // The constructor throws, so no object exists afterwards and the destructor must not be
        // called on the storage.
        expect_library_error<qk::thread_resource_error>([&] { new (cv.bytes) qk::condition_variable; }, r,
                                                        mutex_init_text);
        qk_test::stop_recording();
        EXPECT_EQ(calls_on(cv), std::vector<std::string>{"pthread_mutex_init"})
            << "not retried, no condition made, nothing destroyed (result " << r << ")";
    }
}

// The language runs no destructor for an object whose constructor threw, so the constructor itself
// has to undo the inner mutex it already made.
TEST_F(ConditionVariableTest, FailedCondInitDestroysTheInnerMutexOnceAndThrows) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_init);
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    QK_REQUIRE_INTERPOSED(pthread_cond_init);
    // Needed although no such call is expected: the recording can only show that the condition was
    // not destroyed if this function is interposed.
    QK_REQUIRE_INTERPOSED(pthread_cond_destroy);
    for (int r : {EAGAIN, ENOMEM, EBUSY, EINVAL, EINTR}) {
        qk_test::reset();
        cv_storage cv;
        qk_test::script(function::pthread_cond_init, {r}, qk_test::options().on(cv.native_cond()));
        qk_test::start_recording();
        expect_library_error<qk::thread_resource_error>([&] { new (cv.bytes) qk::condition_variable; }, r,
                                                        cond_init_text);
        qk_test::stop_recording();
        const std::vector<std::string> expected{"pthread_mutex_init", "pthread_cond_init",
                                                "pthread_mutex_destroy"};
        EXPECT_EQ(calls_on(cv), expected) << "result " << r;
    }
}

TEST_F(ConditionVariableTest, InnerMutexDestroyAfterFailedCondInitIsNotRetried) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    QK_REQUIRE_INTERPOSED(pthread_cond_init);
    cv_storage cv;
    qk_test::script(function::pthread_cond_init, {ENOMEM}, qk_test::options().on(cv.native_cond()));
    // Two results are scripted so that a retry would show: it would make a second call and use up
    // the second EINTR, giving 2 calls and 0 unused instead of 1 and 1.
    qk_test::script(function::pthread_mutex_destroy, {EINTR, EINTR}, qk_test::options().on(cv.inner_mutex()));
    expect_library_error<qk::thread_resource_error>([&] { new (cv.bytes) qk::condition_variable; }, ENOMEM,
                                                    cond_init_text);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_destroy, cv.inner_mutex()), 1u)
        << "destroyed once, its EINTR ignored";
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_destroy), 1u);
    // Drops the second EINTR, which the direct destroy below would otherwise receive.
    qk_test::reset();
    // The scripted EINTR replaced the real destroy, so the inner mutex is still initialised and
    // must be released here.
    EXPECT_EQ(pthread_mutex_destroy(cv.raw_mutex()), 0);
}

// ---- Destructor ------------------------------------------------------------------------------

TEST_F(ConditionVariableTest, DestructorDestroysMutexThenConditionRetryingEintr) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    QK_REQUIRE_INTERPOSED(pthread_cond_destroy);
    cv_storage cv;
    new (cv.bytes) qk::condition_variable;
    // Two EINTR and then the real call make three mutex destroys; the condition's single EINTR
    // makes two, five recorded calls in all.
    qk_test::script(function::pthread_mutex_destroy, {EINTR, EINTR, qk_test::real},
                    qk_test::options().on(cv.inner_mutex()));
    qk_test::script(function::pthread_cond_destroy, {EINTR, qk_test::real},
                    qk_test::options().on(cv.native_cond()));
    qk_test::start_recording();
    cv.get()->~condition_variable();
    qk_test::stop_recording();
    const std::vector<std::string> expected{"pthread_mutex_destroy", "pthread_mutex_destroy",
                                            "pthread_mutex_destroy", "pthread_cond_destroy",
                                            "pthread_cond_destroy"};
    EXPECT_EQ(calls_on(cv), expected);
    // Nothing may be left over: a loop that gave up after an EINTR would leave the real destroy
    // unused.
    EXPECT_EQ(qk_test::unused(function::pthread_mutex_destroy), 0u);
    EXPECT_EQ(qk_test::unused(function::pthread_cond_destroy), 0u);
}

TEST_F(ConditionVariableTest, DestructorIgnoresDestroyFailuresOtherThanEintr) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_destroy);
    QK_REQUIRE_INTERPOSED(pthread_cond_destroy);
    // A result of 0 means that nothing is scripted and the real destroy runs.
    struct row {
        int mutex_result;
        int cond_result;
    };
    for (const row rw : {row{EBUSY, 0}, row{0, EBUSY}, row{EINVAL, EINVAL}}) {
        qk_test::reset();
        cv_storage cv;
        new (cv.bytes) qk::condition_variable;
        if (rw.mutex_result != 0) {
            qk_test::script(function::pthread_mutex_destroy, {rw.mutex_result},
                            qk_test::options().on(cv.inner_mutex()));
        }
        if (rw.cond_result != 0) {
            qk_test::script(function::pthread_cond_destroy, {rw.cond_result},
                            qk_test::options().on(cv.native_cond()));
        }
        qk_test::start_recording();
        cv.get()->~condition_variable();  // noexcept: a throw would terminate
        qk_test::stop_recording();
        EXPECT_EQ(calls_on(cv), (std::vector<std::string>{"pthread_mutex_destroy", "pthread_cond_destroy"}))
            << "a failed destroy ends its loop and the next one still runs";
        // What a scripted failure left undestroyed is destroyed now.
        qk_test::reset();
        // Only an object whose destroy was scripted is still alive. For {EBUSY, 0} that is the
        // mutex alone; destroying the condition a second time would be undefined behaviour.
        if (rw.mutex_result != 0) {
            EXPECT_EQ(pthread_mutex_destroy(cv.raw_mutex()), 0);
        }
        if (rw.cond_result != 0) {
            EXPECT_EQ(pthread_cond_destroy(cv.raw_cond()), 0);
        }
    }
}

// ---- notify_all ------------------------------------------------------------------------------

// With no wait counted, a notification makes no native call; with one, it
// locks the inner mutex, makes the native call and unlocks.
TEST_F(ConditionVariableTest, NotificationsCallNativelyOnlyWhileAWaitIsCounted) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    QK_REQUIRE_INTERPOSED(pthread_mutex_unlock);
    QK_REQUIRE_INTERPOSED(pthread_cond_broadcast);
    QK_REQUIRE_INTERPOSED(pthread_cond_signal);
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "notify_all" : "notify_one");
        cv_storage cv;
        new (cv.bytes) qk::condition_variable;
        auto notify = [&] { all ? cv.get()->notify_all() : cv.get()->notify_one(); };
        // The reset comes after construction, so that the recording starts empty and holds only
        // the notification's own calls.
        qk_test::reset();
        qk_test::start_recording();
        notify();
        qk_test::stop_recording();
        EXPECT_EQ(calls_on(cv), std::vector<std::string>{}) << "no wait counted";
        {
            // The inner block ends the waiter's life before the condition variable is destroyed
            // below; destroying a condition that a thread still waits on is undefined.
            qk_unit::parked_waiter waiter(*cv.get());
            qk_test::reset();
            qk_test::start_recording();
            notify();
            qk_test::stop_recording();
            const std::vector<std::string> expected{
                "pthread_mutex_lock", all ? "pthread_cond_broadcast" : "pthread_cond_signal", "pthread_mutex_unlock"};
            EXPECT_EQ(calls_on(cv), expected) << "a wait counted";
        }
        // Checked once the waiter is gone, so a lock still held here was left behind by a
        // notification or a wait.
        EXPECT_FALSE(qk_unit::is_locked(cv.raw_mutex()));
        cv.get()->~condition_variable();
    }
}

TEST_F(ConditionVariableTest, NotifyAllIgnoresEveryNativeFailure) {
    QK_REQUIRE_INTERPOSED(pthread_mutex_lock);
    QK_REQUIRE_SCRIPTABLE_UNLOCK();
    QK_REQUIRE_INTERPOSED(pthread_cond_broadcast);
    cv_storage cv;
    new (cv.bytes) qk::condition_variable;
    {
        qk_unit::parked_waiter waiter(*cv.get());  // a counted wait: the notification calls natively
        // Scripted results only, for this thread: the inner mutex is never
        // really locked, so the scripted unlock leaves it as it was.
        const auto own = [&](const void* target) { return qk_test::options().on(target).from_this_thread(); };
        // The results are limited to this thread because the waiter uses the same inner mutex and
        // needs the real calls to leave its wait.
        qk_test::script(function::pthread_mutex_lock, {EINTR}, own(cv.inner_mutex()));
        // The broadcast is replaced too, so this notification does not really wake the waiter.
        qk_test::script(function::pthread_cond_broadcast, {EINVAL}, own(cv.native_cond()));
        qk_test::script(function::pthread_mutex_unlock, {EINTR}, own(cv.inner_mutex()));
        qk_test::start_recording();
        cv.get()->notify_all();
        qk_test::stop_recording();
        const std::vector<std::string> expected{"pthread_mutex_lock", "pthread_cond_broadcast",
                                                "pthread_mutex_unlock"};
        EXPECT_EQ(calls_on(cv), expected) << "no call is repeated, not even on EINTR";
        // Done before the waiter's destructor runs on this thread, so that a result left unused
        // cannot disturb its release.
        qk_test::reset();
    }
    EXPECT_FALSE(qk_unit::is_locked(cv.raw_mutex()));
    cv.get()->~condition_variable();
}

TEST_F(ConditionVariableTest, NotifyAllWakesEveryWaiter) {
    qk::condition_variable cv;
    qk::mutex m;
    constexpr int waiters = 4;
    int waiting = 0;
    bool go = false;
    std::promise<void> all_waiting;
    std::vector<std::future<void>> woken;
    for (int i = 0; i < waiters; ++i) {
        woken.push_back(std::async(std::launch::async, [&] {
            qk::unique_lock<qk::mutex> lock(m);
            // The count changes under m, so only the fourth waiter sees 4 and the promise is set
            // once; a second set_value() would throw. The last waiter still holds m at this point
            // and is not yet waiting.
            if (++waiting == waiters) all_waiting.set_value();
            while (!go) cv.wait(lock);
        }));
    }
    auto ready = all_waiting.get_future();
    qk_unit::ready_or_die(ready, "the waiters' start");
    {
        // Every waiter has released m inside its wait once this lock is held.
        qk::lock_guard<qk::mutex> guard(m);
        // Set under m, so that no waiter can read the old value and then miss the notification
        // between its check and its wait.
        go = true;
    }
    // A single call has to release all four waiters: each tests go again after waking, and nobody
    // notifies a second time.
    cv.notify_all();
    for (auto& w : woken) {
        // Readiness is checked first because get() alone would block for ever on a waiter left
        // asleep.
        qk_unit::ready_or_die(w, "a waiter's wake-up");
        // get() rethrows whatever escaped the waiter's thread, so an error inside wait() fails the
        // test here.
        EXPECT_NO_THROW(w.get());
    }
}

}  // namespace
