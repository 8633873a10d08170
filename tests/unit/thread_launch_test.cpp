// Starting threads: the ends of a body (return, thread_interrupted), a body
// that is over before the start returns, detached starts, failed starts,
// how a thread's callable and arguments are passed, and the handle's move
// rules.
#include "thread_test_util.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <ostream>
#include <sched.h>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

using qen_kelvo::mutex;
using qen_kelvo::thread;
using qen_kelvo::thread_attributes;
using qen_kelvo::unique_lock;
using qen_kelvo::detail::adopt_record;
using qen_kelvo::detail::thread_data_base;
using qk_test::function;

// TearDown also runs after a fatal failure or a skip in the test body, so a test that leaves early
// still ends in a reset, and the next one does not meet its scripted failures.
class Launch : public ::testing::Test {
protected:
    void SetUp() override { qk_test::reset(); }
    void TearDown() override { qk_test::reset(); }
};

// GTEST_SKIP returns from the function it stands in, so use this directly in a test body: inside a
// helper it would leave the helper alone and the test would go on. It belongs before the first
// script() call for the same function.
#define QK_NEED(fn)                                                                \
    do {                                                                           \
        if (!qk_test::active(function::fn)) GTEST_SKIP() << "interposer not active for " #fn; \
    } while (0)

// Takes state_mutex itself, so call it without that lock held. The wait predicate in BodyEnd reads
// the field directly because it already owns the mutex.
bool finished(thread_data_base& r) {
    qen_kelvo::lock_guard<mutex> lock(r.state_mutex);
    return r.finished;
}

// ---- The ends of a body -----------------------------------------------------

enum class body_end { returns, throws_interrupted, interrupted_at_point };

// googletest prints the parameter of a failed case with this operator. It finds it by
// argument-dependent lookup, so it has to stay in the namespace of body_end.
std::ostream& operator<<(std::ostream& os, body_end b) {
    return os << (b == body_end::returns ? "returns"
                  : b == body_end::throws_interrupted ? "throws_interrupted"
                                                      : "interrupted_at_point");
}

class BodyEnd : public Launch, public ::testing::WithParamInterface<body_end> {};

// Runs the same checks for each way a body can end. The body is held at the go latch while the
// test takes the record's lock; the test then waits for the finish notification itself, as a
// joiner would, before it makes the real join.
TEST_P(BodyEnd, FinishesAfterTheDrainAndWakesAWaitingJoiner) {
    const body_end how = GetParam();
    qk_test::latch started, go;
    std::atomic<bool> drain_ran{false};
    // Starts as true while drain_ran starts as false, so an exit function that never runs fails
    // both checks below.
    std::atomic<bool> finished_seen_by_drain{true};
    std::atomic<bool> past_the_end{false};
    thread t([&] {
        qen_kelvo::this_thread::at_thread_exit([&] {
            thread_data_base* const self = qen_kelvo::detail::get_current_thread_data();
            finished_seen_by_drain = finished(*self);
            drain_ran = true;
        });
        // Counted down after at_thread_exit(), so once the test passes started.wait() the exit
        // function is registered.
        started.count_down();
        if (!go.wait()) return;
        if (how == body_end::throws_interrupted) throw qen_kelvo::thread_interrupted();
        if (how == body_end::interrupted_at_point) qen_kelvo::this_thread::interruption_point();
        // Reached with a throwing kind only if the exception did not leave the body. For
        // body_end::returns the flag is not touched.
        if (how != body_end::returns) past_the_end = true;
    });
    // A second owner of the record: the join empties the handle, and the checks after it still
    // read the record's fields.
    const std::shared_ptr<thread_data_base> r = t.get_thread_info();
    ASSERT_TRUE(started.wait());
    // The body is still held, since go is counted down later, so the request is already pending
    // when the body reaches interruption_point().
    if (how == body_end::interrupted_at_point) t.interrupt();
    bool woken;
    {
        // The body cannot finish before this thread waits: finishing needs
        // state_mutex, which the wait gives up.
        unique_lock<mutex> lock(r->state_mutex);
        go.count_down();
        woken = r->finish_condition.wait_for(lock, qk_test::deadline, [&] { return r->finished; });
    }
    EXPECT_TRUE(woken);
    // Deliberately checked before the join. The finished flag may be set only after the exit
    // functions have run, so seeing it is enough to expect drain_ran.
    EXPECT_TRUE(drain_ran);
    EXPECT_FALSE(finished_seen_by_drain) << "the record was marked finished before the drain";
    EXPECT_FALSE(past_the_end);
    EXPECT_TRUE(t.joinable()) << "a finished thread stays joinable until joined";
    qk_test::join_or_die(t, "the body");
    EXPECT_FALSE(t.joinable());
    EXPECT_FALSE(r->keep_alive);
    qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
    EXPECT_TRUE(r->join_claimed);
    EXPECT_TRUE(r->join_completed);
    // In the interrupted case the request was used up by the throw at the interruption point; in
    // the other two cases none was made.
    EXPECT_FALSE(r->interrupt_pending);
}

