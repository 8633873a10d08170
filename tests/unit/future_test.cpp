// Tests of promise, future, shared_future and packaged_task: outcomes of the
// three kinds of value, the four future errors, the move-only rules, waits
// with and without deadlines, states made ready at thread exit on library
// and foreign threads, and waiters interrupted in their wait.
#include "posix_interposer.hpp"
#include "thread_sanitizer.hpp"
#include "thread_test_util.hpp"
#include "wait_test_support.hpp"

#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// A stored exception is shared by an exception_ptr whose reference count the
// C++ runtime changes with atomic operations that ThreadSanitizer does not
// see (the runtime is not instrumented): when the waiter that read the
// exception lets go first and the promise's thread frees it, the free looks
// unordered with the waiter's read. The count orders them; nothing else does.
QK_TSAN_SUPPRESSIONS("race:std::__exception_ptr::exception_ptr::_M_release\n")

namespace {

using namespace std::chrono_literals;
using qen_kelvo::future;
using qen_kelvo::future_errc;
using qen_kelvo::future_error;
using qen_kelvo::future_status;
using qen_kelvo::packaged_task;
using qen_kelvo::promise;
using qen_kelvo::shared_future;

// A wait that must end well before this did not see the state become ready.
constexpr auto patience = qk_test::deadline;

// Runs `f` and expects a future_error with code `e`, in the future category,
// whose what() is the category's message for it; also catchable as the
// library's exception base (it is thrown through throw_exception).
template <class F>
void expect_future_error(future_errc e, F&& f) {
    try {
        f();
        ADD_FAILURE() << "no future_error thrown, expected code " << static_cast<int>(e);
    } catch (const future_error& err) {
        EXPECT_EQ(err.code().value(), static_cast<int>(e));
        EXPECT_EQ(&err.code().category(), &qen_kelvo::future_category());
        EXPECT_EQ(err.code(), qen_kelvo::make_error_code(e));
        EXPECT_EQ(std::string(err.what()), qen_kelvo::future_category().message(static_cast<int>(e)));
        EXPECT_NE(dynamic_cast<const qen_kelvo::exception*>(&err), nullptr);
    }
}

// True when `f` becomes ready within the patience: a state that never gets
// ready fails the test instead of hanging it.
template <class Future>
bool ready_in_time(const Future& f) {
    return f.wait_for(patience) == future_status::ready;
}

// ---- outcomes ----------------------------------------------------------------

// The value is set on another thread; a plain (non-atomic) write made before
// set_value must be visible after get(): ThreadSanitizer checks the ordering.
TEST(FutureOutcome, ValueCrossesThreadsWithWritesBeforeIt) {
    promise<std::unique_ptr<std::string>> p;
    future<std::unique_ptr<std::string>> f = p.get_future();
    int side_effect = 0;
    qen_kelvo::thread t([&] {
        side_effect = 17;
        p.set_value(std::make_unique<std::string>("forty-two"));
    });
    // Read before the join, so that only the future orders the two threads.
    const bool ready = ready_in_time(f);
    std::unique_ptr<std::string> v;
    int seen = 0;
    if (ready) {
        v = f.get();
        seen = side_effect;
    }
    t.join();
    ASSERT_TRUE(ready);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "forty-two");
    EXPECT_EQ(seen, 17);
    EXPECT_FALSE(f.valid());
}

TEST(FutureOutcome, ValueIsCopiedOrMovedIn) {
    promise<std::string> copied;
    const std::string text = "kept";
    copied.set_value(text);
    EXPECT_EQ(copied.get_future().get(), "kept");

    promise<std::vector<int>> moved;
    std::vector<int> v{1, 2, 3};
    const int* data = v.data();
    moved.set_value(std::move(v));
    std::vector<int> out = moved.get_future().get();
    EXPECT_EQ(out.data(), data);  // moved all the way, never copied
}

