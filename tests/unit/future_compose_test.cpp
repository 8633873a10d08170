// Continuations, when_all, when_any, deadlines and cancellation of futures.
#include "test_limits.hpp"
#include "thread_sanitizer.hpp"

#include <qen_kelvo/async.hpp>
#include <qen_kelvo/future_compose.hpp>
#include <qen_kelvo/latch.hpp>
#include <qen_kelvo/thread_handle.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// A stored exception (future_cancelled, broken_promise) is shared by an
// exception_ptr whose reference count the C++ runtime changes with atomic
// operations that ThreadSanitizer does not see: a reader's use of it and the
// free by the thread that lets go last look unordered. The count orders them.
QK_TSAN_SUPPRESSIONS("race:std::__exception_ptr::exception_ptr::_M_release\n")

namespace qk = qen_kelvo;
using namespace std::chrono_literals;

// A user's clock: the steady clock, seen through a type of its own.
struct user_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<user_clock>;
    static constexpr bool is_steady = true;
    // Same nanosecond count as the steady clock, but time points of this type do not convert to
    // steady_clock ones, so a deadline on it has to be handled as a deadline on a clock the
    // library does not know.
    static time_point now() noexcept { return time_point(std::chrono::steady_clock::now().time_since_epoch()); }
};

namespace {

template <class T>
bool is_ready(const T& f) {
    // A zero timeout makes this a poll that does not block. A deferred future answers deferred and
    // not ready, so it counts as not ready here and its function is not started.
    return f.wait_for(0s) == qk::future_status::ready;
}

template <class T>
void expect_ready_soon(const T& f, const char* what) {
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
    // calling test goes on with its next line.
    ASSERT_EQ(f.wait_for(qk_unit::wake_limit), qk::future_status::ready) << what;
}

// E is named by the caller and F is deduced. A class derived from E is caught too, while an
// exception of an unrelated type passes through and is reported by gtest as a failure of the test.
// The whole message must match, not a part of it.
template <class E, class F>
void expect_throws(F&& get, const std::string& text) {
    try {
        get();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

void expect_future_error(qk::future_errc code, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no future_error";
    } catch (const qk::future_error& e) {
        // Compares the full error code, category included, so an equal number from another
        // category does not pass.
        EXPECT_EQ(e.code(), qk::make_error_code(code));
    }
}

// Set by a task when an interruption reached it; seen() waits a bounded time,
// so that a cancellation that never arrives fails in seconds.
struct interruption_probe {
    qk::promise<void> reached;
    // Built from the member above, so the order of these two declarations matters: members are
    // initialised in the order they are declared.
    qk::future<void> seen_future = reached.get_future();
    // Good for one call per probe, because a promise takes one value and a second set_value()
    // throws. Tests that loop over several cases therefore make a new probe in each round.
    void hit() { reached.set_value(); }
    bool seen() { return seen_future.wait_for(qk_unit::wake_limit) == qk::future_status::ready; }
};

// A pool of one worker, held by a task of its own until release(), so that
// what is submitted next stays queued.
struct occupied_pool {
    qk::thread_pool pool{1};
    qk::latch started{1};
    qk::latch released{1};
    // The task is submitted while the object is still being constructed and uses the latches
    // through this. They are declared above this member so that they exist before the worker can
    // touch them.
    qk::future<void> blocker = pool.submit([this] {
        started.count_down();
        released.wait();
    });
    bool freed = false;
    // Returns once the only worker is inside the holding task. Without this wait a task submitted
    // by the test could be taken first and would run instead of staying queued.
    occupied_pool() { started.wait(); }
    // A test that stopped early still lets the pool shut down.
    ~occupied_pool() {
        if (!freed) released.count_down();
    }
    // Lets the holding task end, then waits until nothing is queued.
    void release() {
        // Tells the destructor that the latch is already down. It starts at 1, so it may be
        // counted down once in all, either here or there.
        freed = true;
        released.count_down();
        // Waits for the holding task to end and would rethrow its exception. The wait_idle() after
        // it covers tasks that were queued behind it, so a flag still false afterwards shows that
        // a task was dropped and not merely late.
        blocker.get();
        pool.wait_idle();
    }
};

const std::string cancelled_text = "qen_kelvo::future cancelled";
const std::string timeout_text = "qen_kelvo::within: the deadline passed first";

// A pool-shaped executor that runs each task at once and counts them.
struct counting_executor {
    // A plain int is enough, because post() runs the task inside the call, on the thread that
    // attached the continuation or made the state ready.
    int posted = 0;
    template <class F>
    void post(F&& f) {
        ++posted;
        std::forward<F>(f)();
    }
};

// ---- then ---------------------------------------------------------------------

// Every outcome kind crosses a continuation, attached before the state is
// ready (run by the setter) and after (run at once by the caller).
TEST(Then, PassesEveryOutcomeKindAttachedBeforeAndAfterReadiness) {
    for (const bool ready_first : {false, true}) {
        SCOPED_TRACE(ready_first ? "attached after readiness" : "attached before readiness");
        int object = 0;
        qk::promise<int> pv;
        qk::promise<void> pvoid;
        qk::promise<int&> pref;
        qk::promise<int> pexc;
        auto fv = pv.get_future();
        auto fvoid = pvoid.get_future();
        auto fref = pref.get_future();
        auto fexc = pexc.get_future();
        // The same four outcomes are set in both rounds. Only the moment differs: before the four
        // then() calls when ready_first is true, after them when it is false.
        auto set_all = [&] {
            pv.set_value(41);
            pvoid.set_value();
            pref.set_value(object);
            pexc.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
        };
        if (ready_first) set_all();
        auto cv = fv.then([](qk::future<int> f) { return f.get() + 1; });
        auto cvoid = fvoid.then([](qk::future<void> f) {
            f.get();
            return std::string("void seen");
        });
        // The written return type keeps the reference. Without it the lambda would return a copied
        // int, and the address check below could not refer to the original object.
        auto cref = fref.then([](qk::future<int&> f) -> int& { return f.get(); });
        auto cexc = fexc.then([](qk::future<int> f) {
            try {
                f.get();
                return std::string("no exception");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        EXPECT_FALSE(fv.valid());
        // then() on a ready future has already run the continuation when it returns, so cv is
        // ready in that round. In the other round nothing has been set yet and cv must still be
        // pending. Later 41 + 1 gives 42 in both.
        EXPECT_EQ(is_ready(cv), ready_first);
        if (!ready_first) set_all();
        EXPECT_EQ(cv.get(), 42);
        EXPECT_EQ(cvoid.get(), "void seen");
        EXPECT_EQ(&cref.get(), &object);
        EXPECT_EQ(cexc.get(), "boom");
    }
}

TEST(Then, RunsOnTheThreadThatMakesTheStateReadyOrOnTheCaller) {
    qk::promise<int> p;
    auto f = p.get_future();
    std::thread::id ran_on;
    auto c = f.then([&](qk::future<int>) { ran_on = std::this_thread::get_id(); });
    std::thread setter([&] { p.set_value(1); });
    // Read before join(), since a joined std::thread gives the id of no thread. The join also
    // orders the write of ran_on before the check that reads it.
    const std::thread::id setter_id = setter.get_id();
    setter.join();
    c.get();
    EXPECT_EQ(ran_on, setter_id);

    auto ready = qk::make_ready_future(3).then([&](qk::future<int>) { ran_on = std::this_thread::get_id(); });
    EXPECT_TRUE(is_ready(ready));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// States made ready at a thread's exit run their continuations then too:
// an async task's, and a promise set at the exit of a std::thread.
TEST(Then, RunsForStatesMadeReadyAtThreadExit) {
    auto from_async = qk::async(qk::launch::async, [] { return 2; }).then([](qk::future<int> f) { return f.get() * 3; });
    expect_ready_soon(from_async, "continuation of an async task");
    EXPECT_EQ(from_async.get(), 6);

    qk::promise<int> p;
    auto at_exit = p.get_future().then([](qk::future<int> f) { return f.get() + 1; });
    // The value 4 is stored at this call, but the state becomes ready only as the thread exits.
    // The continuation runs then and yields 4 + 1 = 5.
    std::thread t([&] { p.set_value_at_thread_exit(4); });
    t.join();
    expect_ready_soon(at_exit, "continuation of a state made ready at thread exit");
    EXPECT_EQ(at_exit.get(), 5);
}

TEST(Then, ThrowingContinuationAndChainsCarryTheException) {
    // The first link throws, and the get() in the second link rethrows that exception before the
    // multiplication. It leaves the second continuation too, so the last future carries it. The
    // first lambda names int as its return type because a body that only throws would be deduced
    // as void.
    auto c = qk::make_ready_future(1)
                 .then([](qk::future<int>) -> int { throw std::logic_error("in the continuation"); })
                 .then([](qk::future<int> f) { return f.get() * 2; });
    expect_throws<std::logic_error>([&] { c.get(); }, "in the continuation");
}

TEST(Then, ContinuationReturningAFutureIsUnwrapped) {
    qk::promise<int> inner;
    qk::promise<int> outer;
    qk::future<int> c = outer.get_future().then([&](qk::future<int> f) {
        const int first = f.get();
        return inner.get_future().then([first](qk::future<int> g) { return first * 10 + g.get(); });
    });
    // Runs the outer continuation on this thread with first = 4. It returns a future that still
    // waits for inner, so c has no value yet. Setting inner to 2 then gives 4 * 10 + 2 = 42.
    outer.set_value(4);
    EXPECT_FALSE(is_ready(c));  // waits for the returned future, not for the continuation
    inner.set_value(2);
    EXPECT_EQ(c.get(), 42);

    // A continuation that returns a future without a state breaks the promise.
    auto empty = qk::make_ready_future(1).then([](qk::future<int>) { return qk::future<int>(); });
    expect_future_error(qk::future_errc::broken_promise, [&] { empty.get(); });
    auto unwrapped_void = qk::make_ready_future().then([](qk::future<void>) { return qk::make_ready_future(); });
    EXPECT_NO_THROW(unwrapped_void.get());
}

TEST(Then, ExecutorRunsTheContinuationAsItsTask) {
    qk::thread_pool pool(1);
    // The pool has one worker, so the id returned by this task is the id that a continuation run
    // by the pool must report.
    const std::thread::id worker = pool.submit([] { return std::this_thread::get_id(); }).get();
    qk::promise<int> p;
    auto c = p.get_future().then(pool, [](qk::future<int> f) { return std::make_pair(f.get(), std::this_thread::get_id()); });
    p.set_value(5);
    const auto got = c.get();
    EXPECT_EQ(got.first, 5);
    EXPECT_EQ(got.second, worker);
    // Already ready: still the executor's task, not the caller's.
    auto d = qk::make_ready_future(6).then(pool, [](qk::future<int>) { return std::this_thread::get_id(); });
    EXPECT_EQ(d.get(), worker);

    counting_executor counting;
    qk::shared_future<int> s = qk::make_ready_future(7).share();
    auto e = s.then(counting, [](qk::shared_future<int> f) { return f.get(); });
    EXPECT_EQ(e.get(), 7);
    // Exactly one post: the continuation goes through the executor even though the state was
    // ready, and it is not also run directly by then().
    EXPECT_EQ(counting.posted, 1);
}

TEST(Then, SharedFutureGivesEachOfManyContinuationsTheOutcome) {
    qk::promise<std::string> p;
    qk::shared_future<std::string> s = p.get_future().share();
    std::vector<qk::future<std::size_t>> lengths;
    // Here then() copies the shared state and leaves s valid, so five continuations can be
    // attached in turn. Each one gets a shared_future of its own and reports the length of
    // "hello", which is 5.
    for (int i = 0; i < 5; ++i) lengths.push_back(s.then([](qk::shared_future<std::string> f) { return f.get().size(); }));
    EXPECT_TRUE(s.valid());
    p.set_value("hello");
    for (auto& l : lengths) EXPECT_EQ(l.get(), 5u);
    EXPECT_EQ(s.get(), "hello");
}

// Continuations attached from many threads while another makes the state
// ready: each runs exactly once and sees the value (run under TSan too).
TEST(Then, AttachingRacesWithMakingReady) {
    for (int round = 0; round < 50; ++round) {
        qk::promise<int> p;
        qk::shared_future<int> s = p.get_future().share();
        std::atomic<int> runs{0};
        std::atomic<int> sum{0};
        constexpr int threads = 4;
        constexpr int each = 8;
        // Four attaching threads and this one meet at the latch, hence 5. They start together so
        // that some continuations are likely to be attached before set_value() and some after it.
        qk::latch go(threads + 1);
        std::vector<std::thread> attachers;
        // Sized in advance with one inner vector per thread. Each thread appends to its own vector
        // only, so the results need no lock.
        std::vector<std::vector<qk::future<void>>> results(threads);
        for (int t = 0; t < threads; ++t) {
            attachers.emplace_back([&, t] {
                go.arrive_and_wait();
                for (int i = 0; i < each; ++i) {
                    results[t].push_back(s.then([&](qk::shared_future<int> f) {
                        runs.fetch_add(1);
                        sum.fetch_add(f.get());
                    }));
                }
            });
        }
        go.arrive_and_wait();
        p.set_value(3);
        for (auto& a : attachers) a.join();
        for (auto& r : results) {
            // Waits for every continuation and rethrows whatever it threw. Only then are the
            // totals read: 4 * 8 = 32 runs, and a sum of 3 * 32 = 96. A lost continuation gives
            // less, one run twice gives more.
            for (auto& f : r) f.get();
        }
        ASSERT_EQ(runs.load(), threads * each);
        ASSERT_EQ(sum.load(), 3 * threads * each);
    }
}

TEST(Then, DeferredFutureGivesADeferredContinuationRunByTheWaiter) {
    std::atomic<int> task_runs{0};
    std::thread::id continuation_on;
    auto d = qk::async(qk::launch::deferred, [&] {
        ++task_runs;
        return 20;
    });
    auto c = d.then([&](qk::future<int> f) {
        continuation_on = std::this_thread::get_id();
        return f.get() + 1;
    });
    // Waiting with a time limit on a deferred chain answers deferred and starts nothing, which the
    // count of 0 confirms. It is get() on the waiter thread that runs the task and then the
    // continuation there, giving 20 + 1 = 21.
    EXPECT_EQ(c.wait_for(10ms), qk::future_status::deferred);
    EXPECT_EQ(task_runs.load(), 0);
    std::thread waiter([&] { EXPECT_EQ(c.get(), 21); });
    const std::thread::id waiter_id = waiter.get_id();
    waiter.join();
    EXPECT_EQ(task_runs.load(), 1);
    EXPECT_EQ(continuation_on, waiter_id);
}

// ---- ready futures, when_all, when_any ------------------------------------------

TEST(ReadyFutures, HoldValueReferenceVoidOrException) {
    int object = 0;
    EXPECT_EQ(qk::make_ready_future(std::string("v")).get(), "v");
    // A std::ref argument yields a future of a reference, so the address must be that of the
    // original object and not of a copy.
    EXPECT_EQ(&qk::make_ready_future(std::ref(object)).get(), &object);
    EXPECT_NO_THROW(qk::make_ready_future().get());
    expect_throws<std::runtime_error>([] { qk::make_exceptional_future<int>(std::runtime_error("e")).get(); }, "e");
    // A null exception_ptr is no outcome to store. It is refused by the call itself, without a
    // get().
    EXPECT_THROW(qk::make_exceptional_future<void>(std::exception_ptr()), std::invalid_argument);
}

TEST(WhenAll, CompletesWhenTheLastInputIsReady) {
    int object = 0;
    qk::promise<int> a;
    qk::promise<void> b;
    qk::promise<int&> c;
    qk::promise<int> d;
    qk::shared_future<int> shared = d.get_future().share();
    // The first three futures are temporaries and are taken over. The shared one is passed by name
    // and stays usable.
    auto all = qk::when_all(a.get_future(), b.get_future(), c.get_future(), shared);
    EXPECT_TRUE(shared.valid());  // copied, not consumed
    a.set_value(1);
    b.set_value();
    c.set_value(object);
    EXPECT_FALSE(is_ready(all));
    // An exception makes an input ready just as a value does, and this is the fourth of four. The
    // combined get() below does not throw: the exception stays in element 3 and comes out when
    // that element is read.
    d.set_exception(std::make_exception_ptr(std::runtime_error("d")));
    auto got = all.get();
    EXPECT_EQ(std::get<0>(got).get(), 1);
    EXPECT_NO_THROW(std::get<1>(got).get());
    EXPECT_EQ(&std::get<2>(got).get(), &object);
    EXPECT_THROW(std::get<3>(got).get(), std::runtime_error);

    std::vector<qk::promise<int>> promises(100);
    std::vector<qk::future<int>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    auto range = qk::when_all(futures.begin(), futures.end());
    for (const auto& f : futures) EXPECT_FALSE(f.valid());
    std::thread setter([&] {
        // Sets the promises from 99 down to 0. The test in the loop head compares before it
        // decrements, so the body sees 99 first and 0 last, and the unsigned index is not used
        // after it wraps. The inputs complete in reverse, yet the results must stand in input
        // order.
        for (std::size_t i = promises.size(); i-- > 0;) promises[i].set_value(static_cast<int>(i));
    });
    auto collected = range.get();
    setter.join();
    ASSERT_EQ(collected.size(), promises.size());
    for (std::size_t i = 0; i < collected.size(); ++i) EXPECT_EQ(collected[i].get(), static_cast<int>(i));
}

TEST(WhenAny, GivesTheIndexOfTheFirstReady) {
    qk::promise<int> a;
    qk::promise<std::string> b;
    auto any = qk::when_any(a.get_future(), b.get_future());
    EXPECT_FALSE(is_ready(any));
    b.set_value("second");
    auto got = any.get();
    EXPECT_EQ(got.index, 1u);
    EXPECT_EQ(std::get<1>(got.futures).get(), "second");
    // The result hands back every input, the unfinished one too: element 0 is still a valid,
    // pending future.
    EXPECT_FALSE(is_ready(std::get<0>(got.futures)));
    a.set_value(0);  // a later input changes nothing

    std::vector<qk::promise<void>> promises(50);
    std::vector<qk::shared_future<void>> futures;
    for (auto& p : promises) futures.push_back(p.get_future().share());
    // Of the inputs ready at the call, the first in order wins.
    promises[33].set_value();
    // Set after number 33 but placed before it in the range. The expected index 17 shows that
    // position decides among inputs already ready, not the order in which they were set.
    promises[17].set_value();
    auto range = qk::when_any(futures.begin(), futures.end());
    EXPECT_EQ(range.get().index, 17u);
}

TEST(Combinators, EmptyInputsAreReadyAtOnce) {
    std::vector<qk::future<int>> none;
    EXPECT_TRUE(qk::when_all(none.begin(), none.end()).get().empty());
    auto any = qk::when_any(none.begin(), none.end()).get();
    // With no input there is no index to give, so the largest std::size_t marks the empty case.
    EXPECT_EQ(any.index, static_cast<std::size_t>(-1));
    EXPECT_TRUE(any.futures.empty());
    EXPECT_EQ(qk::when_any().get().index, static_cast<std::size_t>(-1));
    EXPECT_TRUE(is_ready(qk::when_all()));
}

TEST(Combinators, DeferredInputsRunOnTheCallingThread) {
    std::thread::id ran_on;
    auto d = qk::async(qk::launch::deferred, [&] { ran_on = std::this_thread::get_id(); });
    qk::promise<int> p;
    // The deferred task runs inside this call. The check on the next line comes before anything
    // waits on the result, so it would fail if the start were left to a later get().
    auto all = qk::when_all(std::move(d), p.get_future());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    p.set_value(1);
    EXPECT_TRUE(is_ready(all));
}

// ---- bad input ------------------------------------------------------------------

TEST(BadInput, NoStateIsRefusedAndConsumesNothing) {
    qk::future<int> empty;
    qk::shared_future<int> empty_shared;
    expect_future_error(qk::future_errc::no_state, [&] { (void)empty.then([](qk::future<int>) {}); });
    expect_future_error(qk::future_errc::no_state, [&] { (void)empty_shared.then([](qk::shared_future<int>) {}); });

    qk::promise<int> p;
    qk::future<int> good = p.get_future();
    // The good future stands first on purpose. If the inputs were checked and taken one after the
    // other, it would be gone by the time the empty one is found, so all of them must be checked
    // before the first is moved.
    expect_future_error(qk::future_errc::no_state, [&] { (void)qk::when_all(good, empty); });
    expect_future_error(qk::future_errc::no_state, [&] { (void)qk::when_any(good, empty); });
    std::vector<qk::future<int>> range;
    range.push_back(std::move(good));
    // A default-constructed future, without a state, placed behind the good one for the range form
    // of the same check.
    range.emplace_back();
    expect_future_error(qk::future_errc::no_state, [&] { (void)qk::when_all(range.begin(), range.end()); });
    expect_future_error(qk::future_errc::no_state, [&] { (void)qk::within(empty, 1s); });
    ASSERT_TRUE(range[0].valid());  // not consumed by any refused call

    // A second continuation on the same future finds it consumed.
    auto first = range[0].then([](qk::future<int> f) { return f.get(); });
    expect_future_error(qk::future_errc::no_state, [&] { (void)range[0].then([](qk::future<int>) {}); });
    p.set_value(9);
    EXPECT_EQ(first.get(), 9);
}

// ---- abandoned states, dropped chains, shut-down executors ----------------------

TEST(Abandoned, ContinuationOfABrokenPromiseRunsWithBrokenPromise) {
    std::atomic<bool> ran{false};
    qk::future<void> c;
    {
        qk::promise<int> p;
        // When the block ends, the promise is destroyed unset. That makes the state ready with
        // broken_promise and runs this continuation on the same thread, so ran can be checked
        // right after the block without a wait. The error thrown by get() passes on to c.
        c = p.get_future().then([&](qk::future<int> f) {
            ran = true;
            f.get();
        });
    }
    EXPECT_TRUE(ran.load());
    expect_future_error(qk::future_errc::broken_promise, [&] { c.get(); });
}

TEST(Abandoned, DroppedChainStillRunsToItsEnd) {
    qk::promise<int> p;
    std::atomic<int> seen{0};
    (void)p.get_future().then([](qk::future<int> f) { return f.get() * 2; }).then([&](qk::future<int> f) {
        seen = f.get();
    });
    // Both links run inside this call, although no one holds the last future. So seen can be read
    // at once: 21 * 2 = 42.
    p.set_value(21);
    EXPECT_EQ(seen.load(), 42);
}

TEST(Abandoned, ShutDownExecutorReportsThreadPoolClosed) {
    const std::string closed = "qen_kelvo::thread_pool::submit on a pool that is shut down";
    {
        qk::thread_pool pool(1);
        // Shut down before the continuation is handed over. The refusal does not come out of
        // then(): it is stored in the returned future, so code reading a chain finds it there like
        // any other error.
        pool.shutdown();
        auto c = qk::make_ready_future(1).then(pool, [](qk::future<int> f) { return f.get(); });
        expect_ready_soon(c, "continuation refused by a shut-down pool");
        expect_throws<qk::thread_pool_closed>([&] { c.get(); }, closed);
    }
    {
        // Queued behind a blocked task, then dropped unrun by shutdown_now().
        qk::latch started(1);
        qk::thread_pool pool(1);
        auto blocker = pool.submit([&] {
            started.count_down();
            qk::this_thread::sleep_for(qk_unit::patience);
        });
        started.wait();
        std::atomic<bool> ran{false};
        auto c = qk::make_ready_future(1).then(pool, [&](qk::future<int>) { ran = true; });
        // Interrupts the sleeping blocker and drops the queued continuation without running it.
        // The two futures end differently: the blocker reports thread_interrupted, the dropped one
        // thread_pool_closed.
        pool.shutdown_now();
        expect_ready_soon(c, "continuation dropped by shutdown_now");
        expect_throws<qk::thread_pool_closed>([&] { c.get(); }, closed);
        EXPECT_FALSE(ran.load());
        EXPECT_THROW(blocker.get(), qk::thread_interrupted);
    }
}

// ---- deadlines ------------------------------------------------------------------

template <class Clock>
void expect_deadline_on() {
    // Passes first: future_timeout, and never before the deadline.
    qk::promise<int> slow;
    const auto start = Clock::now();
    const auto deadline = start + 50ms;
    auto timed = qk::within(slow.get_future(), deadline);
    expect_throws<qk::future_timeout>([&] { timed.get(); }, timeout_text);
    // The clock is read after get() has returned, so a timeout that came early by this clock shows
    // up as a value below the deadline.
    EXPECT_GE(Clock::now(), deadline);
    slow.set_value(1);  // too late, and harmless

    // Ready first: the outcome, long before the deadline.
    qk::promise<int> fast;
    // The hour is there so that the deadline cannot be what ends this wait: get() returning 7 soon
    // means that the input's outcome was passed on.
    auto in_time = qk::within(fast.get_future(), Clock::now() + 1h);
    fast.set_value(7);
    EXPECT_EQ(in_time.get(), 7);
}

TEST(Within, DeadlineOnEachClock) {
    {
        SCOPED_TRACE("steady clock");
        expect_deadline_on<std::chrono::steady_clock>();
    }
    {
        SCOPED_TRACE("system clock");
        expect_deadline_on<std::chrono::system_clock>();
    }
    {
        SCOPED_TRACE("user's clock");
        expect_deadline_on<user_clock>();
    }
    qk::promise<void> p;
    auto by_duration = qk::within(p.get_future(), 20ms);
    EXPECT_THROW(by_duration.get(), qk::future_timeout);
    // A shared_future is copied, and keeps its outcome for its other readers.
    qk::promise<std::string> sp;
    qk::shared_future<std::string> s = sp.get_future().share();
    auto shared_timed = qk::within(s, 1h);
    sp.set_value("kept");
    EXPECT_EQ(shared_timed.get(), "kept");
    EXPECT_EQ(s.get(), "kept");
}

TEST(Within, ManyDeadlinesFireInTheirOwnTime) {
    std::vector<qk::promise<int>> promises(20);
    std::vector<qk::future<int>> timed;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < promises.size(); ++i) {
        // The deadlines are registered latest first: i = 0 is due after 100 ms, i = 19 after 5 ms.
        // Each new one is earlier than those already pending, so a timer that kept sleeping
        // towards its first deadline would be late for the rest.
        timed.push_back(qk::within(promises[i].get_future(), start + std::chrono::milliseconds(5 * (20 - i))));
    }
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_THROW(timed[i].get(), qk::future_timeout);
        EXPECT_GE(std::chrono::steady_clock::now(), start + std::chrono::milliseconds(5 * (20 - i)));
    }
}

// ---- cancellation ---------------------------------------------------------------

TEST(Cancel, QueuedPoolTaskNeverRunsAndTheChainReportsCancelled) {
    occupied_pool occupied;
    std::atomic<bool> task_ran{false};
    std::atomic<bool> continuation_ran{false};
    // The worker is held, so this task is still in the queue when cancel() is called on the last
    // future of the chain. The request has to travel back through the continuation to reach it.
    auto chain = qk::cancellable_future(occupied.pool.submit_cancellable([&] { task_ran = true; }))
                     .then([&](qk::future<void>) { continuation_ran = true; });
    EXPECT_TRUE(qk::cancel(chain));
    EXPECT_FALSE(qk::cancel(chain));  // once only
    expect_ready_soon(chain, "cancelled chain");
    expect_throws<qk::future_cancelled>([&] { chain.get(); }, cancelled_text);
    // Lets the pool work through its queue before the flags are read. Checked earlier, they would
    // be false even if the task were still waiting to run.
    occupied.release();
    EXPECT_FALSE(task_ran.load());
    EXPECT_FALSE(continuation_ran.load());
}

TEST(Cancel, RunningPoolTaskIsInterrupted) {
    qk::latch started(1);
    interruption_probe interrupted;
    qk::thread_pool pool(1);
    auto f = qk::cancellable_future(pool.submit_cancellable([&] {
        started.count_down();
        try {
            qk::this_thread::sleep_for(qk_unit::patience);
        } catch (const qk::thread_interrupted&) {
            interrupted.hit();
            throw;
        }
    }));
    auto chain = f.then([](qk::future<void> g) { g.get(); });
    // Makes sure that the task is running. Cancelled while still queued, it would not run at all
    // and the probe would not be hit.
    started.wait();
    EXPECT_TRUE(qk::cancel(chain));
    expect_ready_soon(chain, "cancelled chain");
    expect_throws<qk::future_cancelled>([&] { chain.get(); }, cancelled_text);
    // The chain can report the cancellation before the task has reached its handler, so the
    // interruption is waited for separately.
    EXPECT_TRUE(interrupted.seen());
}

// A continuation running on a library thread or on a pool worker is
// interrupted at its next interruption point; and a request that it never
// took (it returned without passing a point) is withdrawn, so that it never
// reaches the thread's later work.
TEST(Cancel, RunningContinuationIsInterruptedOnALibraryThreadAndOnAWorker) {
    for (const bool on_pool : {false, true}) {
        for (const bool takes_it : {true, false}) {
            SCOPED_TRACE(std::string(on_pool ? "pool worker" : "library thread") +
                         (takes_it ? ", sleeps" : ", returns without an interruption point"));
            qk::promise<int> p;
            qk::latch started(1);
            std::atomic<bool> cancelled{false};
            interruption_probe interrupted;
            qk::thread_pool pool(1);
            // In the rounds that sleep, the interruption is caught and noted. In the others the
            // body spins without an interruption point until cancel() has returned, and then only
            // looks at the request. Looking does not take it, so it is still pending when the body
            // returns. The time limit keeps a failed test from spinning for good.
            auto body = [&](qk::future<int>) {
                started.count_down();
                if (takes_it) {
                    try {
                        qk::this_thread::sleep_for(qk_unit::patience);
                    } catch (const qk::thread_interrupted&) {
                        interrupted.hit();
                    }
                    return;
                }
                const auto limit = std::chrono::steady_clock::now() + qk_unit::wake_limit;
                while (!cancelled.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
                if (qk::this_thread::interruption_requested()) interrupted.hit();
            };
            auto chain = on_pool ? p.get_future().then(pool, body) : p.get_future().then(body);
            std::atomic<bool> later_point_clean{false};
            // A library thread, because interruption can reach the inline continuation only there.
            // When set_value() returns, that continuation is over, and the interruption point
            // after it would throw if the request had been left behind. With the pool the body
            // runs on the worker and this thread was not the target.
            qk::thread setter([&] {
                p.set_value(1);  // runs the inline continuation here
                try {
                    qk::this_thread::interruption_point();
                    later_point_clean = true;
                } catch (const qk::thread_interrupted&) {
                }
            });
            started.wait();
            EXPECT_TRUE(qk::cancel(chain));
            // Set only after cancel() has returned, so the request is in place before the spinning
            // body looks for it.
            cancelled = true;
            expect_throws<qk::future_cancelled>([&] { chain.get(); }, cancelled_text);
            EXPECT_TRUE(interrupted.seen());
            setter.join();
            // The body refers to locals of this round, so the worker must be finished with it
            // before the round ends.
            pool.wait_idle();
            EXPECT_TRUE(later_point_clean.load());
        }
    }
}

// On a std::thread interruption is off: a cancelled continuation running
// there is not interrupted and runs to its end, and its future still reports
// the cancellation at once.
TEST(Cancel, RunningContinuationOnAStdThreadRunsToItsEnd) {
    qk::promise<int> p;
    qk::latch started(1);
    std::atomic<bool> cancelled{false};
    // Starts as true so that the check at the end passes only if the continuation has really run
    // and stored false.
    std::atomic<bool> saw_request{true};
    std::atomic<bool> finished{false};
    auto chain = p.get_future().then([&](qk::future<int>) {
        started.count_down();
        const auto limit = std::chrono::steady_clock::now() + qk_unit::wake_limit;
        while (!cancelled.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        saw_request = qk::this_thread::interruption_requested();
        finished = true;
    });
    std::thread setter([&] { p.set_value(1); });
    started.wait();
    EXPECT_TRUE(qk::cancel(chain));
    expect_ready_soon(chain, "cancelled chain");
    // Set only after the chain was found ready. Until now the continuation was still spinning,
    // which shows that the future did not wait for it. The join that follows comes before the
    // flags are read.
    cancelled = true;
    setter.join();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(saw_request.load());
    EXPECT_THROW(chain.get(), qk::future_cancelled);
}

// A cancel that finds an outcome, or a state with no producer to stop, does
// nothing.
TEST(Cancel, NothingIsCancelledThatHasAnOutcomeOrIsNotCancellable) {
    auto done = qk::make_ready_future(1).then([](qk::future<int> f) { return f.get(); });
    EXPECT_FALSE(qk::cancel(done));
    EXPECT_EQ(done.get(), 1);
    qk::promise<int> p;
    auto plain = p.get_future();
    EXPECT_FALSE(qk::cancel(plain));  // a promise's state has no producer to stop
    p.set_value(2);
    EXPECT_EQ(plain.get(), 2);
    // Cancellation never travels through a shared_future: its other readers keep it.
    qk::promise<int> sp;
    qk::shared_future<int> s = sp.get_future().share();
    auto branch = s.then([](qk::shared_future<int> f) { return f.get(); });
    // Ends the branch only. The promise can still be set afterwards, and s delivers 3 as if the
    // branch had not existed.
    EXPECT_TRUE(qk::cancel(branch));
    sp.set_value(3);
    EXPECT_EQ(s.get(), 3);
}

TEST(Cancel, WhenAnyCancelsTheLosersWhenAsked) {
    qk::latch started(1);
    interruption_probe loser_interrupted;
    qk::thread_pool pool(2);
    auto loser = qk::cancellable_future(pool.submit_cancellable([&] {
        started.count_down();
        try {
            qk::this_thread::sleep_for(qk_unit::patience);
        } catch (const qk::thread_interrupted&) {
            loser_interrupted.hit();
        }
    }));
    // The loser must be inside its sleep before the winner is set. Cancelled in the queue, it
    // would not start and the probe would stay silent.
    started.wait();
    qk::promise<int> winner;
    auto any = qk::when_any(qk::cancel_the_rest, std::move(loser), winner.get_future());
    winner.set_value(1);
    auto got = any.get();
    EXPECT_EQ(got.index, 1u);
    // The task swallows the interruption and returns normally, yet its future reports
    // future_cancelled: the cancellation was stored first and the later return does not replace
    // it.
    expect_throws<qk::future_cancelled>([&] { std::get<0>(got.futures).get(); }, cancelled_text);
    EXPECT_TRUE(loser_interrupted.seen());
    pool.wait_idle();

    // Without the option the other input runs on.
    qk::promise<int> a;
    qk::promise<int> b;
    auto plain = qk::when_any(a.get_future(), b.get_future());
    a.set_value(1);
    auto kept = plain.get();
    // Set after when_any has completed. The pending future handed back in the result is still tied
    // to its promise and delivers 2.
    b.set_value(2);
    EXPECT_EQ(std::get<1>(kept.futures).get(), 2);
}

TEST(Cancel, TimeoutCancelsWhatItGaveUpOnWhenAsked) {
    interruption_probe interrupted;
    qk::thread_pool pool(1);
    auto slow = qk::cancellable_future(pool.submit_cancellable([&] {
        try {
            qk::this_thread::sleep_for(qk_unit::patience);
        } catch (const qk::thread_interrupted&) {
            interrupted.hit();
        }
    }));
    auto timed = qk::within(std::move(slow), 30ms, qk::cancel_the_rest);
    // The caller sees the timeout and not a cancellation: cancel_the_rest acts on the input that
    // was given up, whose task is interrupted in its sleep.
    EXPECT_THROW(timed.get(), qk::future_timeout);
    EXPECT_TRUE(interrupted.seen());
}

TEST(Cancel, CancellingWhenAllCancelsItsInputs) {
    occupied_pool occupied;
    std::atomic<bool> queued_ran{false};
    auto queued = qk::cancellable_future(occupied.pool.submit_cancellable([&] { queued_ran = true; }));
    qk::promise<int> p;
    auto all = qk::when_all(std::move(queued), p.get_future());
    // Succeeds although the second input comes from a plain promise that has no producer to stop.
    // The queued task is the input that can be stopped, and release() below lets the pool reach
    // the place where it would have run.
    EXPECT_TRUE(qk::cancel(all));
    EXPECT_THROW(all.get(), qk::future_cancelled);
    occupied.release();
    EXPECT_FALSE(queued_ran.load());
}

// A task on a library thread of its own and a thread_scope child: cancel()
// interrupts the one task through the chain, and only it.
TEST(Cancel, TaskOnALibraryThreadOrAScopeChildIsInterrupted) {
    for (const bool in_scope : {false, true}) {
        SCOPED_TRACE(in_scope ? "thread_scope child" : "cancellable_async");
        qk::latch started(1);
        interruption_probe interrupted;
        // Made in both rounds. In the cancellable_async round nothing is spawned in it, so its
        // join() has no child to wait for.
        qk::thread_scope scope;
        auto body = [&] {
            started.count_down();
            try {
                qk::this_thread::sleep_for(qk_unit::patience);
            } catch (const qk::thread_interrupted&) {
                interrupted.hit();
                // Rethrown so that the child really ends by the interruption. The checks after the
                // join show that such an end does not cancel the scope.
                throw;
            }
            return 1;
        };
        std::atomic<bool> sibling_done{false};
        if (in_scope) scope.spawn([&] { sibling_done = true; });
        qk::future<int> task = in_scope ? qk::spawn_future(scope, body) : qk::cancellable_async(body);
        auto chain = task.then([](qk::future<int> f) { return f.get() * 2; });
        started.wait();
        EXPECT_TRUE(qk::cancel(chain));
        expect_throws<qk::future_cancelled>([&] { chain.get(); }, cancelled_text);
        EXPECT_TRUE(interrupted.seen());
        scope.join();  // the child ended by the cancel, a sibling is untouched
        EXPECT_FALSE(scope.cancelled());
        // The sibling is spawned only in the scope round, so the flag must equal in_scope: true
        // there, and still false in the other round.
        EXPECT_EQ(sibling_done.load(), in_scope);
    }
    // Their outcomes, when nothing is cancelled: values and exceptions.
    EXPECT_EQ(qk::cancellable_async([](int a) { return a + 1; }, 1).get(), 2);
    qk::thread_scope scope;
    auto failing = qk::spawn_future(scope, []() -> int { throw std::runtime_error("child"); });
    expect_throws<std::runtime_error>([&] { failing.get(); }, "child");
    scope.join();  // the exception went to the future, not to the scope
}

}  // namespace