INSTANTIATE_TEST_SUITE_P(Ends, BodyEnd,
                         ::testing::Values(body_end::returns, body_end::throws_interrupted,
                                           body_end::interrupted_at_point),
                         [](const auto& info) {
                             // The names are spelled out again because a parameterised test name
                             // may hold only letters, digits and underscores, and it becomes part
                             // of the name used to filter tests.
                             switch (info.param) {
                             case body_end::returns: return "returns";
                             case body_end::throws_interrupted: return "throws_interrupted";
                             default: return "interrupted_at_point";
                             }
                         });

// The three locals start with the values that fail the checks, so a body that never ran cannot
// pass. They need no atomics: the body writes them, and the join comes before the test reads them.
TEST_F(Launch, RunningRecordIsCurrentInterruptibleAndHandedOver) {
    thread_data_base* current = nullptr;
    bool allowed = false;
    bool keep_alive_set = true;
    const std::shared_ptr<thread_data_base> r = qk_test::make_probe([&] {
        current = qen_kelvo::detail::get_current_thread_data();
        allowed = current->interrupt_allowed;
        keep_alive_set = static_cast<bool>(current->keep_alive);
    });
    // Builds a handle around an existing record without starting it. The test can then keep its
    // own reference and see the result of the start as a bool instead of an exception.
    thread t(adopt_record, r);
    ASSERT_TRUE(t.start_thread_noexcept());
    qk_test::join_or_die(t, "the body");
    EXPECT_EQ(current, r.get());
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(keep_alive_set) << "the entry routine did not take the reference over";
    EXPECT_TRUE(finished(*r));
}

// ---- A body that is over before the start returns ---------------------------

// The starting thread is pinned to one processor and given the idle policy;
// the new thread, on the same processor with the normal policy, preempts it
// as soon as it is woken, and runs to its end before the start returns.
struct early_end_outcome {
    // Set once the start with the explicit policy has succeeded. If it is false, the caller skips
    // the test and does not judge the other fields.
    bool set_up = false;
    bool started = false;
    bool ended_first = false;
    bool joined = false;
    bool finished = false;
    pthread_t starter{};
};

