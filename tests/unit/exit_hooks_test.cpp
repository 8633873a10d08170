// At-thread-exit hooks: exit callbacks (run at thread end, newest first),
// exit notifications (a locked mutex handed over, unlocked and its condition
// notified when the thread's record is destroyed) and ready states (made
// ready when the record is destroyed), on threads that the library started
// and on threads that it did not.
#include "parked_waiter.hpp"
#include "per_thread_support.hpp"
#include "posix_interposer.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A mutex handed over to a record is unlocked by the thread that destroys
// the record, which in these tests is often not the thread that locked it.
// POSIX default mutexes allow that on this platform and the library relies
// on it, but ThreadSanitizer reports every unlock by another thread; its
// runs of this program suppress exactly that report, made from the record's
// destructor.
QK_TSAN_SUPPRESSIONS("mutex:qen_kelvo::detail::thread_data_base::~thread_data_base\n")

namespace {

using namespace qen_kelvo;
using detail::get_current_thread_data;
using qk_unit::event_log;
using qk_unit::has_record;
using qk_unit::is_locked;
using qk_unit::run_on;
using qk_unit::run_on_std_thread;
using qk_unit::thread_kind;
using qk_unit::wait_for_flag;

char storage_key;

// ---- Exit callbacks ------------------------------------------------------

// Logs its name when called; the token tells when the object is deleted.
struct logging_callback {
    event_log* log;
    std::string name;
    std::shared_ptr<int> token;
    void operator()() const { log->add(name); }
};

class ExitCallbacks : public ::testing::TestWithParam<thread_kind> {};

// Newest first, before the storage cleanups; every callback object is
// deleted. A callback registered by a callback goes to the head of the list
// being run and runs in the same loop, before the storage cleanups, on every
// kind of thread: on a std::thread too the record is current during the
// drain, so the registration does not make a second record.
TEST_P(ExitCallbacks, RunNewestFirstBeforeStorage) {
    event_log log;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    run_on(GetParam(), [&log, token]() mutable {
        this_thread::at_thread_exit([&log, token] {
            log.add("1");
            this_thread::at_thread_exit(logging_callback{&log, "registered by 1", token});
        });
        EXPECT_TRUE(has_record());
        this_thread::at_thread_exit(logging_callback{&log, "2", token});
        this_thread::at_thread_exit(logging_callback{&log, "3", token});
        detail::set_tss_data(&storage_key, qk_unit::make_cleanup([&log](void*) { log.add("storage"); }),
                             &storage_key, false);
        token.reset();
    });
    token.reset();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"3", "2", "1", "registered by 1", "storage"}));
    EXPECT_TRUE(watch.expired());
}

// A node without a callback is passed over (and freed: LeakSanitizer would
// report it otherwise); the callbacks around it still run.
TEST_P(ExitCallbacks, NullCallbackIsSkipped) {
    event_log log;
    run_on(GetParam(), [&] {
        detail::add_thread_exit_function(nullptr);
        EXPECT_TRUE(has_record());
        this_thread::at_thread_exit(logging_callback{&log, "after", nullptr});
        detail::add_thread_exit_function(nullptr);
    });
    EXPECT_EQ(log.events(), std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitCallbacks, ::testing::Values(thread_kind::library, thread_kind::external),
                         qk_unit::kind_name);

// When the record cannot be made, nothing is registered and the callable
// stays the caller's: at_thread_exit deletes it without calling it.
TEST(ExitCallbacksFailure, NoRecordNoRegistration) {
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_init)) {
        GTEST_SKIP() << "pthread_mutex_init cannot be interposed in this build";
    }
    event_log log;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    run_on_std_thread([&log, token = std::move(token)]() mutable {
        qk_test::script(qk_test::function::pthread_mutex_init, {EAGAIN}, qk_test::options().from_this_thread());
        EXPECT_THROW(this_thread::at_thread_exit(logging_callback{&log, "never", std::move(token)}),
                     thread_resource_error);
        EXPECT_FALSE(has_record());
    });
    qk_test::reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(log.events().empty());
}

// ---- Exit notifications ----------------------------------------------------

// A waiter that blocks on `cv` until the handed-over mutex is released and the
// condition notified. `hand_over()`, on the registering thread, takes the
// mutex only once the waiter waits, sets the flag the waiter waits for, and
// hands the locked mutex over to the calling thread's record.
class notification_probe {
public:
    notification_probe() {
        waiter_ = std::thread([this] {
            unique_lock<mutex> lock(m);
            waiting_ = true;
            waiting_cv_.notify_all();
            woken_ = wait_for_flag(cv, lock, ready_);
            lock.unlock();
            std::lock_guard<std::mutex> done_lock(done_mutex_);
            done_ = true;
            done_cv_.notify_all();
        });
    }
    ~notification_probe() { join(); }

