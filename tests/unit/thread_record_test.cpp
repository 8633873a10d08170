// The thread record: initial values, clean-up after a failed construction,
// and the order of the destructor (exit notifications, then ready states,
// then the members), including a lock_error while firing and the thread the
// record is destroyed on.
#include "parked_waiter.hpp"
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qen_kelvo::condition_variable;
using qen_kelvo::mutex;
using qen_kelvo::unique_lock;
using qen_kelvo::detail::externally_launched_thread;
using qen_kelvo::detail::shared_state_base;
using qen_kelvo::detail::thread_data_base;
using qk_test::function;
using qk_test::probe_record;
using strings = std::vector<std::string>;

// Joins the fixed text, ": " and the message that the library's own system category gives for ev,
// so the comparison is exact yet does not hard-code the platform's wording of errors such as
// EAGAIN.
std::string expected_what(const char* text, int ev) {
    return std::string(text) + ": " + qen_kelvo::system::system_category().message(ev);
}

// The interposer's scripts and call counts are global to the tests, so they are cleared on both
// sides of each one; a script left unconsumed by a failed test cannot then reach the next.
class ThreadRecord : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }

    // Skips the test when the interposer cannot see `fn` in this build.
    static bool need(function fn) { return qk_test::active(fn); }
};

// This has to be a macro used directly in the test body: GTEST_SKIP returns from the function it
// stands in, so inside a helper it would leave only the helper. The do/while makes it a single
// statement, and fn is both an enumerator of function and the text of the message.
#define QK_NEED(fn)                                                                         \
    do {                                                                                    \
        if (!need(function::fn)) GTEST_SKIP() << "interposer not active for " #fn;          \
    } while (0)

// Used by the tests that script a result for a lock or unlock. It returns from the test body as
// QK_NEED does, so it goes before any mutex is locked or thread is started.
#define QK_NOT_UNDER_TSAN()                                                                  \
    do {                                                                                     \
        if (qk_test::thread_sanitizer())                                                     \
            GTEST_SKIP() << "scripted lock/unlock results confuse ThreadSanitizer's model";  \
    } while (0)

// ---- Initial values ---------------------------------------------------------

void expect_initial_fields(const thread_data_base& r) {
    // interrupt_allowed is not checked here because the two kinds of record start with different
    // values; each caller checks its own.
    EXPECT_FALSE(r.keep_alive);
    EXPECT_EQ(r.native_thread, pthread_t(0));
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(r.join_claimed);
    EXPECT_FALSE(r.join_completed);
    EXPECT_EQ(r.exit_callbacks, nullptr);
    EXPECT_TRUE(r.tss_entries.empty());
    EXPECT_EQ(r.wait_mutex, nullptr);
    EXPECT_EQ(r.wait_cond, nullptr);
    EXPECT_TRUE(r.exit_notifications.empty());
    EXPECT_TRUE(r.exit_ready_states.empty());
    EXPECT_FALSE(r.interrupt_pending);
}

TEST_F(ThreadRecord, LibraryRecordStartsWithInterruptionAllowed) {
    const std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    expect_initial_fields(*r);
    EXPECT_TRUE(r->interrupt_allowed);
    // The first owner attached the weak self-reference.
    EXPECT_EQ(r->weak_from_this().lock(), r);
}

TEST_F(ThreadRecord, ExternalRecordStartsWithInterruptionDisallowed) {
    const std::shared_ptr<thread_data_base> r(new externally_launched_thread);
    expect_initial_fields(*r);
    EXPECT_FALSE(r->interrupt_allowed);
}

// ---- Construction failure ---------------------------------------------------

// A probe record that is always built in one static buffer, so that the
// addresses of its primitives are known before its construction fails.
struct placed_probe : probe_record {
    // A class-level operator new and delete pair. When the constructor throws, the new-expression
    // itself calls this operator delete, which is how the test sees that the memory was given
    // back.
    static void* operator new(std::size_t n);
    static void operator delete(void* p) noexcept;
    static bool freed;
};

// Room for one record, so only one placed_probe may be alive at a time. The alignment is the
// strictest fundamental one, as memory from an ordinary operator new would have.
alignas(std::max_align_t) unsigned char placed_storage[sizeof(placed_probe)];
bool placed_probe::freed = false;

