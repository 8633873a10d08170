// thread_pool in checked mode: a worker's wait on its own pool that would
// leave no worker free is refused with EDEADLK and its finding: a wait for
// room in the full queue, in every offer form, and a helping wait on the
// future of a task that is not over with nothing left to run (a cycle of
// waits between running tasks, a task waiting on the one beneath it). A
// worker's wait on a queued task of its own pool is no such wait: it runs
// the task. A wait that leaves a worker free, a timed wait, and any wait
// with the checks off are not refused. Every scenario ends within
// `wake_limit` even when the check fails (shutdown_now() then breaks the
// deadlock).
#include "diagnostics_test_support.hpp"
#include "structured_test_support.hpp"

#include <qen_kelvo/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qk_diag;
using namespace qk_unit;
using qen_kelvo::cancel_status;
using qen_kelvo::future;
using qen_kelvo::future_errc;
using qen_kelvo::future_error;
using qen_kelvo::future_status;
using qen_kelvo::shared_future;
using qen_kelvo::task_control;
using qen_kelvo::thread_pool;
using qen_kelvo::thread_pool_options;
using qen_kelvo::thread_resource_error;
using qen_kelvo::diagnostics::checks;
using qen_kelvo::diagnostics::set_checks;
using qen_kelvo::diagnostics::thread_report;

const std::string future_text = "qen_kelvo::future::wait would make every worker of its pool wait on the pool itself";
const std::string submit_text =
    "qen_kelvo::thread_pool::submit would make every worker of the pool wait on the pool itself";

thread_pool_options named(const char* name, std::size_t capacity = 0) {
    thread_pool_options o;
    o.name = name;
    o.queue_capacity = capacity;
    return o;
}

// Holds each of the first `n` tasks that reach it until all `n` have: then
// each worker of a pool of `n` runs one of them and none is free.
class every_worker_busy {
public:
    explicit every_worker_busy(int n) : n_(n) {}
    void arrive() {
        ++arrived_;
        ASSERT_TRUE(eventually([this] { return arrived_.load() >= n_; })) << "the workers never all started";
    }

private:
    const int n_;
    std::atomic<int> arrived_{0};
};

// Waits (timed) for every future; when one is not ready after wake_limit,
// the pool is deadlocked: shutdown_now() breaks it and the test fails.
template <class F>
void settle(thread_pool& pool, std::vector<F>& futures) {
    const auto end = std::chrono::steady_clock::now() + wake_limit;
    for (F& f : futures) {
        if (f.wait_until(end) != future_status::ready) {
            pool.shutdown_now();
            ADD_FAILURE() << "the pool's workers deadlocked: no wait was refused";
            return;
        }
    }
}

// What the outer tasks' futures hold.
struct outcomes {
    int refused = 0;  // thread_resource_error EDEADLK with the expected what()
    int succeeded = 0;
    std::vector<std::string> other;
};

template <class F>
outcomes outcomes_of(std::vector<F>& futures, const std::string& text) {
    outcomes o;
    for (F& f : futures) {
        try {
            f.get();
            ++o.succeeded;
        } catch (const thread_resource_error& e) {
            if (e.code().value() == EDEADLK && e.what() == text + ": " + std::strerror(EDEADLK)) {
                ++o.refused;
            } else {
                o.other.push_back(e.what());
            }
        } catch (const std::exception& e) {
            o.other.push_back(e.what());
        }
    }
    return o;
}

void expect_finding(const std::string& printed, const char* pool, int workers, int task_waits, int room_waits) {
    EXPECT_EQ(count_of(printed, "qen_kelvo checks: "), 1) << printed;
    EXPECT_NE(printed.find("qen_kelvo checks: pool self-wait: every worker of pool \"" + std::string(pool) + "\""),
              std::string::npos)
        << printed;
    for (int i = 0; i < workers; ++i) {
        EXPECT_NE(printed.find("thread \"" + std::string(pool) + "-" + std::to_string(i) + "\" (native id "),
                  std::string::npos)
            << printed;
    }
    EXPECT_EQ(count_of(printed, " waits for task "), task_waits) << printed;
    EXPECT_EQ(count_of(printed, " waits for room in the pool's full queue"), room_waits) << printed;
    EXPECT_NE(printed.find("the last wait, by thread \"" + std::string(pool) + "-"), std::string::npos) << printed;
}