    void hand_over() {
        unique_lock<mutex> lock(m);
        ASSERT_TRUE(waiting_cv_.wait_until(lock, qk_unit::deadline(), [&] { return waiting_; }));
        ready_ = true;
        notify_all_at_thread_exit(cv, std::move(lock));
        // The lock handed in by value has gone without unlocking the mutex.
        EXPECT_TRUE(is_locked(m));
    }

    // Waits for the waiter to end. A waiter still blocked well after its own
    // deadline is stuck on the handed-over mutex, which nothing unlocked:
    // that is reported, and the mutex is unlocked here so that the waiter
    // can end and the test with it.
    void join() {
        if (!waiter_.joinable()) return;
        {
            std::unique_lock<std::mutex> lock(done_mutex_);
            if (!done_cv_.wait_until(lock, qk_unit::deadline() + std::chrono::seconds(10),
                                     [&] { return done_; })) {
                ADD_FAILURE() << "the waiter is stuck: the handed-over mutex was never unlocked";
                pthread_mutex_unlock(qk_unit::native(m));
            }
        }
        waiter_.join();
    }
    bool done() {
        std::lock_guard<std::mutex> lock(done_mutex_);
        return done_;
    }
    // The waiter saw the flag after a notification, before the deadline.
    bool woken() const { return woken_; }

    mutex m;
    condition_variable cv;

private:
    condition_variable waiting_cv_;
    bool waiting_ = false;
    bool ready_ = false;
    std::atomic<bool> woken_{false};
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread waiter_;
};

// On a library thread the mutex stays locked past the thread's end for as
// long as the record lives, here held by the test; it is released, and the
// waiter woken, when the record goes.
TEST(ExitNotifications, LibraryThreadHoldsTheMutexUntilItsRecordGoes) {
    notification_probe probe;
    thread t([&] { probe.hand_over(); });
    std::shared_ptr<detail::thread_data_base> record = t.get_thread_info();
    t.join();
    EXPECT_TRUE(record->finished);
    EXPECT_TRUE(is_locked(probe.m));
    EXPECT_FALSE(probe.done());
    record.reset();
    probe.join();
    EXPECT_TRUE(probe.woken());
    EXPECT_FALSE(is_locked(probe.m));
}

// The exported registration on a thread without a record schedules nothing:
// the mutex is unlocked as the by-value lock goes, and the condition is not
// notified.
TEST(ExitNotifications, ExportedRegistrationWithoutRecordUnlocksAtOnce) {
    mutex m;
    condition_variable cv;
    const bool counting = qk_test::active(qk_test::function::pthread_cond_broadcast);
    qk_test::reset();
    run_on_std_thread([&] {
        unique_lock<mutex> lock(m);
        notify_all_qen_kelvoat_thread_exit(cv, std::move(lock));
        EXPECT_FALSE(is_locked(m));
        EXPECT_FALSE(has_record());
    });
    if (counting) {
        // No condition at all was notified during that thread's life and end.
        EXPECT_EQ(qk_test::calls(qk_test::function::pthread_cond_broadcast), 0u);
    }
    qk_test::reset();
}

// The public notify_all_at_thread_exit makes the record of a thread that has
// none, so the waiter, already asleep, is woken when that thread exits.
TEST(ExitNotifications, PublicRegistrationMakesTheRecordAndFiresAtExit) {
    notification_probe probe;
    std::thread t([&] {
        ASSERT_FALSE(has_record());
        probe.hand_over();
        EXPECT_TRUE(has_record());
    });
    t.join();
    probe.join();
    EXPECT_TRUE(probe.woken());
    EXPECT_FALSE(is_locked(probe.m));
}

// When the record cannot be made, the exception leaves the call, nothing is
// scheduled and the mutex is unlocked with the lock that still owns it.
TEST(ExitNotifications, PublicRegistrationThatCannotMakeARecordUnlocks) {
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_init)) {
        GTEST_SKIP() << "pthread_mutex_init cannot be interposed in this build";
    }
    mutex m;
    condition_variable cv;
    run_on_std_thread([&] {
        qk_test::script(qk_test::function::pthread_mutex_init, {ENOMEM}, qk_test::options().from_this_thread());
        unique_lock<mutex> lock(m);
        try {
            notify_all_at_thread_exit(cv, std::move(lock));
            ADD_FAILURE() << "no exception";
        } catch (const thread_resource_error& e) {
            EXPECT_EQ(e.code().value(), ENOMEM);
        }
        EXPECT_FALSE(is_locked(m));
        EXPECT_FALSE(has_record());
    });
    qk_test::reset();
}

