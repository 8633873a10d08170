// thread_pool: results and exceptions through futures, posted tasks and
// their handler, named workers, the bounded queue, cancellation before and
// during a task (the worker survives and carries no request on), races of
// cancel against start, finish and shutdown, both shutdowns, the refusals
// and their texts, the calls from a task that would wait for themselves, and
// a worker start that fails.
#include "structured_test_support.hpp"

#include <qen_kelvo/internal/pool_help.hpp>
#include <qen_kelvo/thread_pool.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qk_unit;
using namespace std::chrono_literals;
using qen_kelvo::cancel_status;
using qen_kelvo::future;
using qen_kelvo::future_errc;
using qen_kelvo::future_error;
using qen_kelvo::thread_interrupted;
using qen_kelvo::thread_pool;
using qen_kelvo::thread_pool_closed;
using qen_kelvo::thread_pool_options;
using qen_kelvo::thread_resource_error;
using qk_test::function;

template <class T>
bool is_broken_promise(future<T>& f) {
    try {
        f.get();
    } catch (const future_error& e) {
        return e.code() == qen_kelvo::make_error_code(future_errc::broken_promise);
    }
    return false;
}

template <class T>
bool is_interrupted(future<T>& f) {
    try {
        f.get();
    } catch (const thread_interrupted&) {
        return true;
    }
    return false;
}

// A task that waits on a library condition until it is interrupted, and
// says when it has started.
struct blocked_task {
    event* started;
    int operator()() const {
        qen_kelvo::mutex m;
        qen_kelvo::condition_variable never;
        qen_kelvo::unique_lock<qen_kelvo::mutex> lock(m);
        started->set();
        for (;;) never.wait(lock);
    }
};

thread_pool_options named(std::string name, std::size_t capacity = 0) {
    thread_pool_options o;
    o.name = std::move(name);
    o.queue_capacity = capacity;
    return o;
}

class pool_callers : public testing::TestWithParam<caller> {};

// Values, references, void and exceptions come back through the futures,
// whichever kind of thread submits.
TEST_P(pool_callers, futures_carry_the_outcomes) {
    thread_pool pool(3);
    run_on(GetParam(), [&] {
        int target = 0;
        future<int> value = pool.submit([](int a, int b) { return a * b; }, 6, 7);
        future<int&> ref = pool.submit([&target]() -> int& { return target; });
        future<void> nothing = pool.submit([&target] { target = 5; });
        future<int> failing = pool.submit([]() -> int { throw std::domain_error("no"); });
        EXPECT_EQ(value.get(), 42);
        nothing.get();
        EXPECT_EQ(&ref.get(), &target);
        EXPECT_EQ(target, 5);
        EXPECT_THROW(failing.get(), std::domain_error);
        std::atomic<int> posted{0};
        for (int i = 0; i < 50; ++i) pool.post([&] { ++posted; });
        pool.wait_idle();
        EXPECT_EQ(posted, 50);
    });
}

INSTANTIATE_TEST_SUITE_P(every_caller, pool_callers, testing::ValuesIn(every_caller), caller_name);

TEST(thread_pool, workers_are_named_after_the_pool) {
    thread_pool pool(2, named("a-long-pool-name"));
    EXPECT_EQ(pool.size(), 2u);
    std::set<std::string> names;
    qen_kelvo::mutex m;
    qen_kelvo::latch both(2);
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            {
                qen_kelvo::lock_guard<qen_kelvo::mutex> g(m);
                names.insert(qen_kelvo::this_thread::get_name());
            }
            both.arrive_and_wait();  // each worker takes one
        });
    }
    pool.wait_idle();
    EXPECT_EQ(names, (std::set<std::string>{"a-long-pool-n-0", "a-long-pool-n-1"}));
    EXPECT_EQ(thread_pool(0).size(), 1u);
}

TEST(thread_pool, posted_failures_go_to_the_handler) {
    std::vector<std::string> seen;
    qen_kelvo::mutex m;
    thread_pool_options o;
    o.post_failure_handler = [&](std::exception_ptr p) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            qen_kelvo::lock_guard<qen_kelvo::mutex> g(m);
            seen.push_back(e.what());
        }
    };
    thread_pool pool(1, o);
    pool.post([] { throw std::runtime_error("first"); });
    pool.post([] { throw thread_interrupted(); });  // a cancellation, not a failure
    pool.post([] { throw std::runtime_error("second"); });
    pool.wait_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(thread_pool_death, a_posted_failure_without_a_handler_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_pool pool(1);
            pool.post([] { throw std::runtime_error("lost post"); });
            pool.wait_idle();
            std::_Exit(0);
        },
        "lost post");
}