void* placed_probe::operator new(std::size_t n) {
    if (n > sizeof placed_storage) throw std::bad_alloc();
    // Cleared on each allocation, so that a true value afterwards speaks of this record and not of
    // the one in an earlier case.
    freed = false;
    return placed_storage;
}
// The buffer is static, so there is nothing to release; the flag is the whole effect.
void placed_probe::operator delete(void*) noexcept { freed = true; }

// The primitives of a record built at `base`, named for the call log.
std::vector<qk_test::named_range> primitives_at(const void* base) {
    // Offsets taken from a record built normally; the layout is the same.
    const probe_record sample;
    const auto at = [&](const std::string& name, const void* member, std::size_t size) {
        // The member's distance from the start of the sample is added to base: a member 40 bytes
        // into the sample is named at base + 40. base must therefore be the address where a
        // probe_record starts. Nothing is read through it, so no record need exist there yet.
        const std::ptrdiff_t off = static_cast<const char*>(member) - reinterpret_cast<const char*>(&sample);
        return qk_test::named_range{name, reinterpret_cast<std::uintptr_t>(base) + off, size};
    };
    // The range of a condition_variable covers the native mutex and the native condition inside
    // it. That is why the logs below contain entries such as pthread_mutex_init:finish_condition
    // next to pthread_cond_init:finish_condition.
    return {at("state_mutex", &sample.state_mutex, sizeof(mutex)),
            at("finish_condition", &sample.finish_condition, sizeof(condition_variable)),
            at("pause_mutex", &sample.pause_mutex, sizeof(mutex)),
            at("pause_condition", &sample.pause_condition, sizeof(condition_variable))};
}

// One way for the construction to fail: the native call that returns an error, and what must be
// seen of it in the exception and in the call log.
struct construction_case {
    const char* label;
    function fn;  // the init call that fails
    // Counted per native function over the whole record. The mutex inits come in the order
    // state_mutex, finish_condition, pause_mutex, pause_condition, so 2 makes pause_mutex fail;
    // the cond inits are counted apart, so 1 there means pause_condition.
    unsigned skip;  // how many of its calls succeed first
    int error;
    const char* text;
    strings calls;  // every call on the record's primitives, in order
};

// Lets the test framework print a failing parameter by its label instead of dumping the bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const construction_case& c) { return os << c.label; }

// Compared character by character with what(), so the space after the colons is part of the
// expectation.
constexpr const char* mutex_text = "qen_kelvo:: mutex constructor failed in pthread_mutex_init";
constexpr const char* cv_mutex_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
constexpr const char* cv_cond_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_cond_init";

// These lists are the opening calls shared by several cases. Each ends with the init of the step
// it is named after, whether that call succeeds or is the one made to fail, because a failed call
// is logged too. They must stay above construction_cases, which copies them during static
// initialisation, in order of definition.
const strings built_state = {"pthread_mutex_init:state_mutex"};
const strings built_finish = {"pthread_mutex_init:state_mutex", "pthread_mutex_init:finish_condition",
                              "pthread_cond_init:finish_condition"};
const strings built_pause_mutex = {"pthread_mutex_init:state_mutex", "pthread_mutex_init:finish_condition",
                                   "pthread_cond_init:finish_condition", "pthread_mutex_init:pause_mutex"};