// The thread report's line of the thread named `name`, or "".
std::string report_line(const std::string& name) {
    const std::string report = thread_report();
    const std::size_t at = report.find("thread \"" + name + "\"");
    if (at == std::string::npos) return "";
    return report.substr(at, report.find('\n', at) - at);
}

class pool_checks : public checked_test {};

// ---- every worker waiting on its own pool ------------------------------------

// How a worker waits on its own pool: on the future of a task it submitted
// (the four wait forms), or for room in the full queue (the three offers).
enum class own_wait { future_wait, future_get, shared_wait, shared_get, submit, submit_cancellable, post };

bool is_room_wait(own_wait w) { return w >= own_wait::submit; }

// The body of every worker's task: waits on the pool once the task it
// submitted sits in the queue behind the busy workers, or (a queue of one)
// offers two tasks, the first filling the queue.
void wait_on_own_pool(thread_pool& pool, own_wait how) {
    if (!is_room_wait(how)) {
        future<int> inner = pool.submit([] { return 7; });
        switch (how) {
        case own_wait::future_wait:
            inner.wait();
            EXPECT_EQ(inner.get(), 7);
            break;
        case own_wait::future_get:
            EXPECT_EQ(inner.get(), 7);
            break;
        case own_wait::shared_wait: {
            const shared_future<int> s = inner.share();
            s.wait();
            EXPECT_EQ(s.get(), 7);
            break;
        }
        default:
            EXPECT_EQ(inner.share().get(), 7);
        }
        return;
    }
    for (int n = 0; n < 2; ++n) {
        switch (how) {
        case own_wait::submit:
            (void)pool.submit([] {});
            break;
        case own_wait::submit_cancellable:
            (void)pool.submit_cancellable([] {});
            break;
        default:
            pool.post([] {});
        }
    }
}

struct own_wait_case {
    const char* label;
    int workers;
    own_wait how;
};

const own_wait_case own_wait_cases[] = {
    {"one_worker_future_wait", 1, own_wait::future_wait},
    {"one_worker_future_get", 1, own_wait::future_get},
    {"three_workers_future_get", 3, own_wait::future_get},
    {"three_workers_shared_wait", 3, own_wait::shared_wait},
    {"three_workers_shared_get", 3, own_wait::shared_get},
    {"one_worker_submit", 1, own_wait::submit},
    {"one_worker_submit_cancellable", 1, own_wait::submit_cancellable},
    {"one_worker_post", 1, own_wait::post},
    {"three_workers_submit", 3, own_wait::submit},
};

class own_waits : public checked_test, public testing::WithParamInterface<own_wait_case> {};

// Every worker waits on its own pool, one after the other. A wait for room
// is refused for the last of them; its task then ends, its worker runs the
// queued tasks, and the other waits succeed. A wait on the worker's own
// queued task runs it: every wait succeeds and nothing is found.
TEST_P(own_waits, the_wait_that_leaves_no_worker_free_is_refused) {
    const own_wait_case c = GetParam();
    const bool room = is_room_wait(c.how);
    every_worker_busy busy(c.workers);
    std::vector<future<void>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(static_cast<std::size_t>(c.workers), named("qk-own", room ? 1 : 0));
        for (int i = 0; i < c.workers; ++i) {
            outer.push_back(pool.submit([&pool, &busy, how = c.how] {
                busy.arrive();
                wait_on_own_pool(pool, how);
            }));
        }
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, room ? submit_text : future_text);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    if (!room) {
        EXPECT_EQ(o.succeeded, c.workers);
        EXPECT_EQ(printed, "");
        return;
    }
    EXPECT_EQ(o.refused, 1);
    EXPECT_EQ(o.succeeded, c.workers - 1);
    expect_finding(printed, "qk-own", c.workers, 0, c.workers);
}