// A task cancelled in the queue never runs and its future reports
// broken_promise at once; one cancelled while it waits on a condition ends
// by thread_interrupted. The worker survives, takes no request into its next
// task, and the pool keeps its size.
TEST(thread_pool, cancel_before_and_during_a_task) {
    thread_pool pool(1);
    event started;
    auto running = pool.submit_cancellable(blocked_task{&started});
    std::atomic<bool> queued_ran{false};
    auto queued = pool.submit_cancellable([&] { queued_ran = true; });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(queued.control.cancel(), cancel_status::never_started);
    EXPECT_EQ(queued.result.wait_for(0s), qen_kelvo::future_status::ready);
    EXPECT_TRUE(is_broken_promise(queued.result));
    EXPECT_EQ(queued.control.cancel(), cancel_status::already_over);

    EXPECT_EQ(running.control.cancel(), cancel_status::interrupted);
    EXPECT_TRUE(is_interrupted(running.result));

    // The same worker runs the next task, with no request pending: its
    // interruption point passes and its sleep is whole.
    future<bool> next = pool.submit([] {
        qen_kelvo::this_thread::interruption_point();
        qen_kelvo::this_thread::sleep_for(1ms);
        return !qen_kelvo::this_thread::interruption_requested();
    });
    EXPECT_TRUE(next.get());
    EXPECT_EQ(running.control.cancel(), cancel_status::already_over);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(pool.size(), 1u);
}

// A task cancelled while queued never runs, and its future reports the
// broken promise at once, while the worker is still busy with another.
TEST(thread_pool, a_task_cancelled_in_the_queue_never_runs) {
    thread_pool pool(1);
    event started;
    auto running = pool.submit_cancellable(blocked_task{&started});
    std::atomic<bool> ran{false};
    auto queued = pool.submit_cancellable([&] { ran = true; });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(queued.control.cancel(), cancel_status::never_started);
    const bool ready_at_once = queued.result.wait_for(0s) == qen_kelvo::future_status::ready;
    EXPECT_TRUE(ready_at_once) << "a task cancelled in the queue left its future waiting";
    EXPECT_EQ(running.control.cancel(), cancel_status::interrupted);
    pool.wait_idle();  // the worker is free: a task left in the queue would run now
    EXPECT_FALSE(ran.load()) << "a task cancelled in the queue ran";
    if (ready_at_once) {
        EXPECT_TRUE(is_broken_promise(queued.result));
    }
}

// A task that catches its cancellation and goes on returns normally; the
// request does not outlive it.
TEST(thread_pool, a_task_may_absorb_its_cancellation) {
    thread_pool pool(1);
    event started;
    auto t = pool.submit_cancellable([&] {
        try {
            blocked_task{&started}();
        } catch (const thread_interrupted&) {
        }
        return 3;
    });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(t.control.cancel(), cancel_status::interrupted);
    EXPECT_EQ(t.result.get(), 3);
    EXPECT_TRUE(pool.submit([] { return !qen_kelvo::this_thread::interruption_requested(); }).get());
}