// Works on a thread of its own, so the pinning and the idle policy end with that thread and do not
// slow or confine the test runner. The note must outlive the call, because the record's
// destruction is reported through it.
early_end_outcome start_from_idle_thread(bool detached, qk_test::destruction_note& note) {
    early_end_outcome out;
    std::thread starter([&] {
        out.starter = pthread_self();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        // Zeroed because SCHED_IDLE and SCHED_OTHER both accept only priority 0.
        sched_param idle{};
        if (sched_setaffinity(0, sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
            return;
        thread_attributes attrs;
        attrs.set_detached(detached);
        sched_param normal{};
        // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit SCHED_IDLE and have no
        // reason to preempt its starter. The processor mask is inherited, which keeps both threads
        // on the same processor.
        if (pthread_attr_setinheritsched(attrs.native_handle(), PTHREAD_EXPLICIT_SCHED) != 0 ||
            pthread_attr_setschedpolicy(attrs.native_handle(), SCHED_OTHER) != 0 ||
            pthread_attr_setschedparam(attrs.native_handle(), &normal) != 0)
            return;
        std::atomic<bool> body_done{false};
        thread t(adopt_record, qk_test::make_probe([&body_done] { body_done = true; }, &note));
        // No extra reference is taken for a detached start: it would outlast the start's own
        // reference and change which thread destroys the record.
        const std::shared_ptr<thread_data_base> r = detached ? nullptr : t.get_thread_info();
        out.started = t.start_thread_noexcept(attrs);
        // Read directly after the start, before a join or wait gives a late body the time to catch
        // up.
        out.ended_first = body_done;
        if (!out.started) {
            // The explicit policy was refused: not a fault of the start.
            if (t.start_thread_noexcept()) qk_test::join_or_die(t, "the fallback body");
            return;
        }
        out.set_up = true;
        if (!detached) {
            qk_test::join_or_die(t, "the early body");
            out.joined = true;
            out.finished = finished(*r);
        } else {
            // body_done lives on this stack: wait until the record is gone.
            (void)note.destroyed.wait();
        }
    });
    starter.join();
    return out;
}

// The order depends on the scheduler, so a run in which the body came late is reported as skipped,
// not failed. The checks on the join, the finished flag and the record's destruction are made in
// either order.
TEST_F(Launch, BodyThatEndsBeforeTheStartReturns) {
    bool always_first = true;
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "joinable");
        qk_test::destruction_note note;
        const early_end_outcome out = start_from_idle_thread(detached, note);
        if (!out.set_up) GTEST_SKIP() << "cannot pin the starting thread or change its policy";
        ASSERT_TRUE(note.destroyed.wait());
        if (!detached) {
            EXPECT_TRUE(out.joined);
            EXPECT_TRUE(out.finished);
        } else if (out.ended_first) {
            // The entry routine let go first: the start's own reference was the last.
            EXPECT_TRUE(pthread_equal(note.thread, out.starter));
        }
        always_first = always_first && out.ended_first;
    }
    if (!always_first) GTEST_SKIP() << "the scheduler did not always run the body first";
}

// ---- Detached starts --------------------------------------------------------

TEST_F(Launch, DetachedStartEmptiesTheHandleAndTheThreadDestroysTheRecord) {
    qk_test::destruction_note note;
    qk_test::latch go;
    pthread_t body_thread{};
    auto owned = qk_test::make_probe(
        [&] {
            body_thread = pthread_self();
            (void)go.wait();
        },
        &note);
    // A plain pointer, because an owning one would keep the record alive past the body's thread
    // and spoil the last check. It may be used only while the body is blocked, that is, before go
    // is counted down.
    thread_data_base* const r = owned.get();
    thread t(adopt_record, std::move(owned));
    thread_attributes attrs;
    attrs.set_detached(true);
    EXPECT_TRUE(attrs.is_detached());
    ASSERT_TRUE(t.start_thread_noexcept(attrs));
    EXPECT_FALSE(t.joinable());
    {
        // Still alive: the blocked thread holds it.
        qen_kelvo::lock_guard<mutex> lock(r->state_mutex);
        // Both flags are set although nobody joined: a detached start leaves the record as if its
        // join had been claimed and completed.
        EXPECT_TRUE(r->join_claimed);
        EXPECT_TRUE(r->join_completed);
    }
    go.count_down();
    ASSERT_TRUE(note.destroyed.wait());
    // The body's thread destroyed the record, so neither the handle nor the starting thread still
    // held a reference.
    EXPECT_TRUE(pthread_equal(note.thread, body_thread));
}

TEST_F(Launch, PublicConstructorWithAttributes) {
    qk_test::latch ran;
    {
        thread_attributes attrs;
        attrs.set_detached(true);
        thread t(attrs, [&ran] { ran.count_down(); });
        EXPECT_FALSE(t.joinable());
    }
    EXPECT_TRUE(ran.wait());

    // A joinable start with attributes behaves as the default one, and the
    // attributes reach the new thread.
    thread_attributes attrs;
    // 4 * 1048576 = 4194304 bytes. The new thread measures its own stack, and the check is "at
    // least", since the system may provide more than was asked for.
    const std::size_t wanted = 4u << 20;
    attrs.set_stack_size(wanted);
    EXPECT_EQ(attrs.get_stack_size(), wanted);
    std::size_t got = 0;
    thread t(attrs, [&got] {
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            (void)pthread_attr_getstacksize(&a, &got);
            (void)pthread_attr_destroy(&a);
        }
    });
    EXPECT_TRUE(t.joinable());
    qk_test::join_or_die(t, "the body");
    EXPECT_GE(got, wanted);
}

// ---- Failed starts ----------------------------------------------------------