// The first list is taken by value, so appending leaves the shared constant unchanged.
strings cat(strings a, const strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A primitive whose own init failed must not appear among the destroy calls. In
// finish_condition_cond the condition's mutex was already built, so it is destroyed, then
// state_mutex, but there is no pthread_cond_destroy. A fully built condition variable shows two
// calls, mutex before cond. A new primitive in the record changes these lists and the skip counts
// of the cases after it.
const construction_case construction_cases[] = {
    {"state_mutex", function::pthread_mutex_init, 0, EAGAIN, mutex_text, {"pthread_mutex_init:state_mutex"}},
    {"finish_condition_mutex", function::pthread_mutex_init, 1, ENOMEM, cv_mutex_text,
     cat(built_state, {"pthread_mutex_init:finish_condition", "pthread_mutex_destroy:state_mutex"})},
    {"finish_condition_cond", function::pthread_cond_init, 0, EAGAIN, cv_cond_text,
     cat(built_finish, {"pthread_mutex_destroy:finish_condition", "pthread_mutex_destroy:state_mutex"})},
    {"pause_mutex", function::pthread_mutex_init, 2, ENOMEM, mutex_text,
     cat(built_pause_mutex, {"pthread_mutex_destroy:finish_condition", "pthread_cond_destroy:finish_condition",
                             "pthread_mutex_destroy:state_mutex"})},
    {"pause_condition_mutex", function::pthread_mutex_init, 3, EAGAIN, cv_mutex_text,
     cat(built_pause_mutex,
         {"pthread_mutex_init:pause_condition", "pthread_mutex_destroy:pause_mutex",
          "pthread_mutex_destroy:finish_condition", "pthread_cond_destroy:finish_condition",
          "pthread_mutex_destroy:state_mutex"})},
    {"pause_condition_cond", function::pthread_cond_init, 1, ENOMEM, cv_cond_text,
     cat(built_pause_mutex,
         {"pthread_mutex_init:pause_condition", "pthread_cond_init:pause_condition",
          "pthread_mutex_destroy:pause_condition", "pthread_mutex_destroy:pause_mutex",
          "pthread_mutex_destroy:finish_condition", "pthread_cond_destroy:finish_condition",
          "pthread_mutex_destroy:state_mutex"})},
};

// WithParamInterface adds the parameter to the existing fixture, so the resets in SetUp and
// TearDown and the need() helper apply here as well.
class RecordConstructionFailure : public ThreadRecord,
                                  public ::testing::WithParamInterface<construction_case> {};

TEST_P(RecordConstructionFailure, DestroysExactlyTheBuiltPrimitivesInReverseOrder) {
    const construction_case& c = GetParam();
    // The failing function is known only at run time, so QK_NEED, which pastes an enumerator name,
    // cannot be used for it.
    if (!need(c.fn) || !need(function::pthread_mutex_destroy) || !need(function::pthread_cond_destroy))
        GTEST_SKIP() << "interposer not active for the construction calls";
    // Must come before the script and the recording: it builds a complete sample record, whose
    // init calls would otherwise use up the skip count and take the scripted error.
    const auto ranges = primitives_at(placed_storage);
    qk_test::reset();
    qk_test::script(c.fn, {c.error}, qk_test::options().from_this_thread().skip(c.skip));
    qk_test::start_recording();
    bool thrown = false;
    try {
        // If the constructor throws, the delete is never reached and the buffer is released by the
        // new-expression. If it does not throw, the record is destroyed normally and the test
        // fails on thrown.
        delete new placed_probe;
    } catch (const qen_kelvo::thread_resource_error& e) {
        thrown = true;
        EXPECT_EQ(e.code().value(), c.error);
        EXPECT_EQ(e.code().category(), qen_kelvo::system::system_category());
        EXPECT_EQ(std::string(e.what()), expected_what(c.text, c.error));
    }
    qk_test::stop_recording();
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(placed_probe::freed) << "the memory of the partly built record was not freed";
    EXPECT_EQ(qk_test::named_calls(ranges), c.calls);
}

// The label becomes part of the test's name, so labels must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachPrimitive, RecordConstructionFailure, ::testing::ValuesIn(construction_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ThreadRecord, DestructionRetriesDestroyCallsThatReturnEintr) {
    QK_NEED(pthread_mutex_destroy);
    QK_NEED(pthread_cond_destroy);
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    const auto ranges = primitives_at(r.get());
    // The script is tied to the address of state_mutex, so the other mutexes of the record are
    // destroyed without interference. Two calls return EINTR and the third is passed on to the
    // real function.
    qk_test::script(function::pthread_mutex_destroy, {EINTR, EINTR, qk_test::real},
                    qk_test::options().on(&r->state_mutex));
    qk_test::start_recording();
    r.reset();
    qk_test::stop_recording();
    // The members go in reverse order of construction, and state_mutex, the last, appears three
    // times: two interrupted attempts and the one that succeeds.
    const strings expected = {
        "pthread_mutex_destroy:pause_condition", "pthread_cond_destroy:pause_condition",
        "pthread_mutex_destroy:pause_mutex",     "pthread_mutex_destroy:finish_condition",
        "pthread_cond_destroy:finish_condition", "pthread_mutex_destroy:state_mutex",
        "pthread_mutex_destroy:state_mutex",     "pthread_mutex_destroy:state_mutex"};
    EXPECT_EQ(qk_test::named_calls(ranges), expected);
}