// cancel() racing the start and the end of its task, from a std::thread:
// each task either never runs or runs once; a cancelled-while-running task
// never hits its successor.
TEST(thread_pool, cancel_races_start_and_finish) {
    // The workers run from the front of the queue while the canceller
    // comes from its back: they meet somewhere in the middle.
    thread_pool pool(2);
    constexpr int n = 2000;
    event gate;
    pool.post([&] { gate.wait(); });
    pool.post([&] { gate.wait(); });
    std::vector<std::atomic<int>> runs(n);
    std::vector<qen_kelvo::cancellable_task<int>> tasks;
    tasks.reserve(n);
    for (int i = 0; i < n; ++i) {
        tasks.push_back(pool.submit_cancellable([&runs, i] {
            ++runs[i];
            qen_kelvo::this_thread::interruption_point();  // a cancel that came in time lands here
            return i;
        }));
    }
    // The canceller opens the gate itself once the last hundred are
    // cancelled (surely before they start), and cancels no further than the
    // middle before the first task has run (so some surely run): however
    // slowly a thread starts, both outcomes occur and they meet in a race.
    std::vector<cancel_status> outcome(n);
    std::thread canceller([&] {
        for (int i = n - 1; i >= 0; --i) {
            if (i == n - 100) gate.set();
            if (i == n / 2) {
                while (runs[0].load() == 0) std::this_thread::yield();
            }
            outcome[i] = tasks[i].control.cancel();
        }
    });
    canceller.join();
    pool.wait_idle();  // a task reported running may not have reached its body yet
    int never = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(runs[i].load(), 1);
        if (outcome[i] == cancel_status::never_started) {
            ++never;
            EXPECT_EQ(runs[i], 0);
            EXPECT_TRUE(is_broken_promise(tasks[i].result));
        } else {
            EXPECT_EQ(runs[i], 1) << "task " << i << ", cancel_status " << static_cast<int>(outcome[i]);
            try {
                EXPECT_EQ(tasks[i].result.get(), i);
            } catch (const thread_interrupted&) {
                EXPECT_EQ(outcome[i], cancel_status::interrupted);
            }
        }
    }
    EXPECT_GT(never, 0);
    EXPECT_LT(never, n);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.submit([] { return !qen_kelvo::this_thread::interruption_requested(); }).get(), true);
}

// try_submit refuses when the queue is full; a blocking submit waits for
// room, and a submitter blocked at shutdown gets the refusal.
TEST(thread_pool, the_bounded_queue) {
    thread_pool pool(1, named("bounded", 2));
    event started, release;
    pool.post([&] {
        started.set();
        release.wait();
    });
    ASSERT_TRUE(started.wait());
    auto a = pool.try_submit([] { return 1; });
    auto b = pool.try_submit([] { return 2; });
    auto c = pool.try_submit([] { return 3; });
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(c);
    std::atomic<bool> submitted{false};
    std::thread blocked([&] {
        future<int> d = pool.submit([] { return 4; });
        submitted = true;
        EXPECT_EQ(d.get(), 4);
    });
    pause_for(20ms);
    EXPECT_FALSE(submitted);
    release.set();
    blocked.join();
    EXPECT_EQ(a->get() + b->get(), 3);

    event started2, release2;
    pool.post([&] {
        started2.set();
        release2.wait();
    });
    ASSERT_TRUE(started2.wait());
    pool.post([] {});
    pool.post([] {});
    std::atomic<bool> refused{false};
    std::thread late([&] {
        try {
            pool.post([] {});
        } catch (const thread_pool_closed&) {
            refused = true;
        }
    });
    pause_for(20ms);
    std::thread stopper([&] { pool.shutdown(); });
    late.join();
    release2.set();
    stopper.join();
    EXPECT_TRUE(refused);
}

// wait_idle() returns only once the queue is empty and no task runs: with
// the last task still running (the queue empty), it keeps waiting; the end
// of that task wakes it. The waiter is a library thread, so that a wake-up
// that never comes is reported and the waiter interrupted, not left hanging.
// The timed waits for idleness: false while a task runs, on the steady and
// the system clock, true once it has ended; refused from a task of the pool.
TEST(thread_pool, timed_wait_idle_gives_up_and_then_sees_idle) {
    thread_pool pool(1);
    event started, finish;
    auto f = pool.submit([&] {
        started.set();
        finish.wait();
    });
    ASSERT_TRUE(started.wait());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.wait_idle_for(20ms)) << "wait_idle_for() saw idle while a task ran";
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms) << "wait_idle_for() gave up early";
    EXPECT_FALSE(pool.wait_idle_until(std::chrono::system_clock::now() + 5ms));
    finish.set();
    EXPECT_TRUE(pool.wait_idle_for(wake_limit)) << "wait_idle_for() did not see the pool idle";
    EXPECT_TRUE(pool.wait_idle_until(std::chrono::steady_clock::now()));
    std::string refused = pool.submit([&] {
                                   try {
                                       (void)pool.wait_idle_for(1ms);
                                   } catch (const thread_resource_error& e) {
                                       return std::string(e.what());
                                   }
                                   return std::string("not refused");
                               })
                              .get();
    EXPECT_EQ(refused.rfind("qen_kelvo::thread_pool::wait_idle_until called from a task of the pool", 0), 0u)
        << refused;
}