TEST(FutureOutcome, ReferenceRefersToTheSameObject) {
    int object = 5;
    promise<int&> p;
    future<int&> f = p.get_future();
    qen_kelvo::thread t([&] { p.set_value(object); });
    const bool ready = ready_in_time(f);
    t.join();
    ASSERT_TRUE(ready);
    int& r = f.get();
    EXPECT_EQ(&r, &object);
    r = 6;
    EXPECT_EQ(object, 6);
}

TEST(FutureOutcome, VoidSignalsCompletion) {
    promise<void> p;
    future<void> f = p.get_future();
    bool done = false;
    qen_kelvo::thread t([&] {
        done = true;
        p.set_value();
    });
    const bool ready = ready_in_time(f);
    t.join();
    ASSERT_TRUE(ready);
    f.get();
    EXPECT_TRUE(done);
    EXPECT_FALSE(f.valid());
}

struct custom_failure : std::runtime_error {
    custom_failure() : std::runtime_error("custom failure") {}
};

template <class T>
void expect_exception_round_trip() {
    promise<T> p;
    future<T> f = p.get_future();
    p.set_exception(std::make_exception_ptr(custom_failure()));
    EXPECT_EQ(f.wait_for(0s), future_status::ready);
    EXPECT_THROW(f.get(), custom_failure);
    EXPECT_FALSE(f.valid());  // get() invalidates on the exception path too
}

TEST(FutureOutcome, ExceptionIsRethrownForEachKind) {
    expect_exception_round_trip<std::string>();
    expect_exception_round_trip<int&>();
    expect_exception_round_trip<void>();
}

TEST(FutureOutcome, NullExceptionPointerIsRefused) {
    promise<int> p;
    EXPECT_THROW(p.set_exception(std::exception_ptr()), std::invalid_argument);
    // The refused call stored nothing.
    p.set_value(3);
    EXPECT_EQ(p.get_future().get(), 3);
}

// ---- errors ----------------------------------------------------------------------

TEST(FutureErrors, BrokenPromise) {
    future<int> f;
    {
        promise<int> p;
        f = p.get_future();
    }
    EXPECT_EQ(f.wait_for(0s), future_status::ready);
    expect_future_error(future_errc::broken_promise, [&] { f.get(); });
}

TEST(FutureErrors, BrokenPromiseWakesAWaiter) {
    promise<void> p;
    future<void> f = p.get_future();
    qk_test::latch started;
    std::atomic<bool> broken{false};
    qen_kelvo::thread t([&] {
        started.count_down();
        try {
            f.get();
        } catch (const future_error& e) {
            broken = e.code() == qen_kelvo::make_error_code(future_errc::broken_promise);
        }
    });
    ASSERT_TRUE(started.wait());
    { promise<void> gone = std::move(p); }
    qk_test::join_or_die(t, "the waiter on a broken promise");
    EXPECT_TRUE(broken);
}

TEST(FutureErrors, MoveAssigningOverAPromiseBreaksIt) {
    promise<int> p;
    future<int> f = p.get_future();
    p = promise<int>();
    expect_future_error(future_errc::broken_promise, [&] { f.get(); });
    // The new state works.
    future<int> g = p.get_future();
    p.set_value(1);
    EXPECT_EQ(g.get(), 1);
}

TEST(FutureErrors, FutureAlreadyRetrieved) {
    promise<int> p;
    future<int> f = p.get_future();
    expect_future_error(future_errc::future_already_retrieved, [&] { (void)p.get_future(); });
    packaged_task<int()> task([] { return 1; });
    future<int> g = task.get_future();
    expect_future_error(future_errc::future_already_retrieved, [&] { (void)task.get_future(); });
}