// ---- Exit notifications -----------------------------------------------------

TEST_F(ThreadRecord, NotificationsReleaseMutexThenNotifyPairByPairInOrder) {
    QK_NEED(pthread_mutex_unlock);
    QK_NEED(pthread_cond_broadcast);
    mutex m1, m2;
    condition_variable cv1, cv2;
    // Both mutexes are locked by this thread, and the record is also destroyed on it, because a
    // mutex has to be unlocked by the thread that owns it.
    m1.lock();
    m2.lock();
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    r->exit_notifications = {{&cv1, &m1}, {&cv2, &m2}};
    // A wait on each condition, so that each notification calls natively.
    qk_unit::parked_waiter on_cv1(cv1), on_cv2(cv2);
    qk_test::start_recording();
    r.reset();
    qk_test::stop_recording();
    // Each mutex is given up before its condition is touched, and the second pair starts only when
    // the first is finished. The lock and unlock around each broadcast are those of the condition
    // variable's inner mutex.
    const strings expected = {
        "pthread_mutex_unlock:m1", "pthread_mutex_lock:cv1", "pthread_cond_broadcast:cv1",
        "pthread_mutex_unlock:cv1", "pthread_mutex_unlock:m2", "pthread_mutex_lock:cv2",
        "pthread_cond_broadcast:cv2", "pthread_mutex_unlock:cv2"};
    EXPECT_EQ(qk_test::named_calls({qk_test::range_of("m1", m1), qk_test::range_of("m2", m2),
                                    qk_test::range_of("cv1", cv1), qk_test::range_of("cv2", cv2)}),
              expected);
}

// The same from the waiters' side, without the interposer: each waiter sleeps
// in its condition with its mutex given up; the record's holder takes the
// mutex, publishes the outcome and hands the locked mutex over. Only the
// record's destruction can then wake the waiter.
TEST_F(ThreadRecord, NotificationsWakeWaitersOfBothPairs) {
    // m guards waiting and value. woken is written by the waiter and read here only after the
    // join, so it needs no lock.
    struct pair_state {
        mutex m;
        condition_variable cv;
        bool waiting = false;
        bool value = false;
        bool woken = false;
    } pairs[2];
    std::vector<std::thread> waiters;
    for (pair_state& p : pairs) {
        waiters.emplace_back([&p] {
            unique_lock<mutex> lock(p.m);
            p.waiting = true;
            // The predicate form goes back to sleep after a spurious wake-up; the wait ends once
            // value is seen set or the deadline has passed.
            p.woken = p.cv.wait_for(lock, qk_test::deadline, [&p] { return p.value; });
        });
    }
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    for (pair_state& p : pairs) {
        // The waiter gave the mutex up inside its wait once `waiting` is seen.
        const auto until = std::chrono::steady_clock::now() + qk_test::deadline;
        for (;;) {
            p.m.lock();
            // Leaves the loop with p.m still locked, which the hand-over below depends on; only
            // the retry path unlocks it, so that the waiter can get in.
            if (p.waiting || std::chrono::steady_clock::now() > until) break;
            p.m.unlock();
            std::this_thread::yield();
        }
        ASSERT_TRUE(p.waiting);
        p.value = true;
        r->exit_notifications.emplace_back(&p.cv, &p.m);  // handed over locked
    }
    // Drops the only reference, so the destructor runs here, on the thread that locked both
    // mutexes.
    r.reset();
    for (std::thread& w : waiters) w.join();
    EXPECT_TRUE(pairs[0].woken);
    EXPECT_TRUE(pairs[1].woken);
}

// ---- Ready states -----------------------------------------------------------

