// The whole life of threads, run under valgrind's memcheck: every record,
// callback, storage value, future state and captured object made here must
// be freed by the time the program ends, with no invalid access on the way.
//
// Covered: starts (plain, with attributes, detached), interruption in a
// condition wait, a sleep, a join of another thread and an explicit point,
// joins, timed joins that time out first, detaches, scoped threads, exit
// callbacks, storage cleaned up by delete and by a function, at-exit
// notifications, futures made ready now and at thread exit (values,
// exceptions, broken promises, packaged tasks, shared futures), once regions
// with a failing initialiser, and threads that the library did not start.
//
// Detached threads are waited for through at-exit notifications, which fire
// when their records are destroyed, so none is still at work when main()
// returns. The initial thread never gets a record of its own: a record of a
// thread still running at exit (the initial thread's, had it made one) is
// never destroyed, which memcheck would list as still reachable; there is
// none here.
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using std::chrono::milliseconds;

#define LEAK_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "FAILED at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

std::atomic<long> live{0};
struct tracked {
    tracked() noexcept { ++live; }
    tracked(const tracked&) noexcept { ++live; }
    tracked(tracked&&) noexcept { ++live; }
    ~tracked() { --live; }
};

std::atomic<int> interrupted{0};
std::atomic<int> exit_callbacks{0};
std::atomic<int> cleanups{0};

qk::thread_specific_ptr<tracked> deleted_slot;
void cleanup(int* p) {
    ++cleanups;
    delete p;
}
qk::thread_specific_ptr<int> cleaned_slot(&cleanup);

// Hooks of every body: a callback, two storage values.
void hooks() {
    qk::this_thread::at_thread_exit([t = tracked()] {
        (void)t;
        ++exit_callbacks;
    });
    deleted_slot.reset(new tracked);
    cleaned_slot.reset(new int(1));
}

// Counts the detached threads that have gone, through their records'
// at-exit notifications.
struct departures {
    qk::mutex m;
    qk::condition_variable cv;
    int gone = 0;

    // Called by a detached body: the count goes up, and the mutex is
    // released, when its record is destroyed.
    void leave() {
        qk::unique_lock<qk::mutex> lock(m);
        ++gone;
        qk::notify_all_at_thread_exit(cv, std::move(lock));
    }
    void wait_for(int n) {
        qk::unique_lock<qk::mutex> lock(m);
        while (gone < n) cv.wait(lock);
    }
};

void interruptions() {
    qk::mutex m;
    qk::condition_variable cv;
    // In a condition wait, a sleep, a join of another thread, an explicit point.
    std::vector<qk::thread> threads;
    threads.emplace_back([&, t = tracked()] {
        hooks();
        qk::unique_lock<qk::mutex> lock(m);
        try {
            for (;;) cv.wait(lock);
        } catch (const qk::thread_interrupted&) {
            ++interrupted;
            throw;
        }
    });
    threads.emplace_back([t = tracked()] {
        hooks();
        try {
            qk::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const qk::thread_interrupted&) {
            ++interrupted;
            throw;
        }
    });
    threads.emplace_back([t = tracked()] {
        hooks();
        qk::scoped_thread inner([] { qk::this_thread::sleep_for(std::chrono::hours(1)); });
        try {
            inner.join();
        } catch (const qk::thread_interrupted&) {
            ++interrupted;
            throw;  // the scoped thread interrupts and joins `inner`
        }
    });
    threads.emplace_back([t = tracked()] {
        hooks();
        try {
            for (;;) {
                qk::this_thread::interruption_point();
                qk::this_thread::yield();
            }
        } catch (const qk::thread_interrupted&) {
            ++interrupted;
            throw;
        }
    });
    for (qk::thread& t : threads) t.interrupt();
    for (qk::thread& t : threads) t.join();
    LEAK_CHECK(interrupted == 4);
}