TEST(thread_pool, wait_idle_waits_for_the_running_task) {
    thread_pool pool(1);
    event started, finish;
    std::atomic<bool> task_over{false};
    auto f = pool.submit([&] {
        started.set();
        finish.wait();
        task_over = true;
    });
    ASSERT_TRUE(started.wait());
    std::atomic<bool> idle_seen_running{false};
    event idle;
    qen_kelvo::thread waiter([&] {
        try {
            pool.wait_idle();
        } catch (const thread_interrupted&) {
            return;
        }
        idle_seen_running = !task_over.load();
        idle.set();
    });
    // It must not return while the task runs, however long this lasts.
    EXPECT_FALSE(idle.wait(100ms)) << "wait_idle() returned while a task ran";
    finish.set();
    if (!idle.wait(wake_limit)) {
        ADD_FAILURE() << "wait_idle() was not woken when the last task ended";
        waiter.interrupt();
    }
    waiter.join();
    EXPECT_FALSE(idle_seen_running.load()) << "wait_idle() returned before the running task ended";
    f.get();
}

// shutdown() runs what is queued; submitting afterwards is refused.
TEST(thread_pool, shutdown_runs_the_queue) {
    thread_pool pool(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) pool.post([&] { ++ran; });
    pool.shutdown();
    EXPECT_EQ(ran, 100);
    try {
        pool.submit([] {});
        ADD_FAILURE() << "a closed pool took a task";
    } catch (const thread_pool_closed& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::thread_pool::submit on a pool that is shut down");
    }
    EXPECT_THROW(pool.try_submit([] {}), thread_pool_closed);
    pool.shutdown();  // again: nothing
}

// shutdown() runs the tasks still queued when it closes the pool, whatever
// the timing: here they wait behind a running task until the pool is closed
// (which a refused try_submit() shows), and only then does the worker come
// back for them.
TEST(thread_pool, shutdown_runs_what_is_queued_when_it_closes) {
    thread_pool pool(1);
    event started, finish;
    pool.post([&] {
        started.set();
        finish.wait();
    });
    ASSERT_TRUE(started.wait());
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
    std::thread stopper([&] { pool.shutdown(); });
    const bool closed = eventually([&] {
        try {
            (void)pool.try_submit([] {});
            return false;
        } catch (const thread_pool_closed&) {
            return true;
        }
    });
    finish.set();
    stopper.join();
    ASSERT_TRUE(closed) << "shutdown() never closed the pool";
    EXPECT_EQ(ran.load(), 10) << "shutdown() dropped the tasks queued when it closed the pool";
}

// shutdown_now() interrupts the running tasks and drops the queued ones.
// A timed shutdown closes the pool at once and says whether the queue ran
// out in time: false while a task still runs (new tasks are refused
// meanwhile, the queued ones still run), true once it ends.
TEST(thread_pool, a_timed_shutdown_says_whether_the_queue_ran_out) {
    thread_pool pool(1);
    event started;
    event gate;
    pool.post([&] {
        started.set();
        EXPECT_TRUE(gate.wait());
    });
    std::atomic<bool> queued_ran{false};
    pool.post([&] { queued_ran = true; });
    ASSERT_TRUE(started.wait());
    EXPECT_FALSE(pool.shutdown_for(20ms));
    EXPECT_THROW(pool.post([] {}), thread_pool_closed);
    gate.set();
    EXPECT_TRUE(pool.shutdown_until(std::chrono::system_clock::now() + patience));
    EXPECT_TRUE(queued_ran.load());
    EXPECT_TRUE(pool.shutdown_for(0s));  // already done
    thread_pool idle(2);
    EXPECT_TRUE(idle.shutdown_for(patience));
}