TEST_F(Launch, FailedCreateKeepsTheRecordInTheHandle) {
    QK_NEED(pthread_create);
    for (const bool with_attributes : {false, true}) {
        SCOPED_TRACE(with_attributes ? "with attributes" : "default");
        bool ran = false;
        const std::shared_ptr<thread_data_base> r = qk_test::make_probe([&ran] { ran = true; });
        thread t(adopt_record, r);
        thread_attributes attrs;
        // Holds one error, meant for this thread's calls: the first start meets EAGAIN and the
        // restart below reaches the real pthread_create.
        qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread());
        EXPECT_FALSE(with_attributes ? t.start_thread_noexcept(attrs) : t.start_thread_noexcept());
        // Nothing left over means the scripted error was consumed, so the start failed in
        // pthread_create and not at some earlier step.
        EXPECT_EQ(qk_test::unused(function::pthread_create), 0u);
        EXPECT_TRUE(t.joinable());
        // A third reference here would be one taken for the new thread and not given back when the
        // create failed.
        EXPECT_EQ(r.use_count(), 2) << "test and handle only";
        EXPECT_EQ(t.get_thread_info(), r);
        EXPECT_FALSE(r->keep_alive);
        EXPECT_FALSE(finished(*r));
        // The record can still be started.
        ASSERT_TRUE(t.start_thread_noexcept());
        qk_test::join_or_die(t, "the restarted body");
        EXPECT_TRUE(ran);
    }
}