TEST(FutureErrors, PromiseAlreadySatisfied) {
    const std::vector<std::pair<const char*, std::function<void(promise<int>&)>>> first_sets = {
        {"set_value", [](promise<int>& p) { p.set_value(1); }},
        {"set_exception", [](promise<int>& p) { p.set_exception(std::make_exception_ptr(1)); }},
    };
    const std::vector<std::pair<const char*, std::function<void(promise<int>&)>>> second_sets = {
        {"set_value", [](promise<int>& p) { p.set_value(2); }},
        {"set_exception", [](promise<int>& p) { p.set_exception(std::make_exception_ptr(2)); }},
        {"set_value_at_thread_exit", [](promise<int>& p) { p.set_value_at_thread_exit(2); }},
        {"set_exception_at_thread_exit",
         [](promise<int>& p) { p.set_exception_at_thread_exit(std::make_exception_ptr(2)); }},
    };
    for (const auto& first : first_sets) {
        for (const auto& second : second_sets) {
            SCOPED_TRACE(std::string(first.first) + " then " + second.first);
            promise<int> p;
            future<int> f = p.get_future();
            first.second(p);
            expect_future_error(future_errc::promise_already_satisfied, [&] { second.second(p); });
            // The first outcome stands.
            if (std::string(first.first) == "set_value") {
                EXPECT_EQ(f.get(), 1);
            } else {
                EXPECT_THROW(f.get(), int);
            }
        }
    }
}

TEST(FutureErrors, NoState) {
    future<int> f;
    shared_future<int> sf;
    future<void> fv;
    expect_future_error(future_errc::no_state, [&] { f.get(); });
    expect_future_error(future_errc::no_state, [&] { f.wait(); });
    expect_future_error(future_errc::no_state, [&] { (void)f.wait_for(1ms); });
    expect_future_error(future_errc::no_state, [&] { (void)sf.get(); });
    expect_future_error(future_errc::no_state, [&] { (void)sf.wait_until(std::chrono::steady_clock::now()); });
    expect_future_error(future_errc::no_state, [&] { fv.get(); });

    promise<int> p;
    promise<int> taken = std::move(p);
    expect_future_error(future_errc::no_state, [&] { p.set_value(1); });
    expect_future_error(future_errc::no_state, [&] { p.set_exception_at_thread_exit(std::make_exception_ptr(1)); });
    expect_future_error(future_errc::no_state, [&] { (void)p.get_future(); });

    packaged_task<void()> task;
    expect_future_error(future_errc::no_state, [&] { task(); });
    expect_future_error(future_errc::no_state, [&] { task.make_ready_at_thread_exit(); });
    expect_future_error(future_errc::no_state, [&] { task.reset(); });
    expect_future_error(future_errc::no_state, [&] { (void)task.get_future(); });

    // A future after get() has no state either.
    taken.set_value(4);
    future<int> once = taken.get_future();
    EXPECT_EQ(once.get(), 4);
    expect_future_error(future_errc::no_state, [&] { once.get(); });
}

// ---- move-only rules and share() -------------------------------------------------

static_assert(!std::is_copy_constructible<future<int>>::value, "future is move-only");
static_assert(!std::is_copy_assignable<future<int&>>::value, "future is move-only");
static_assert(std::is_nothrow_move_constructible<future<void>>::value, "future moves without throwing");
static_assert(std::is_copy_constructible<shared_future<int>>::value, "shared_future copies");
static_assert(std::is_copy_assignable<shared_future<void>>::value, "shared_future copies");
static_assert(!std::is_copy_constructible<promise<int>>::value, "promise is move-only");
static_assert(!std::is_copy_constructible<packaged_task<int()>>::value, "packaged_task is move-only");
static_assert(std::is_same<decltype(std::declval<shared_future<int>&>().get()), const int&>::value,
              "shared_future<T>::get gives const T&");
static_assert(std::is_same<decltype(std::declval<shared_future<int&>&>().get()), int&>::value,
              "shared_future<T&>::get gives T&");
static_assert(std::is_same<decltype(std::declval<future<int>&>().get()), int>::value,
              "future<T>::get gives T");