TEST(thread_pool, shutdown_now_interrupts_and_drops) {
    thread_pool pool(2);
    event s1, s2;
    auto [r1, c1] = pool.submit_cancellable(blocked_task{&s1});
    auto [r2, c2] = pool.submit_cancellable(blocked_task{&s2});
    ASSERT_TRUE(s1.wait() && s2.wait());
    std::vector<future<int>> queued;
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) queued.push_back(pool.submit([&] { return ++ran; }));
    auto control = pool.submit_cancellable([] {}).control;
    pool.post([&] { ++ran; });
    // Bounded: a shutdown_now() that interrupts nobody would wait for the
    // blocked tasks for good; they are cancelled then, so that it returns.
    event stopped;
    std::size_t dropped = 0;
    std::thread stopper([&] {
        dropped = pool.shutdown_now();
        stopped.set();
    });
    if (!stopped.wait(wake_limit)) {
        ADD_FAILURE() << "shutdown_now() did not interrupt the running tasks within " << wake_limit.count() << " s";
        (void)c1.cancel();
        (void)c2.cancel();
    }
    stopper.join();
    EXPECT_TRUE(is_interrupted(r1));
    EXPECT_TRUE(is_interrupted(r2));
    for (future<int>& f : queued) EXPECT_TRUE(is_broken_promise(f));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(dropped, 12u) << "ten submitted, one cancellable and one posted task were queued";
    EXPECT_EQ(pool.shutdown_now(), 0u) << "a later shutdown_now() has nothing left to drop";
    EXPECT_EQ(control.cancel(), cancel_status::already_over);
}

// The default size is the number of processors the constructing thread may
// run on: confined to one and then to two of them, the pool starts one and
// then two workers, whatever the machine has online.
TEST(thread_pool, the_default_size_follows_the_affinity_mask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    for (std::size_t n = 1; n <= cpus.size(); ++n) {
        std::size_t size = 0;
        int refused = 0;
        std::thread confined([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
            refused = pthread_setaffinity_np(pthread_self(), sizeof some, &some);
            if (refused != 0) return;
            thread_pool pool;
            size = pool.size();
        });
        confined.join();
        if (refused != 0) GTEST_SKIP() << "this machine refuses a thread's affinity mask (error " << refused << ")";
        EXPECT_EQ(size, n) << "a pool made on a thread confined to " << n << " processors";
    }
}

// Calls that would wait for the calling task itself are refused.
TEST(thread_pool, waiting_for_the_pool_from_its_own_task_is_refused) {
    thread_pool pool(1);
    auto attempt = [&](auto call) {
        return pool
            .submit([&, call] {
                try {
                    call();
                } catch (const thread_resource_error& e) {
                    return std::to_string(e.code().value()) + " " + e.what();
                }
                return std::string("no error");
            })
            .get();
    };
    const std::string d = std::to_string(EDEADLK) + " ";
    EXPECT_EQ(attempt([&] { pool.wait_idle(); }).rfind(d + "qen_kelvo::thread_pool::wait_idle called from a task of the pool", 0), 0u);
    EXPECT_EQ(attempt([&] { pool.shutdown(); }).rfind(d + "qen_kelvo::thread_pool::shutdown called from a task of the pool", 0), 0u);
    EXPECT_EQ(attempt([&] { pool.shutdown_now(); }).rfind(d + "qen_kelvo::thread_pool::shutdown_now called from a task of the pool", 0), 0u);
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);  // nothing changed
}