INSTANTIATE_TEST_SUITE_P(every_form, own_waits, testing::ValuesIn(own_wait_cases),
                         [](const testing::TestParamInfo<own_wait_case>& i) { return std::string(i.param.label); });

// A task that waits on the task beneath it on its own worker: the lone
// worker's helping wait (task X, run by task O's wait on X) waits on O,
// which cannot go on until X ends. X's wait is refused; X ends by it, and
// O's wait on X gets the refusal.
shared_future<int> wait_on_the_task_beneath(thread_pool& pool) {
    auto beneath = std::make_shared<std::promise<shared_future<int>>>();
    shared_future<int> o = pool.submit([&pool, got = beneath->get_future().share()] {
                                   shared_future<int> self = got.get();
                                   return pool.submit([self] { return self.get(); }).get();
                               }).share();
    beneath->set_value(o);
    return o;
}

TEST_F(pool_checks, a_wait_on_the_task_beneath_is_refused) {
    std::vector<shared_future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(1, named("qk-below"));
        outer.push_back(wait_on_the_task_beneath(pool));
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, future_text);
    EXPECT_EQ(o.refused, 1);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    expect_finding(printed, "qk-below", 1, 1, 0);
}

// Two running tasks, each waiting on the other's future, on two workers:
// whichever wait comes second is refused, and its task's failure ends the
// other's wait.
TEST_F(pool_checks, a_cycle_of_waits_between_running_tasks_is_refused) {
    std::vector<shared_future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(2, named("qk-cycle"));
        every_worker_busy busy(2);
        std::promise<shared_future<int>> first;
        std::promise<shared_future<int>> second;
        shared_future<int> a = pool.submit([&busy, other = second.get_future().share()] {
                                       busy.arrive();
                                       return other.get().get();
                                   }).share();
        shared_future<int> b = pool.submit([&busy, other = first.get_future().share()] {
                                       busy.arrive();
                                       return other.get().get();
                                   }).share();
        first.set_value(a);
        second.set_value(b);
        outer.push_back(a);
        outer.push_back(b);
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, future_text);
    EXPECT_EQ(o.refused, 2);  // both ends hold the one refusal
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    expect_finding(printed, "qk-cycle", 2, 2, 0);
}

// A refused wait changes nothing: the future keeps its state, the worker
// is not left counted as waiting (the report shows it running), and the
// same wait is refused again while nothing has changed.
TEST_F(pool_checks, a_refused_wait_leaves_the_future_and_the_worker_as_they_were) {
    std::vector<shared_future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(1, named("qk-again"));
        auto beneath = std::make_shared<std::promise<shared_future<int>>>();
        shared_future<int> o = pool.submit([&pool, got = beneath->get_future().share()] {
                                       shared_future<int> self = got.get();
                                       return pool.submit([self] {
                                                      int refusals = 0;
                                                      for (int i = 0; i < 2; ++i) {
                                                          try {
                                                              (void)self.get();
                                                          } catch (const thread_resource_error& e) {
                                                              refusals += e.code().value() == EDEADLK;
                                                          }
                                                          EXPECT_TRUE(self.valid());
                                                          const std::string line = report_line("qk-again-0");
                                                          EXPECT_NE(line.find(": running"), std::string::npos) << line;
                                                      }
                                                      return refusals;
                                                  })
                                           .get();
                                   }).share();
        beneath->set_value(o);
        outer.push_back(o);
        settle(pool, outer);
    });
    EXPECT_EQ(outer.front().get(), 2);
    EXPECT_EQ(count_of(printed, "qen_kelvo checks: pool self-wait"), 2) << printed;
}

// ---- what is not refused ------------------------------------------------------