TEST(FutureMoves, ValidityFollowsTheState) {
    promise<int> p;
    future<int> a = p.get_future();
    EXPECT_TRUE(a.valid());
    future<int> b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    a.swap(b);
    EXPECT_TRUE(a.valid());
    EXPECT_FALSE(b.valid());

    shared_future<int> s = a.share();
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(s.valid());
    shared_future<int> copy = s;
    EXPECT_TRUE(copy.valid());
    p.set_value(9);
    EXPECT_EQ(s.get(), 9);
    EXPECT_EQ(&copy.get(), &s.get());  // one value in the state
    EXPECT_TRUE(s.valid());            // shared_future::get does not invalidate

    EXPECT_FALSE(future<int>().share().valid());
    promise<int> moved = std::move(p);
    EXPECT_FALSE(p.valid());
    EXPECT_TRUE(moved.valid());
}

// Several threads each wait on their own copy; all see the same value, and
// with an exception outcome all see the same exception.
TEST(SharedFuture, ManyReadersOnManyThreads) {
    constexpr int readers = 4;
    for (bool with_exception : {false, true}) {
        SCOPED_TRACE(with_exception ? "exception" : "value");
        promise<std::string> p;
        shared_future<std::string> sf = p.get_future().share();
        qk_test::latch all_started(readers);
        std::vector<const std::string*> seen(readers, nullptr);
        std::vector<std::string> caught(readers);
        std::vector<qen_kelvo::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&, i, mine = sf] {
                all_started.count_down();
                try {
                    seen[i] = &mine.get();
                } catch (const std::exception& e) {
                    caught[i] = e.what();
                }
            });
        }
        ASSERT_TRUE(all_started.wait());
        if (with_exception) {
            p.set_exception(std::make_exception_ptr(std::runtime_error("for all")));
        } else {
            p.set_value("shared");
        }
        for (auto& t : threads) qk_test::join_or_die(t, "a shared_future reader");
        for (int i = 0; i < readers; ++i) {
            if (with_exception) {
                EXPECT_EQ(seen[i], nullptr);
                EXPECT_EQ(caught[i], "for all");
            } else {
                ASSERT_NE(seen[i], nullptr);
                EXPECT_EQ(seen[i], &sf.get());
                EXPECT_EQ(*seen[i], "shared");
            }
        }
    }
}

// ---- timed waits -------------------------------------------------------------------

// A timed wait times out on a state that stays empty (after at least its
// duration), then returns ready, before its deadline, once a value arrives
// while it waits.
TEST(FutureWaits, TimeoutThenReadyOnEachClock) {
    using steady = std::chrono::steady_clock;
    using system = std::chrono::system_clock;
    const std::vector<std::pair<const char*, std::function<future_status(const shared_future<int>&, steady::duration)>>>
        waits = {
            {"wait_for", [](const shared_future<int>& f, steady::duration d) { return f.wait_for(d); }},
            {"wait_until steady",
             [](const shared_future<int>& f, steady::duration d) { return f.wait_until(steady::now() + d); }},
            {"wait_until system",
             [](const shared_future<int>& f, steady::duration d) {
                 return f.wait_until(system::now() + std::chrono::duration_cast<system::duration>(d));
             }},
        };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.first);
        promise<int> p;
        shared_future<int> f = p.get_future().share();

        const auto t0 = steady::now();
        EXPECT_EQ(w.second(f, 30ms), future_status::timeout);
        EXPECT_GE(steady::now() - t0, 25ms);  // the system clock may round slightly

        EXPECT_EQ(w.second(f, -1s), future_status::timeout);  // a past deadline

        qk_test::latch waiting;
        qen_kelvo::thread setter([&] {
            ASSERT_TRUE(waiting.wait());
            p.set_value(3);
        });
        waiting.count_down();
        const auto t1 = steady::now();
        EXPECT_EQ(w.second(f, patience), future_status::ready);
        EXPECT_LT(steady::now() - t1, patience / 2);
        EXPECT_EQ(w.second(f, 0s), future_status::ready);
        EXPECT_EQ(f.get(), 3);
        qk_test::join_or_die(setter, "the setter");
    }
}

// ---- at thread exit ----------------------------------------------------------------

// Runs on the thread under test: stores the outcome at thread exit, tells the
// test, then keeps the thread alive until the test has looked.
struct exit_script {
    qk_test::latch stored;
    qk_test::latch may_end;
    void hold() {
        stored.count_down();
        EXPECT_TRUE(may_end.wait());
    }
};