TEST(thread_pool, a_worker_that_cannot_start) {
    if (!qk_test::active(function::pthread_create)) GTEST_SKIP() << "pthread_create is not interposed";
    qk_test::reset();
    qk_test::script(function::pthread_create, {EAGAIN}, qk_test::options().from_this_thread().skip(2));
    try {
        thread_pool pool(4);
        ADD_FAILURE() << "the pool was made without its workers";
    } catch (const thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(std::string(e.what()).rfind("qen_kelvo::thread_pool::thread_pool failed in pthread_create", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(qk_test::calls(function::pthread_create), 3u);
    EXPECT_EQ(qk_test::calls(function::pthread_join), 2u);  // the two started are joined
    qk_test::reset();
}

// The destructor is shutdown(): the queue is run to its end.
TEST(thread_pool, destruction_runs_the_queue) {
    std::atomic<int> ran{0};
    {
        thread_pool pool(2);
        for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace

// ---- helping waits ------------------------------------------------------------

namespace helping {

using qen_kelvo::cancellable_task;
using qen_kelvo::task_control;

// Recursive fork-join through submit() and get(): each level queues its two
// halves and waits on them from its worker, which runs other tasks of the
// pool meanwhile.
int fib(thread_pool& pool, int n) {
    if (n < 2) return n;
    future<int> a = pool.submit([&pool, n] { return fib(pool, n - 1); });
    future<int> b = pool.submit([&pool, n] { return fib(pool, n - 2); });
    return a.get() + b.get();
}

int serial_fib(int n) { return n < 2 ? n : serial_fib(n - 1) + serial_fib(n - 2); }

class pool_sizes : public testing::TestWithParam<int> {};

TEST_P(pool_sizes, recursive_fork_join_through_futures_completes) {
    thread_pool pool(static_cast<std::size_t>(GetParam()));
    future<int> root = pool.submit([&pool] { return fib(pool, 16); });
    if (root.wait_for(patience) != qen_kelvo::future_status::ready) {
        pool.shutdown_now();  // interrupts the blocked waits
        FAIL() << "the fork-join deadlocked: a worker's wait blocked instead of helping";
    }
    EXPECT_EQ(root.get(), serial_fib(16));
}

// Three levels on the same pool: the outer task waits on the middle one,
// which waits on the inner one; the inner one cancels the middle one while
// it runs (above it on one worker, or elsewhere). The cancel reaches the
// middle task only; the inner task passes its interruption points and the
// outer one goes on after the middle one's end.
TEST_P(pool_sizes, nested_helping_three_deep_with_a_cancel_in_the_middle) {
    thread_pool pool(static_cast<std::size_t>(GetParam()));
    struct shared {
        std::promise<task_control> middle;
        std::atomic<bool> inner_clean{false};
        std::atomic<bool> middle_went_on{false};
        std::atomic<bool> outer_clean{false};
    } s;
    std::shared_future<task_control> middle_control = s.middle.get_future().share();
    future<int> outer = pool.submit([&] {
        cancellable_task<int> middle = pool.submit_cancellable([&] {
            future<int> inner = pool.submit([&] {
                EXPECT_EQ(middle_control.get().cancel(), cancel_status::interrupted);
                qen_kelvo::this_thread::interruption_point();
                qen_kelvo::this_thread::sleep_for(1ms);
                s.inner_clean = true;
                return 3;
            });
            const int got = inner.get();
            s.middle_went_on = true;  // the request is pending: the next point takes it
            qen_kelvo::this_thread::interruption_point();
            return got;
        });
        s.middle.set_value(middle.control);
        const bool interrupted = is_interrupted(middle.result);
        qen_kelvo::this_thread::interruption_point();
        qen_kelvo::this_thread::sleep_for(1ms);
        s.outer_clean = true;
        return interrupted ? 1 : 0;
    });
    EXPECT_EQ(outer.get(), 1) << "the middle task was not interrupted";
    EXPECT_TRUE(s.inner_clean) << "the cancel of the middle task reached the inner one";
    // On one worker the cancel comes while the inner task runs above the
    // middle one's wait, which then returns and hands the request to the
    // next point; elsewhere the wait itself may take it.
    if (GetParam() == 1) {
        EXPECT_TRUE(s.middle_went_on) << "a cancel kept for the task beneath was lost";
    }
    EXPECT_TRUE(s.outer_clean) << "the cancel of the middle task reached the outer one";
}

// A worker whose helping wait has nothing to run parks; a cancel of its task
// ends the park, and the awaited task, on another worker, is not touched.
TEST_P(pool_sizes, a_parked_helping_wait_is_cancelled) {
    if (GetParam() < 2) GTEST_SKIP() << "needs a second worker to hold the awaited task";
    thread_pool pool(static_cast<std::size_t>(GetParam()));
    event started;
    event gate;
    qen_kelvo::shared_future<int> held = pool.submit([&] {
                                              started.set();
                                              EXPECT_TRUE(gate.wait());
                                              qen_kelvo::this_thread::interruption_point();
                                              return 5;
                                          }).share();
    ASSERT_TRUE(started.wait());
    std::atomic<bool> waiting{false};
    auto waiter = pool.submit_cancellable([&] {
        waiting = true;
        return held.get();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    EXPECT_EQ(waiter.control.cancel(), cancel_status::interrupted);
    const bool ended = waiter.result.wait_for(patience) == qen_kelvo::future_status::ready;
    gate.set();
    ASSERT_TRUE(ended) << "the cancel did not end the parked wait";
    EXPECT_TRUE(is_interrupted(waiter.result));
    EXPECT_EQ(held.get(), 5);
}

// The helping calls from threads that are no worker of the pool (a library
// thread and a std::thread): they wait until woken after `done` became
// true, and a library thread's wait is an interruption point.
bool flag_set(void* context) noexcept { return static_cast<std::atomic<bool>*>(context)->load(); }

class outside_helpers : public testing::TestWithParam<caller> {};

TEST_P(outside_helpers, an_outside_wait_ends_on_the_wake_after_done) {
    thread_pool pool(2);
    qen_kelvo::detail::pool_core& core = qen_kelvo::detail::pool_access::core(pool);
    run_on(GetParam(), [&] {
        EXPECT_EQ(qen_kelvo::runtime::current_worker_pool(), nullptr);
        std::atomic<bool> done{false};
        std::atomic<bool> late{false};
        event rescue;
        pool.post([&] {
            EXPECT_EQ(qen_kelvo::runtime::current_worker_pool(), &core);
            qen_kelvo::this_thread::sleep_for(2ms);
            done = true;
            qen_kelvo::runtime::pool_help_wake(core);
            // A lost wake-up would hold the waiter for good: after the
            // suite's patience, wake it again and fail.
            if (!rescue.wait()) {
                late = true;
                qen_kelvo::runtime::pool_help_wake(core);
            }
        });
        qen_kelvo::runtime::pool_help_until(core, flag_set, &done);
        rescue.set();
        EXPECT_TRUE(done.load());
        EXPECT_FALSE(late.load()) << "the wake after done was lost";
        pool.wait_idle();
    });
}

INSTANTIATE_TEST_SUITE_P(library_and_std, outside_helpers, testing::Values(caller::library, caller::standard),
                         caller_name);

TEST(thread_pool, an_outside_helping_wait_of_a_library_thread_is_interrupted) {
    thread_pool pool(1);
    qen_kelvo::detail::pool_core& core = qen_kelvo::detail::pool_access::core(pool);
    std::atomic<bool> never{false};
    std::atomic<bool> entering{false};
    std::atomic<bool> interrupted{false};
    qen_kelvo::thread waiter([&] {
        entering = true;
        try {
            qen_kelvo::runtime::pool_help_until(core, flag_set, &never);
        } catch (const thread_interrupted&) {
            interrupted = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return entering.load(); }));
    waiter.interrupt();
    const bool ended = waiter.try_join_for(patience);
    if (!ended) {
        never = true;  // a lost interruption: end the wait, then fail
        qen_kelvo::runtime::pool_help_wake(core);
        waiter.join();
    }
    EXPECT_TRUE(ended) << "the interruption did not end the parked wait";
    EXPECT_TRUE(interrupted.load());
}

// A task's own tasks wait in its worker's queue; while that worker is held
// (by a wait that does not help), an idle worker is woken and steals them.
TEST(thread_pool, an_idle_worker_steals_from_a_busy_one) {
    thread_pool pool(2);
    std::atomic<int> ran{0};
    future<bool> holder = pool.submit([&] {
        for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
        return eventually([&] { return ran.load() == 3; });
    });
    EXPECT_TRUE(holder.get()) << "the tasks in a busy worker's queue were not stolen";
}

// A task's own tasks go to its worker's queue: on one worker they run newest
// first once the task ends, a cancel takes one out of the middle of that
// queue, and tasks queued from outside keep their order.
TEST(thread_pool, a_tasks_own_tasks_run_newest_first_and_outside_ones_in_order) {
    thread_pool pool(1);
    std::vector<int> order;
    pool.submit([&] {
        pool.post([&] { order.push_back(1); });
        auto middle = pool.submit_cancellable([&] { order.push_back(2); });
        pool.post([&] { order.push_back(3); });
        EXPECT_EQ(middle.control.cancel(), cancel_status::never_started);
    }).get();
    pool.wait_idle();
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
    order.clear();
    event gate;
    pool.post([&] { EXPECT_TRUE(gate.wait()); });
    for (int i = 0; i < 20; ++i) pool.post([&order, i] { order.push_back(i); });
    gate.set();
    pool.wait_idle();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(one_and_eight_workers, pool_sizes, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "_workers"; });

}  // namespace helping