// On a thread that the library did not start, once it has a record, a
// notification fires when that thread exits: its record goes then.
TEST(ExitNotifications, ExternalThreadWithRecordFiresAtItsExit) {
    notification_probe probe;
    std::thread t([&] {
        this_thread::at_thread_exit([] {});
        ASSERT_TRUE(has_record());
        probe.hand_over();
    });
    t.join();
    probe.join();
    EXPECT_TRUE(probe.woken());
    EXPECT_FALSE(is_locked(probe.m));
}

// The native condition of `cv`, found from the target of its broadcast.
std::uintptr_t native_cond_of(condition_variable& cv) {
    qk_unit::parked_waiter waiter(cv);  // a counted wait: notify_all() calls natively
    qk_test::reset();
    qk_test::start_recording();
    cv.notify_all();
    qk_test::stop_recording();
    std::uintptr_t target = 0;
    for (const qk_test::call_record& r : qk_test::recorded()) {
        if (r.fn == qk_test::function::pthread_cond_broadcast && pthread_equal(r.thread, pthread_self())) {
            target = r.target;
        }
    }
    qk_test::reset();
    return target;
}

// The calls made on the named targets by the calling thread while `f` runs,
// as "<function> <name>".
template <class F>
std::vector<std::string> calls_on(const std::map<std::uintptr_t, std::string>& names, F f) {
    qk_test::reset();
    qk_test::start_recording();
    f();
    qk_test::stop_recording();
    std::vector<std::string> calls;
    for (const qk_test::call_record& r : qk_test::recorded()) {
        const auto it = names.find(r.target);
        if (it == names.end() || !pthread_equal(r.thread, pthread_self())) continue;
        calls.push_back(std::string(qk_test::name(r.fn)) + " " + it->second);
    }
    qk_test::reset();
    return calls;
}