template <class Thread>
void expect_value_at_thread_exit() {
    promise<int> p;
    future<int> f = p.get_future();
    exit_script script;
    int side_effect = 0;
    Thread t([&] {
        side_effect = 8;
        p.set_value_at_thread_exit(42);
        script.hold();
    });
    ASSERT_TRUE(script.stored.wait());
    EXPECT_EQ(f.wait_for(0s), future_status::timeout) << "ready before the thread ended";
    expect_future_error(future_errc::promise_already_satisfied, [&] { p.set_value(1); });
    script.may_end.count_down();
    t.join();
    ASSERT_EQ(f.wait_for(patience), future_status::ready);
    EXPECT_EQ(f.get(), 42);
    EXPECT_EQ(side_effect, 8);
}

TEST(AtThreadExit, ValueOnALibraryThreadIsReadyAfterJoin) { expect_value_at_thread_exit<qen_kelvo::thread>(); }

// A std::thread has no record: the call makes one, so the state becomes ready
// when that thread exits instead of never.
TEST(AtThreadExit, ValueOnAForeignThreadIsReadyAfterItExits) {
    expect_value_at_thread_exit<std::thread>();
}

// The promise lives on the thread and is destroyed before the thread ends:
// not a broken promise.
TEST(AtThreadExit, PromiseDestroyedBeforeTheThreadEndsIsNotBroken) {
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "std::thread" : "qen_kelvo::thread");
        promise<std::string> p;
        future<std::string> f = p.get_future();
        exit_script script;
        auto body = [&script, mine = std::move(p)]() mutable {
            mine.set_value_at_thread_exit("survives");
            { promise<std::string> gone = std::move(mine); }
            script.hold();
        };
        if (foreign) {
            std::thread t(std::move(body));
            ASSERT_TRUE(script.stored.wait());
            EXPECT_EQ(f.wait_for(0s), future_status::timeout);
            script.may_end.count_down();
            t.join();
        } else {
            qen_kelvo::thread t(std::move(body));
            ASSERT_TRUE(script.stored.wait());
            EXPECT_EQ(f.wait_for(0s), future_status::timeout);
            script.may_end.count_down();
            qk_test::join_or_die(t, "the thread holding the promise");
        }
        ASSERT_EQ(f.wait_for(patience), future_status::ready);
        EXPECT_EQ(f.get(), "survives");
    }
}

TEST(AtThreadExit, ExceptionAndVoidAndReference) {
    promise<void> pe;
    promise<void> pv;
    promise<int&> pr;
    future<void> fe = pe.get_future();
    future<void> fv = pv.get_future();
    future<int&> fr = pr.get_future();
    int object = 0;
    exit_script script;
    std::thread t([&] {
        pe.set_exception_at_thread_exit(std::make_exception_ptr(custom_failure()));
        pv.set_value_at_thread_exit();
        pr.set_value_at_thread_exit(object);
        script.hold();
    });
    ASSERT_TRUE(script.stored.wait());
    EXPECT_EQ(fe.wait_for(0s), future_status::timeout);
    EXPECT_EQ(fv.wait_for(0s), future_status::timeout);
    EXPECT_EQ(fr.wait_for(0s), future_status::timeout);
    script.may_end.count_down();
    t.join();
    ASSERT_EQ(fe.wait_for(patience), future_status::ready);
    ASSERT_EQ(fv.wait_for(patience), future_status::ready);
    ASSERT_EQ(fr.wait_for(patience), future_status::ready);
    EXPECT_THROW(fe.get(), custom_failure);
    fv.get();
    EXPECT_EQ(&fr.get(), &object);
}

// A waiter blocked before the thread ends is woken by the record's
// destruction.
TEST(AtThreadExit, BlockedWaiterIsWokenAtThreadExit) {
    promise<int> p;
    future<int> f = p.get_future();
    qk_test::latch stored;
    std::atomic<int> got{0};
    qen_kelvo::thread waiter([&] { got = f.get(); });
    qen_kelvo::thread setter([&] {
        p.set_value_at_thread_exit(11);
        stored.count_down();
    });
    ASSERT_TRUE(stored.wait());
    qk_test::join_or_die(setter, "the setter");
    qk_test::join_or_die(waiter, "the waiter");
    EXPECT_EQ(got, 11);
}