// Two of three workers wait (helping, nothing to run) on a task of the
// third, which waits on something else: the report shows the two waits,
// nothing is refused, and both succeed once the third task ends.
TEST_F(pool_checks, a_worker_busy_elsewhere_lets_the_waits_wait) {
    event gate;
    every_worker_busy busy(3);
    std::vector<future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(3, named("qk-free"));
        std::promise<shared_future<int>> third;
        std::shared_future<shared_future<int>> got = third.get_future().share();
        for (int i = 0; i < 2; ++i) {
            outer.push_back(pool.submit([&busy, got] {
                busy.arrive();
                return got.get().get();
            }));
        }
        shared_future<int> elsewhere = pool.submit([&busy, &gate] {
                                               busy.arrive();
                                               EXPECT_TRUE(gate.wait());
                                               return 7;
                                           }).share();
        third.set_value(elsewhere);
        EXPECT_TRUE(eventually([] {
            return count_of(thread_report(), "waiting on a task of its own pool \"qk-free\"") == 2;
        })) << thread_report();
        gate.set();
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, future_text);
    EXPECT_EQ(o.succeeded, 2);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    EXPECT_EQ(printed, "");
}

// A timed wait can end by itself: never refused, even by a lone worker on
// its own queued task.
TEST_F(pool_checks, a_timed_wait_is_never_refused) {
    std::vector<future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(1, named("qk-timed"));
        outer.push_back(pool.submit([&pool] {
            future<int> inner = pool.submit([] { return 7; });
            int timeouts = inner.wait_for(std::chrono::milliseconds(20)) == future_status::timeout;
            timeouts += inner.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) ==
                        future_status::timeout;
            const shared_future<int> s = inner.share();
            timeouts += s.wait_for(std::chrono::milliseconds(20)) == future_status::timeout;
            return timeouts;
        }));
        settle(pool, outer);
    });
    EXPECT_EQ(outer.front().get(), 3);
    EXPECT_EQ(printed, "");
}

// With the checks off nothing is refused: the lone worker's wait (a task
// waiting on the task beneath it, or for room) blocks until the test breaks
// it, by cancelling the waiting task or by shutdown_now().
TEST(pool_checks_off, nothing_is_refused_and_the_wait_blocks_until_broken) {
    const checks_saver saved;
    set_checks(checks::off);
    auto worker_waits = [] {
        return eventually([] { return report_line("qk-off-0").find("waiting on condition") != std::string::npos; });
    };
    const std::string printed = capture([&] {
        {
            SCOPED_TRACE("a wait on the task beneath, broken by cancel()");
            thread_pool pool(1, named("qk-off"));
            std::promise<task_control> control;
            auto beneath = std::make_shared<std::promise<shared_future<int>>>();
            shared_future<int> o = pool.submit([&pool, &control, got = beneath->get_future().share()] {
                                           shared_future<int> self = got.get();
                                           auto x = pool.submit_cancellable([self] { return self.get(); });
                                           control.set_value(x.control);
                                           return x.result.get();
                                       }).share();
            beneath->set_value(o);
            const task_control x = control.get_future().get();
            EXPECT_EQ(o.wait_for(std::chrono::milliseconds(50)), future_status::timeout);
            EXPECT_EQ(x.cancel(), cancel_status::interrupted);
            try {
                o.get();
                ADD_FAILURE() << "the wait returned a value";
            } catch (const qen_kelvo::thread_interrupted&) {
                // The cancelled task's outcome, seen through the wait beneath.
            }
        }
        {
            SCOPED_TRACE("a wait for room, broken by shutdown_now()");
            thread_pool pool(1, named("qk-off", 1));
            future<void> outer = pool.submit([&pool] {
                pool.post([] {});
                pool.post([] {});
            });
            ASSERT_TRUE(worker_waits()) << thread_report();
            pool.shutdown_now();
            try {
                outer.get();
                ADD_FAILURE() << "the second post found room";
            } catch (const thread_resource_error& e) {
                ADD_FAILURE() << e.what();
            } catch (...) {
                // thread_interrupted or thread_pool_closed: the break.
            }
        }
    });
    EXPECT_EQ(printed, "");
}

// In abort mode the finding is printed and the process ends.
TEST(pool_checks_death, abort_mode_ends_the_process_after_the_finding) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_checks(checks::abort);
            thread_pool pool(1, named("qk-abort"));
            (void)wait_on_the_task_beneath(pool).wait_for(wake_limit);
            pool.shutdown_now();  // not refused: the deadlock is broken, and the process lives on
        },
        "qen_kelvo checks: pool self-wait: every worker of pool \"qk-abort\"");
}

}  // namespace