TEST_F(Launch, ConstructorThrowsWhenTheThreadCannotBeCreated) {
    QK_NEED(pthread_create);
    // Counts the copies of the callable: each lambda captures token, so any copy that survives the
    // throw keeps the count above 1.
    const auto token = std::make_shared<int>(0);
    for (const bool with_attributes : {false, true}) {
        SCOPED_TRACE(with_attributes ? "with attributes" : "default");
        qk_test::script(function::pthread_create, {EPERM}, qk_test::options().from_this_thread());
        bool thrown = false;
        try {
            if (with_attributes) {
                thread_attributes attrs;
                thread t(attrs, [token] {});
            } else {
                thread t([token] {});
            }
        } catch (const qen_kelvo::thread_resource_error& e) {
            thrown = true;
            // EAGAIN, or the number that pthread_create gave.
            EXPECT_TRUE(e.code().value() == EAGAIN || e.code().value() == EPERM) << e.code().value();
            EXPECT_NE(std::string(e.what()).find("pthread_create"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(token.use_count(), 1) << "the record and its copy of the callable were not freed";
    }
}

TEST_F(Launch, UnreadableDetachStateCreatesNoThread) {
    QK_NEED(pthread_attr_getdetachstate);
    QK_NEED(pthread_create);
    const std::shared_ptr<thread_data_base> r = qk_test::make_probe();
    thread t(adopt_record, r);
    thread_attributes attrs;
    qk_test::script(function::pthread_attr_getdetachstate, {EINVAL},
                    qk_test::options().on(&attrs).from_this_thread());
    // The counter may already be above zero, so the test compares before and after instead of
    // expecting a fixed number.
    const std::size_t creates_before = qk_test::calls(function::pthread_create);
    EXPECT_FALSE(t.start_thread_noexcept(attrs));
    EXPECT_EQ(qk_test::unused(function::pthread_attr_getdetachstate), 0u);
    EXPECT_EQ(qk_test::calls(function::pthread_create), creates_before) << "a thread was created";
    EXPECT_TRUE(t.joinable());
    EXPECT_EQ(r.use_count(), 2);
    EXPECT_FALSE(r->keep_alive);
    ASSERT_TRUE(t.start_thread_noexcept());
    qk_test::join_or_die(t, "the restarted body");
}

// ---- Callable and arguments -------------------------------------------------

struct counter {
    int n = 0;
    void add(int k) { n += k; }
    void report(int* out) const { *out = n; }
};

int sum_into(int a, int b, int* out) { return *out = a + b; }

// The first two blocks share c: add leaves n at 5, and the second block relies on that value. In
// every block the thread is joined before the locals it points to go out of scope.
TEST_F(Launch, CallableAndArgumentsAreDecayCopiedAndInvoked) {
    counter c;
    {  // member function through a pointer to the object
        thread t(&counter::add, &c, 5);
        qk_test::join_or_die(t, "add");
        EXPECT_EQ(c.n, 5);
    }
    {  // member function on a copy made when the thread was created
        int out = 0;
        thread t(&counter::report, c, &out);
        // Changes the original after the thread was created. The thread reports from its own copy,
        // so out is 5 and not 9.
        c.n = 9;
        qk_test::join_or_die(t, "report");
        EXPECT_EQ(out, 5);
    }
    {  // a plain function; an lvalue argument is copied
        int a = 2, out = 0;
        thread t(sum_into, a, 3, &out);
        qk_test::join_or_die(t, "sum_into");
        EXPECT_EQ(out, 5);
    }
    {  // move-only argument, passed on as an rvalue
        int out = 0;
        // The unique_ptr parameter is taken by value, which compiles only if the stored argument
        // is passed on as an rvalue.
        thread t([](std::unique_ptr<int> p, int* o) { *o = *p; }, std::make_unique<int>(42), &out);
        qk_test::join_or_die(t, "unique_ptr");
        EXPECT_EQ(out, 42);
    }
    {  // arguments reach an rvalue-reference parameter; std::ref passes a reference
        std::string moved_in;
        int x = 1;
        thread t(
            [](std::string&& s, std::string& into, int& v) {
                into = std::move(s);
                v = 3;
            },
                 std::string("moved"), std::ref(moved_in), std::ref(x));
        qk_test::join_or_die(t, "references");
        EXPECT_EQ(moved_in, "moved");
        EXPECT_EQ(x, 3);
    }
    {  // the copies live in the record and go with it
        const auto token = std::make_shared<int>(0);
        thread t([](const std::shared_ptr<int>&) {}, token);
        // One owner is the test, the other the copy in the record. The body takes a const
        // reference and adds none, so the count is 2 whether or not the body has run yet.
        EXPECT_EQ(token.use_count(), 2);
        qk_test::join_or_die(t, "token");
        // The handle t is still in scope here, so it is the join, not the handle's destructor,
        // that lets the record and its copy go.
        EXPECT_EQ(token.use_count(), 1);
    }
}

// ---- The handle -------------------------------------------------------------

static_assert(!std::is_copy_constructible<thread>::value, "a handle is not copyable");
static_assert(!std::is_copy_assignable<thread>::value, "a handle is not copyable");
static_assert(std::is_nothrow_move_constructible<thread>::value, "a handle moves without throwing");
static_assert(std::is_nothrow_move_assignable<thread>::value, "a handle moves without throwing");
static_assert(std::is_nothrow_default_constructible<thread>::value, "an empty handle");

TEST_F(Launch, MovingAHandleMovesTheThread) {
    thread empty;
    EXPECT_FALSE(empty.joinable());
    EXPECT_FALSE(empty.get_thread_info());

    // Keeps the body blocked through all the moves, so each check is about a handle to a running
    // thread. The record pointer r shows that the same thread is passed from a to b, to c and then
    // to empty.
    qk_test::latch go;
    thread a([&go] { (void)go.wait(); });
    const std::shared_ptr<thread_data_base> r = a.get_thread_info();
    thread b(std::move(a));
    EXPECT_FALSE(a.joinable());
    EXPECT_EQ(b.get_thread_info(), r);
    thread c;
    c = std::move(b);  // over an empty handle: allowed
    EXPECT_FALSE(b.joinable());
    EXPECT_EQ(c.get_thread_info(), r);
    swap(c, empty);
    EXPECT_FALSE(c.joinable());
    EXPECT_EQ(empty.get_thread_info(), r);
    go.count_down();
    qk_test::join_or_die(empty, "the moved thread");
}

using LaunchDeathTest = Launch;

TEST_F(LaunchDeathTest, DestroyingOrAssigningOverAJoinableHandleTerminates) {
    // This style runs the test program afresh for each death statement instead of only forking,
    // which matters in a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement would leave with a successful exit if the handle let
    // the joinable thread go.
    EXPECT_DEATH(
        {
            { thread t(adopt_record, qk_test::make_probe()); }
            std::_Exit(0);
        },
        "");
    // The first assignment puts t's thread into the empty u and must pass. The second meets a
    // joinable u and must terminate. The probes are never started: a handle that holds a record
    // counts as joinable even before its start.
    EXPECT_DEATH(
        {
            thread t(adopt_record, qk_test::make_probe());
            thread u;
            u = std::move(t);  // over an empty handle: allowed
            u = thread(adopt_record, qk_test::make_probe());
            std::_Exit(0);
        },
        "");
}

}  // namespace