// ---- packaged_task -----------------------------------------------------------------

TEST(PackagedTask, RunsWithArgumentsAndStoresTheResult) {
    packaged_task<std::string(std::string, int)> task(
        [](std::string s, int n) { return s + std::to_string(n); });
    EXPECT_TRUE(task.valid());
    future<std::string> f = task.get_future();
    qen_kelvo::thread t(std::move(task), std::string("n="), 3);
    const bool ready = ready_in_time(f);
    t.join();
    ASSERT_TRUE(ready);
    EXPECT_EQ(f.get(), "n=3");
}

TEST(PackagedTask, ReferenceAndVoidAndMoveOnlyFunction) {
    int object = 1;
    packaged_task<int&(int&)> by_ref([](int& r) -> int& { return r; });
    future<int&> fr = by_ref.get_future();
    by_ref(object);
    EXPECT_EQ(&fr.get(), &object);

    auto owned = std::make_unique<int>(7);
    int seen = 0;
    packaged_task<void()> v([&seen, owned = std::move(owned)] { seen = *owned; });
    future<void> fv = v.get_future();
    v();
    fv.get();
    EXPECT_EQ(seen, 7);
}

TEST(PackagedTask, ThrowingFunctionStoresItsException) {
    packaged_task<int()> task([]() -> int { throw custom_failure(); });
    future<int> f = task.get_future();
    EXPECT_NO_THROW(task());
    EXPECT_THROW(f.get(), custom_failure);
}

TEST(PackagedTask, SecondRunIsRefusedWithoutCallingTheFunction) {
    int calls = 0;
    packaged_task<int()> task([&] { return ++calls; });
    future<int> f = task.get_future();
    task();
    expect_future_error(future_errc::promise_already_satisfied, [&] { task(); });
    expect_future_error(future_errc::promise_already_satisfied, [&] { task.make_ready_at_thread_exit(); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(f.get(), 1);
}

TEST(PackagedTask, DestroyedBeforeRunningBreaksThePromise) {
    future<int> f;
    {
        packaged_task<int()> task([] { return 1; });
        f = task.get_future();
    }
    expect_future_error(future_errc::broken_promise, [&] { f.get(); });
}

TEST(PackagedTask, ResetGivesAFreshStateWithTheSameFunction) {
    int calls = 0;
    packaged_task<int(int)> task([&](int x) { return x + ++calls; });
    future<int> first = task.get_future();
    task(10);
    EXPECT_EQ(first.get(), 11);

    task.reset();
    future<int> second = task.get_future();
    task(20);
    EXPECT_EQ(second.get(), 22);

    // A reset before running breaks the old state's promise.
    task.reset();
    future<int> abandoned = task.get_future();
    task.reset();
    expect_future_error(future_errc::broken_promise, [&] { abandoned.get(); });
    future<int> third = task.get_future();
    task(30);
    EXPECT_EQ(third.get(), 33);
}

TEST(PackagedTask, MakeReadyAtThreadExit) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing function" : "returning function");
        packaged_task<int(bool)> task([](bool t) -> int {
            if (t) throw custom_failure();
            return 5;
        });
        future<int> f = task.get_future();
        exit_script script;
        qen_kelvo::thread t([&] {
            task.make_ready_at_thread_exit(throws);
            script.hold();
        });
        ASSERT_TRUE(script.stored.wait());
        EXPECT_EQ(f.wait_for(0s), future_status::timeout);
        script.may_end.count_down();
        qk_test::join_or_die(t, "the task's thread");
        ASSERT_EQ(f.wait_for(patience), future_status::ready);
        if (throws) {
            EXPECT_THROW(f.get(), custom_failure);
        } else {
            EXPECT_EQ(f.get(), 5);
        }
    }
}