struct test_state : shared_state_base {
    // An optional hook, run at the start of the destructor while the base part of the state is
    // still intact. It lets a test note the moment when the last reference goes.
    std::function<void()> on_destroy;
    ~test_state() override {
        if (on_destroy) on_destroy();
    }
};

TEST_F(ThreadRecord, ReadyStateNotifiesAllWaitersInListOrderUnderItsMutex) {
    QK_NEED(pthread_mutex_lock);
    QK_NEED(pthread_mutex_unlock);
    QK_NEED(pthread_cond_broadcast);
    // With no extra waiters only ready_waiters is notified; with three, the extra ones must follow
    // in the order in which they were added.
    for (const int extra : {0, 3}) {
        SCOPED_TRACE(extra);
        qk_test::reset();
        const auto s = std::make_shared<test_state>();
        condition_variable e[3];
        for (int i = 0; i < extra; ++i) s->extra_waiters.push_back(&e[i]);
        std::shared_ptr<thread_data_base> r = qk_test::make_probe();
        // The record's copy is the second reference to the state, so the count goes from 2 back to
        // 1 when the record has let go of it.
        r->exit_ready_states.push_back(s);
        // A wait on each condition, so that each notification calls natively.
        qk_unit::parked_waiter on_ready(s->ready_waiters);
        std::vector<std::unique_ptr<qk_unit::parked_waiter>> on_extra;
        for (int i = 0; i < extra; ++i) on_extra.push_back(std::make_unique<qk_unit::parked_waiter>(e[i]));
        qk_test::start_recording();
        r.reset();
        qk_test::stop_recording();
        EXPECT_TRUE(s->ready);
        EXPECT_EQ(s.use_count(), 1) << "the record's reference to the state was not released";
        // ready_mutex is the first lock and the last unlock, so it is held across the whole
        // series. Without extra waiters this makes 5 calls; with three it makes 4 + 3 * 3 + 1 =
        // 14.
        strings expected = {"pthread_mutex_lock:ready_mutex", "pthread_mutex_lock:ready_waiters",
                            "pthread_cond_broadcast:ready_waiters", "pthread_mutex_unlock:ready_waiters"};
        for (int i = 0; i < extra; ++i) {
            const std::string n = "e" + std::to_string(i);
            expected.insert(expected.end(), {"pthread_mutex_lock:" + n, "pthread_cond_broadcast:" + n,
                                             "pthread_mutex_unlock:" + n});
        }
        expected.push_back("pthread_mutex_unlock:ready_mutex");
        // All three extra conditions are named even in the round that uses none, so a stray call
        // on one of them would show up as a surplus entry.
        EXPECT_EQ(qk_test::named_calls({qk_test::range_of("ready_mutex", s->ready_mutex),
                                        qk_test::range_of("ready_waiters", s->ready_waiters),
                                        qk_test::range_of("e0", e[0]), qk_test::range_of("e1", e[1]),
                                        qk_test::range_of("e2", e[2])}),
                  expected);
    }
}

// Waiters on `ready_waiters` and on each extra waiter sleep with ready_mutex
// given up; the record's destruction must wake every one of them.
TEST_F(ThreadRecord, ReadyStateWakesWaitersOfEveryCondition) {
    const auto s = std::make_shared<test_state>();
    condition_variable e[3];
    for (condition_variable& c : e) s->extra_waiters.push_back(&c);
    std::vector<condition_variable*> conds = {&s->ready_waiters, &e[0], &e[1], &e[2]};
    int waiting = 0;
    // A vector of char, not of bool: each waiter writes its own element without a common lock, and
    // the packed bits of vector<bool> would make those writes a data race.
    std::vector<char> woken(conds.size(), 0);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < conds.size(); ++i) {
        waiters.emplace_back([&, i] {
            unique_lock<mutex> lock(s->ready_mutex);
            ++waiting;
            woken[i] = conds[i]->wait_for(lock, qk_test::deadline, [&] { return s->ready; });
        });
    }
    const auto until = std::chrono::steady_clock::now() + qk_test::deadline;
    for (;;) {
        unique_lock<mutex> lock(s->ready_mutex);
        // waiting is counted under ready_mutex, and a waiter gives that mutex up only by going to
        // sleep in its condition. Reading 4 here with the mutex held therefore means that all four
        // have begun their wait.
        if (waiting == static_cast<int>(conds.size()) || std::chrono::steady_clock::now() > until) break;
        lock.unlock();
        std::this_thread::yield();
    }
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    r->exit_ready_states.push_back(s);
    r.reset();
    for (std::thread& w : waiters) w.join();
    for (std::size_t i = 0; i < conds.size(); ++i) EXPECT_TRUE(woken[i]) << "waiter " << i;
}