bool recording_available() {
    return qk_test::active(qk_test::function::pthread_mutex_lock) &&
           qk_test::active(qk_test::function::pthread_mutex_unlock) &&
           qk_test::active(qk_test::function::pthread_cond_broadcast);
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Two notifications fire in order of registration, each mutex unlocked
// before its condition is notified, the first pair done before the second.
TEST(ExitNotifications, FireInOrderOfRegistrationUnlockThenNotify) {
    if (!recording_available()) GTEST_SKIP() << "mutex and condition calls cannot be interposed in this build";
    mutex m1;
    mutex m2;
    condition_variable c1;
    condition_variable c2;
    const std::map<std::uintptr_t, std::string> names = {
        {address(&m1), "m1"}, {address(&m2), "m2"}, {native_cond_of(c1), "c1"}, {native_cond_of(c2), "c2"}};
    ASSERT_EQ(names.size(), 4u);

    thread t([&] {
        unique_lock<mutex> first(m1);
        notify_all_at_thread_exit(c1, std::move(first));
        unique_lock<mutex> second(m2);
        notify_all_at_thread_exit(c2, std::move(second));
    });
    std::shared_ptr<detail::thread_data_base> record = t.get_thread_info();
    t.join();
    EXPECT_TRUE(is_locked(m1));
    EXPECT_TRUE(is_locked(m2));
    // A wait on each condition, so that each notification calls natively.
    qk_unit::parked_waiter on_c1(c1), on_c2(c2);
    EXPECT_EQ(calls_on(names, [&] { record.reset(); }),
              (std::vector<std::string>{"pthread_mutex_unlock m1", "pthread_cond_broadcast c1",
                                        "pthread_mutex_unlock m2", "pthread_cond_broadcast c2"}));
    EXPECT_FALSE(is_locked(m1));
    EXPECT_FALSE(is_locked(m2));
}

// ---- Ready states ------------------------------------------------------------

// The smallest state that the record can make ready.
struct test_state final : detail::shared_state_base {};

// A state with three extra waiters; one waiter thread on `ready_waiters` and
// one on the second extra condition. Each waiter waits with `ready_mutex`
// and, when woken, reads `ready` under it.
class ready_probe {
public:
    ready_probe() : state(std::make_shared<test_state>()) {
        for (condition_variable& c : extra) state->extra_waiters.push_back(&c);
        start_waiter(state->ready_waiters, woken_[0]);
        start_waiter(extra[1], woken_[1]);
        unique_lock<mutex> lock(state->ready_mutex);
        waiters_ready_ = arrival_.wait_until(lock, qk_unit::deadline(), [&] { return waiting_ == 2; });
    }
    ~ready_probe() { join(); }

    void join() {
        for (std::thread& t : waiters_) {
            if (t.joinable()) t.join();
        }
    }
    bool waiters_ready() const { return waiters_ready_; }
    bool woken(int i) const { return woken_[i]; }
    bool ready() {
        unique_lock<mutex> lock(state->ready_mutex);
        return state->ready;
    }

    std::shared_ptr<test_state> state;
    condition_variable extra[3];

private:
    void start_waiter(condition_variable& cv, std::atomic<bool>& woken) {
        waiters_.emplace_back([this, &cv, &woken] {
            unique_lock<mutex> lock(state->ready_mutex);
            ++waiting_;
            arrival_.notify_all();
            woken = wait_for_flag(cv, lock, state->ready);
        });
    }

    condition_variable arrival_;
    int waiting_ = 0;
    bool waiters_ready_ = false;
    std::atomic<bool> woken_[2] = {{false}, {false}};
    std::vector<std::thread> waiters_;
};

TEST(ExitReadyStates, ThreadWithoutRecordRegistersNothing) {
    auto state = std::make_shared<test_state>();
    run_on_std_thread([&] {
        detail::make_ready_qen_kelvoat_thread_exit(state);
        EXPECT_EQ(state.use_count(), 1);
        EXPECT_FALSE(has_record());
    });
    EXPECT_FALSE(state->ready);
}

// On a library thread the record holds the state (once per registration)
// until it goes; then, under ready_mutex, the state is made ready and its
// waiters and every extra waiter are notified.
TEST(ExitReadyStates, LibraryThreadMakesReadyWhenItsRecordGoes) {
    ready_probe probe;
    ASSERT_TRUE(probe.waiters_ready());
    thread t([&] {
        detail::make_ready_qen_kelvoat_thread_exit(probe.state);
        detail::make_ready_qen_kelvoat_thread_exit(probe.state);
    });
    std::shared_ptr<detail::thread_data_base> record = t.get_thread_info();
    t.join();
    EXPECT_EQ(probe.state.use_count(), 3);
    EXPECT_FALSE(probe.ready());
    record.reset();
    probe.join();
    EXPECT_TRUE(probe.woken(0)) << "waiter on ready_waiters";
    EXPECT_TRUE(probe.woken(1)) << "waiter on the second extra condition";
    EXPECT_EQ(probe.state.use_count(), 1);
}

// Every notification happens while ready_mutex is held: ready_waiters first,
// then the extra waiters in list order, once per registration.
TEST(ExitReadyStates, NotifiesEveryWaiterUnderTheStateMutex) {
    if (!recording_available()) GTEST_SKIP() << "mutex and condition calls cannot be interposed in this build";
    auto state = std::make_shared<test_state>();
    condition_variable extra[3];
    for (condition_variable& c : extra) state->extra_waiters.push_back(&c);
    const std::map<std::uintptr_t, std::string> names = {
        {address(&state->ready_mutex), "ready_mutex"}, {native_cond_of(state->ready_waiters), "ready_waiters"},
        {native_cond_of(extra[0]), "extra 0"},         {native_cond_of(extra[1]), "extra 1"},
        {native_cond_of(extra[2]), "extra 2"}};
    ASSERT_EQ(names.size(), 5u);

    thread t([&] {
        detail::make_ready_qen_kelvoat_thread_exit(state);
        detail::make_ready_qen_kelvoat_thread_exit(state);
    });
    std::shared_ptr<detail::thread_data_base> record = t.get_thread_info();
    t.join();
    // A wait on each condition, so that each notification calls natively.
    qk_unit::parked_waiter on_ready(state->ready_waiters), on_0(extra[0]), on_1(extra[1]), on_2(extra[2]);
    const std::vector<std::string> once = {
        "pthread_mutex_lock ready_mutex",   "pthread_cond_broadcast ready_waiters",
        "pthread_cond_broadcast extra 0",   "pthread_cond_broadcast extra 1",
        "pthread_cond_broadcast extra 2",   "pthread_mutex_unlock ready_mutex"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(calls_on(names, [&] { record.reset(); }), twice);
    EXPECT_TRUE(state->ready);
}

// On a thread that the library did not start, once it has a record, a state
// is made ready when that thread exits.
TEST(ExitReadyStates, ExternalThreadWithRecordMakesReadyAtItsExit) {
    ready_probe probe;
    ASSERT_TRUE(probe.waiters_ready());
    std::thread t([&] {
        this_thread::at_thread_exit([] {});
        detail::make_ready_qen_kelvoat_thread_exit(probe.state);
        EXPECT_EQ(probe.state.use_count(), 2);
    });
    t.join();
    probe.join();
    EXPECT_TRUE(probe.ready());
    EXPECT_TRUE(probe.woken(0));
    EXPECT_TRUE(probe.woken(1));
    EXPECT_EQ(probe.state.use_count(), 1);
}

}  // namespace