// ---- interruption ------------------------------------------------------------------

// A library thread blocked in a wait on a future is interrupted: the wait
// throws thread_interrupted and the future keeps its state.
TEST(FutureInterruption, BlockedWaitIsAnInterruptionPoint) {
    const std::vector<std::pair<const char*, std::function<void(future<int>&)>>> waits = {
        {"wait", [](future<int>& f) { f.wait(); }},
        {"get", [](future<int>& f) { (void)f.get(); }},
        {"wait_for", [](future<int>& f) { (void)f.wait_for(patience); }},
        {"wait_until", [](future<int>& f) { (void)f.wait_until(std::chrono::system_clock::now() + patience); }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.first);
        promise<int> p;
        future<int> f = p.get_future();
        qk_test::latch about_to_wait;
        std::atomic<bool> interrupted{false};
        std::atomic<bool> still_valid{false};
        qen_kelvo::thread t([&] {
            about_to_wait.count_down();
            try {
                w.second(f);
            } catch (const qen_kelvo::thread_interrupted&) {
                interrupted = true;
                still_valid = f.valid();
            }
        });
        ASSERT_TRUE(about_to_wait.wait());
        // Give the thread time to block; a request that arrives before the
        // wait starts is delivered at its entry, so the outcome is the same.
        std::this_thread::sleep_for(20ms);
        t.interrupt();
        if (!t.try_join_for(patience)) {
            ADD_FAILURE() << "the waiter was not interrupted";
            p.set_value(0);
            qk_test::join_or_die(t, "the waiter");
        }
        EXPECT_TRUE(interrupted);
        EXPECT_TRUE(still_valid);
        p.set_value(1);
        EXPECT_EQ(f.get(), 1);
    }
}

// With interruption disabled a request does not end the wait: the waiter
// stays blocked until the value arrives, and the request stays pending.
TEST(FutureInterruption, DisabledInterruptionLetsTheWaitFinish) {
    promise<int> p;
    future<int> f = p.get_future();
    qk_test::latch about_to_wait;
    std::atomic<int> got{0};
    std::atomic<bool> pending_after{false};
    qen_kelvo::thread t([&] {
        qen_kelvo::this_thread::disable_interruption off;
        about_to_wait.count_down();
        got = f.get();
        pending_after = qen_kelvo::this_thread::interruption_requested();
    });
    ASSERT_TRUE(about_to_wait.wait());
    t.interrupt();
    // Had the request been delivered, the thread would end now, without a value.
    EXPECT_FALSE(t.try_join_for(50ms)) << "the wait ended without a value";
    p.set_value(4);
    if (t.joinable()) qk_test::join_or_die(t, "the waiter");
    EXPECT_EQ(got, 4);
    EXPECT_TRUE(pending_after);
}

// ---- an executor's hook -----------------------------------------------------------

// An executor's hook on a state: counts the waits it is shown and their
// ends, and refuses them when told to. It is its own watcher.
class counting_hook final : public qen_kelvo::detail::blocking_wait_hook,
                            public qen_kelvo::detail::blocking_wait_watcher {
public:
    qen_kelvo::detail::blocking_wait_watcher* wait_beginning() override {
        if (refuse) throw std::runtime_error("refused by the hook");
        ++begun;
        return this;
    }
    void wait_ended() noexcept override { ++ended; }

    std::atomic<int> begun{0}, ended{0};
    std::atomic<bool> refuse{false};
};

template <class T>
void give_hook(future<T>& f, counting_hook& hook) {
    qen_kelvo::detail::future_access::state_of(f).wait_hook = &hook;
}