void joins_and_detaches(departures& d) {
    // A timed join that times out first, then a join.
    qk::promise<void> go;
    qk::shared_future<void> started = go.get_future().share();
    qk::thread slow([started, t = tracked()] {
        hooks();
        started.wait();
    });
    LEAK_CHECK(!slow.try_join_for(milliseconds(20)));
    go.set_value();
    LEAK_CHECK(slow.try_join_until(std::chrono::system_clock::now() + std::chrono::seconds(60)));

    // Detached: by detach(), and by attributes.
    qk::thread detached([&d, t = tracked()] {
        hooks();
        d.leave();
    });
    detached.detach();
    qk::thread_attributes attributes;
    attributes.set_detached(true);
    attributes.set_stack_size(256 * 1024);
    qk::thread started_detached(attributes, [&d, t = tracked()] {
        hooks();
        d.leave();
    });
    LEAK_CHECK(!started_detached.joinable());

    // Several handles of one record, joined by several threads at once. The
    // thread runs until every joiner has started: a joiner started after it
    // was reaped could be given its native id.
    qk::promise<void> joiners_started;
    qk::shared_future<void> all_started = joiners_started.get_future().share();
    qk::thread shared([all_started, t = tracked()] {
        hooks();
        all_started.wait();
    });
    std::vector<qk::thread> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.emplace_back([h = qk::thread(qk::detail::adopt_record, shared.get_thread_info())]() mutable {
            h.join();
        });
    }
    joiners_started.set_value();
    shared.join();
    for (qk::thread& j : joiners) j.join();
}

void futures() {
    // Made ready now, from another thread.
    qk::promise<std::string> p;
    qk::future<std::string> f = p.get_future();
    qk::thread setter([&p] { p.set_value(std::string(100, 'x')); });
    LEAK_CHECK(f.get().size() == 100);
    setter.join();

    // Made ready at the exit of a library thread, and of an exception.
    qk::promise<tracked> at_exit;
    qk::future<tracked> at_exit_f = at_exit.get_future();
    qk::promise<int> failing;
    qk::shared_future<int> failing_f = failing.get_future().share();
    qk::thread exiting([&] {
        hooks();
        at_exit.set_value_at_thread_exit(tracked());
        failing.set_exception_at_thread_exit(std::make_exception_ptr(std::runtime_error("at exit")));
    });
    exiting.join();
    (void)at_exit_f.get();
    try {
        (void)failing_f.get();
        LEAK_CHECK(false);
    } catch (const std::runtime_error&) {
    }

    // A broken promise; a packaged task run at thread exit.
    qk::future<int> broken;
    {
        qk::promise<int> abandoned;
        broken = abandoned.get_future();
    }
    try {
        (void)broken.get();
        LEAK_CHECK(false);
    } catch (const qk::future_error&) {
    }
    qk::packaged_task<int(int)> task([t = tracked()](int x) { return x * 2; });
    qk::future<int> task_f = task.get_future();
    qk::thread runner([&task] { task.make_ready_at_thread_exit(21); });
    runner.join();
    LEAK_CHECK(task_f.get() == 42);
}

void once_regions() {
    qk::once_flag flag;
    int runs = 0;
    try {
        qk::call_once(flag, [] { throw std::runtime_error("first try"); });
    } catch (const std::runtime_error&) {
    }
    qk::call_once(flag, [&runs] { ++runs; });
    qk::call_once(flag, [&runs] { ++runs; });
    LEAK_CHECK(runs == 1);
}

void external_threads() {
    // Records made on first need and destroyed when the threads exit.
    qk::promise<int> p;
    qk::future<int> f = p.get_future();
    std::thread t([&p] {
        hooks();
        p.set_value_at_thread_exit(5);
    });
    t.join();
    LEAK_CHECK(f.get() == 5);
}

}  // namespace

int main() {
    departures d;
    interruptions();
    joins_and_detaches(d);
    futures();
    once_regions();
    external_threads();
    d.wait_for(2);
    LEAK_CHECK(qk::detail::get_current_thread_data() == nullptr);
    LEAK_CHECK(live == 0);
    // Every body registered one callback and two values; the inner thread of
    // a scoped thread registered none.
    const int bodies = 4 + 1 + 2 + 1 + 1 + 1;
    LEAK_CHECK(exit_callbacks == bodies);
    LEAK_CHECK(cleanups == bodies);
    std::printf("leak_lifecycle: passed: %d bodies with hooks, %d interruptions delivered, 2 detached threads waited for\n",
                bodies, interrupted.load());
    return 0;
}