TEST_F(ThreadRecord, StatesAreReleasedOnlyAfterAllWereMadeReady) {
    // Placed second in the record's list, behind a state that nobody else owns. Releasing each
    // state right after marking it would destroy the first while this one is not yet ready, and
    // the hook would note false.
    const auto kept = std::make_shared<test_state>();
    bool kept_ready_when_first_released = false;
    bool first_released = false;
    {
        auto first = std::make_shared<test_state>();
        // The captured locals outlive the hook, because the state is destroyed inside the block
        // below them.
        first->on_destroy = [&] {
            first_released = true;
            kept_ready_when_first_released = kept->ready;
        };
        std::shared_ptr<thread_data_base> r = qk_test::make_probe();
        r->exit_ready_states.push_back(std::move(first));  // the record's is the last reference
        r->exit_ready_states.push_back(kept);
        r.reset();
    }
    EXPECT_TRUE(first_released);
    EXPECT_TRUE(kept_ready_when_first_released);
    EXPECT_TRUE(kept->ready);
}

// ---- Storage left over ------------------------------------------------------

struct counting_cleanup : qen_kelvo::detail::tss_cleanup_function {
    int calls = 0;
    void operator()(void*) override { ++calls; }
};

TEST_F(ThreadRecord, LeftoverStorageIsDeletedWithoutCleanupCalls) {
    const auto cleanup = std::make_shared<counting_cleanup>();
    int values[2] = {1, 2};
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    // The entries are keyed by address, so the two array elements give two separate entries. Each
    // node shares ownership of the cleanup object, and use_count() falls back to 1 only when both
    // nodes are gone.
    r->tss_entries.emplace(&values[0], qen_kelvo::detail::tss_data_node(cleanup, &values[0]));
    r->tss_entries.emplace(&values[1], qen_kelvo::detail::tss_data_node(cleanup, &values[1]));
    r.reset();
    EXPECT_EQ(cleanup->calls, 0);
    EXPECT_EQ(cleanup.use_count(), 1) << "the map's references to the cleanup were not released";
}

// ---- lock_error while firing ------------------------------------------------

TEST_F(ThreadRecord, FailedNotificationUnlockStopsFiringAndStaysInside) {
    QK_NOT_UNDER_TSAN();
    QK_NEED(pthread_mutex_unlock);
    QK_NEED(pthread_cond_broadcast);
    QK_NEED(pthread_mutex_destroy);
    mutex m1, m2;
    condition_variable cv1, cv2;
    m1.lock();
    m2.lock();
    const auto s = std::make_shared<test_state>();
    const auto cleanup = std::make_shared<counting_cleanup>();
    int value = 0;
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    r->exit_notifications = {{&cv1, &m1}, {&cv2, &m2}};
    r->exit_ready_states.push_back(s);
    r->tss_entries.emplace(&value, qen_kelvo::detail::tss_data_node(cleanup, &value));
    // Taken while the record is alive and before the recording starts, so that the calls of the
    // sample record do not enter the log.
    const auto ranges = primitives_at(r.get());
    // The first unlock of m1 returns EPERM without unlocking anything. It is the very first step
    // of the firing, so whatever is fired after it would show that the error was ignored.
    qk_test::script(function::pthread_mutex_unlock, {EPERM}, qk_test::options().on(&m1));
    qk_test::start_recording();
    // The error has to be caught within the destructor: an exception leaving it would end the
    // program instead of failing this expectation.
    EXPECT_NO_THROW(r.reset());
    qk_test::stop_recording();
    // The firing stopped at the first pair: nothing later was fired ...
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_unlock, &m2), 0u);
    const strings fired = qk_test::named_calls({qk_test::range_of("cv1", cv1), qk_test::range_of("cv2", cv2),
                                                qk_test::range_of("ready_mutex", s->ready_mutex)});
    // The streamed front() is evaluated only when the expectation fails, that is when the list has
    // an element.
    EXPECT_TRUE(fired.empty()) << fired.front();
    EXPECT_FALSE(s->ready);
    // ... and every member was destroyed all the same.
    EXPECT_EQ(s.use_count(), 1);
    EXPECT_EQ(cleanup.use_count(), 1);
    const strings destroyed = qk_test::named_calls(ranges);
    // Only the two ends are checked: pause_condition goes first and state_mutex last, so one call
    // on each shows that the destruction ran through, and did so once.
    EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), "pthread_mutex_destroy:state_mutex"), 1);
    EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), "pthread_cond_destroy:pause_condition"), 1);
    m1.unlock();  // the scripted failure left it really locked
    // The firing never reached m2, so it is still held from the start of the test; destroying a
    // locked mutex is undefined behaviour.
    m2.unlock();
}