// Each wait without a deadline that blocks is shown to the hook for as
// long as it lasts, whichever form of future waits; one on a ready state and
// a timed wait are not shown.
TEST(FutureHook, SeesEachBlockingWaitForItsLength) {
    const std::vector<std::pair<const char*, std::function<void(future<int>&)>>> waits = {
        {"future::wait", [](future<int>& f) { f.wait(); }},
        {"future::get", [](future<int>& f) { EXPECT_EQ(f.get(), 7); }},
        {"shared_future::get", [](future<int>& f) { EXPECT_EQ(f.share().get(), 7); }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.first);
        counting_hook hook;
        promise<int> p;
        future<int> f = p.get_future();
        give_hook(f, hook);
        EXPECT_EQ(f.wait_for(1ms), future_status::timeout);
        EXPECT_EQ(f.wait_until(std::chrono::system_clock::now() + 1ms), future_status::timeout);
        EXPECT_EQ(hook.begun, 0) << "a timed wait was shown";
        std::atomic<int> ended_inside{-1};
        qen_kelvo::thread t([&] {
            w.second(f);
            ended_inside = hook.ended.load();
        });
        ASSERT_TRUE(qk_unit::eventually([&] { return hook.begun == 1; })) << "the blocking wait was not shown";
        EXPECT_EQ(hook.ended, 0) << "the wait was over before the state was ready";
        p.set_value(7);
        qk_test::join_or_die(t, "the waiter");
        EXPECT_EQ(ended_inside, 1);
        if (f.valid()) f.wait();  // ready: not shown
        EXPECT_EQ(hook.begun, 1);
        EXPECT_EQ(hook.ended, 1);
    }
}

// A hook that throws refuses the wait: the exception leaves wait() and
// get(), nothing is counted, and the future keeps its state.
TEST(FutureHook, RefusedWaitLeavesTheFutureAsItWas) {
    counting_hook hook;
    hook.refuse = true;
    promise<int> p;
    future<int> f = p.get_future();
    give_hook(f, hook);
    EXPECT_THROW(f.wait(), std::runtime_error);
    EXPECT_THROW((void)f.get(), std::runtime_error);
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(hook.ended, 0);
    p.set_value(3);
    EXPECT_EQ(f.get(), 3);
}

// ---- failures of the platform --------------------------------------------------

// A mutex that cannot be made leaves no promise behind.
TEST(FutureFailures, StateWithoutAMutexIsNotMade) {
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_init)) GTEST_SKIP() << "no interposition";
    qk_test::script(qk_test::function::pthread_mutex_init, {ENOMEM}, qk_test::options().from_this_thread());
    try {
        promise<int> p;
        ADD_FAILURE() << "a promise was made without its mutex";
    } catch (const qen_kelvo::thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), ENOMEM);
    }
    qk_test::reset();
}

// On a foreign thread the record is made before anything is stored: when it
// cannot be made, the promise is left empty and can still be satisfied.
TEST(FutureFailures, RecordThatCannotBeMadeLeavesThePromiseEmpty) {
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_init)) GTEST_SKIP() << "no interposition";
    promise<int> p;
    future<int> f = p.get_future();
    bool refused = false;
    std::thread t([&] {
        qk_test::script(qk_test::function::pthread_mutex_init, {EAGAIN}, qk_test::options().from_this_thread());
        try {
            p.set_value_at_thread_exit(1);
        } catch (const qen_kelvo::thread_resource_error& e) {
            refused = e.code().value() == EAGAIN;
        }
        EXPECT_EQ(qen_kelvo::detail::get_current_thread_data(), nullptr);
        p.set_value(2);
    });
    t.join();
    qk_test::reset();
    EXPECT_TRUE(refused);
    EXPECT_EQ(f.get(), 2);
}

// A wait whose lock fails reports lock_error and keeps the future's state.
TEST(FutureFailures, FailedLockKeepsTheFuture) {
    if (qk_test::thread_sanitizer()) GTEST_SKIP() << "a scripted lock result confuses ThreadSanitizer";
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_lock)) GTEST_SKIP() << "no interposition";
    promise<int> p;
    future<int> f = p.get_future();
    p.set_value(6);
    qk_test::script(qk_test::function::pthread_mutex_lock, {EINVAL}, qk_test::options().from_this_thread());
    EXPECT_THROW(f.get(), qen_kelvo::lock_error);
    qk_test::reset();
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.get(), 6);
}

}  // namespace