TEST_F(ThreadRecord, FailedReadyMutexLockStopsAtThatState) {
    QK_NOT_UNDER_TSAN();
    QK_NEED(pthread_mutex_lock);
    const auto s1 = std::make_shared<test_state>();
    const auto s2 = std::make_shared<test_state>();
    const auto s3 = std::make_shared<test_state>();
    std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    r->exit_ready_states = {s1, s2, s3};
    // The failure is placed in the middle of three states, so one test shows what happens before
    // it, at it and after it.
    qk_test::script(function::pthread_mutex_lock, {EINVAL}, qk_test::options().on(&s2->ready_mutex));
    EXPECT_NO_THROW(r.reset());
    EXPECT_TRUE(s1->ready);
    // ready is set only under the state's mutex, so a state whose lock failed stays as it was, and
    // the one behind it is not even tried.
    EXPECT_FALSE(s2->ready);
    EXPECT_FALSE(s3->ready);
    EXPECT_EQ(qk_test::calls(function::pthread_mutex_lock, &s3->ready_mutex), 0u);
    // Stopping early must not leak: the record still drops its three references, those to the
    // states it never made ready included.
    EXPECT_EQ(s1.use_count(), 1);
    EXPECT_EQ(s2.use_count(), 1);
    EXPECT_EQ(s3.use_count(), 1);
}

// ---- The thread the record is destroyed on ----------------------------------

TEST_F(ThreadRecord, DestroyedOnTheThreadThatDropsTheLastReference) {
    qk_test::destruction_note note;
    std::shared_ptr<thread_data_base> r = qk_test::make_probe({}, &note);
    pthread_t dropper{};
    // The reference is moved into the closure, so this thread keeps none and the reset() inside is
    // the last drop. mutable is needed because a captured object is otherwise const in the body.
    std::thread other([&dropper, held = std::move(r)]() mutable {
        dropper = pthread_self();
        held.reset();
    });
    other.join();
    ASSERT_TRUE(note.happened);
    // pthread_t is opaque, so thread ids are compared with pthread_equal() and not with ==. note
    // and dropper are read only after the join.
    EXPECT_TRUE(pthread_equal(note.thread, dropper));
}

TEST_F(ThreadRecord, JoinThatDropsTheLastReferenceDestroysOnTheJoiner) {
    qk_test::destruction_note note;
    pthread_t body_thread{};
    // The record is passed on as a temporary, so the test holds no reference that could keep it
    // alive past the join.
    qen_kelvo::thread t(qen_kelvo::detail::adopt_record,
                        qk_test::make_probe([&body_thread] { body_thread = pthread_self(); }, &note));
    ASSERT_TRUE(t.start_thread_noexcept());
    qk_test::join_or_die(t, "the record's thread");
    ASSERT_TRUE(note.happened);
    EXPECT_TRUE(pthread_equal(note.thread, pthread_self()));
    // Rules out that the record was already destroyed on its own thread when the body ended.
    EXPECT_FALSE(pthread_equal(note.thread, body_thread));
}

}  // namespace
