// thread_pool in checked mode: a wait by a worker on its own pool (on a
// future of one of the pool's tasks, or for room in its full queue) that
// would leave no worker free is refused with EDEADLK and its finding, in
// every wait form and on every path of a chain; a wait that leaves a worker
// free, a timed wait, and any wait with the checks off are not. Every
// scenario holds each worker in one task first, so that which worker runs
// what is decided, and ends within `wake_limit` even when the check fails
// (shutdown_now() then breaks the deadlock).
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
template <class R>
void settle(thread_pool& pool, std::vector<future<R>>& futures) {
    const auto end = std::chrono::steady_clock::now() + wake_limit;
    for (future<R>& f : futures) {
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

template <class R>
outcomes outcomes_of(std::vector<future<R>>& futures, const std::string& text) {
    outcomes o;
    for (future<R>& f : futures) {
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

// Every worker waits on its own pool, one after the other. The last of the
// waits is refused; its task then ends, its worker runs the queued tasks,
// and the other waits succeed.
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
    EXPECT_EQ(o.refused, 1);
    EXPECT_EQ(o.succeeded, c.workers - 1);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    expect_finding(printed, "qk-own", c.workers, room ? 0 : c.workers, room ? c.workers : 0);
}

INSTANTIATE_TEST_SUITE_P(every_form, own_waits, testing::ValuesIn(own_wait_cases),
                         [](const testing::TestParamInfo<own_wait_case>& i) { return std::string(i.param.label); });

// A chain: worker A waits for a task running on worker B, which waits for
// a queued task. Whichever wait comes second is refused; either way the
// refusal reaches A's future (through B's task's future when B's wait was
// refused), and the finding names both workers.
TEST_F(pool_checks, a_chain_through_a_running_task_is_the_same_deadlock) {
    std::vector<future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(2, named("qk-chain"));
        outer.push_back(pool.submit([&pool] {
            future<int> middle = pool.submit([&pool] { return pool.submit([] { return 7; }).get(); });
            return middle.get();
        }));
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, future_text);
    EXPECT_EQ(o.refused, 1);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    expect_finding(printed, "qk-chain", 2, 2, 0);
}

// A refused wait changes nothing: the future keeps its state, the worker
// is not left counted as waiting (the report shows it running), and the
// same wait is refused again while nothing has changed.
TEST_F(pool_checks, a_refused_wait_leaves_the_future_and_the_worker_as_they_were) {
    std::vector<future<int>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(1, named("qk-again"));
        outer.push_back(pool.submit([&pool] {
            future<int> inner = pool.submit([] { return 7; });
            int refusals = 0;
            for (int i = 0; i < 2; ++i) {
                try {
                    (void)inner.get();
                } catch (const thread_resource_error& e) {
                    refusals += e.code().value() == EDEADLK;
                }
                EXPECT_TRUE(inner.valid());
                const std::string line = report_line("qk-again-0");
                EXPECT_NE(line.find(": running"), std::string::npos) << line;
            }
            return refusals;
        }));
        settle(pool, outer);
    });
    EXPECT_EQ(outer.front().get(), 2);
    EXPECT_EQ(count_of(printed, "qen_kelvo checks: pool self-wait"), 2) << printed;
}

// One worker waits for its queued task, the other then offers a task to
// the full queue: the two kinds of wait count together.
TEST_F(pool_checks, a_wait_for_room_and_a_wait_for_a_task_count_together) {
    every_worker_busy busy(2);
    std::vector<future<void>> outer;
    const std::string printed = capture([&] {
        thread_pool pool(2, named("qk-mixed", 1));
        outer.push_back(pool.submit([&pool, &busy] {
            busy.arrive();
            pool.submit([] {}).get();
        }));
        outer.push_back(pool.submit([&pool, &busy] {
            busy.arrive();
            ASSERT_TRUE(eventually([] { return thread_report().find("waiting on a task of its own pool") != std::string::npos; }));
            pool.submit([] {});
        }));
        settle(pool, outer);
    });
    const outcomes o = outcomes_of(outer, submit_text);
    EXPECT_EQ(o.refused, 1);
    EXPECT_EQ(o.succeeded, 1);
    EXPECT_TRUE(o.other.empty()) << o.other.front();
    expect_finding(printed, "qk-mixed", 2, 1, 1);
}

// ---- what is not refused ------------------------------------------------------

// Two of three workers wait for queued tasks: the third is free, or runs a
// task that waits on something else (the report shows the two waits, then
// the third task ends). Nothing is refused and both waits succeed.
TEST_F(pool_checks, a_worker_left_free_or_busy_elsewhere_lets_the_waits_wait) {
    for (const bool third_busy : {false, true}) {
        SCOPED_TRACE(third_busy ? "third worker busy elsewhere" : "third worker free");
        event gate;
        every_worker_busy busy(third_busy ? 3 : 2);
        std::vector<future<int>> outer;
        const std::string printed = capture([&] {
            thread_pool pool(3, named("qk-free"));
            for (int i = 0; i < 2; ++i) {
                outer.push_back(pool.submit([&pool, &busy] {
                    busy.arrive();
                    return pool.submit([] { return 7; }).get();
                }));
            }
            if (third_busy) {
                future<void> elsewhere = pool.submit([&busy, &gate] {
                    busy.arrive();
                    ASSERT_TRUE(gate.wait());
                });
                EXPECT_TRUE(eventually([] {
                    return count_of(thread_report(), "waiting on a task of its own pool \"qk-free\"") == 2;
                })) << thread_report();
                gate.set();
                elsewhere.get();
            }
            settle(pool, outer);
        });
        const outcomes o = outcomes_of(outer, future_text);
        EXPECT_EQ(o.succeeded, 2);
        EXPECT_TRUE(o.other.empty()) << o.other.front();
        EXPECT_EQ(printed, "");
    }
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

// With the checks off nothing is refused: the lone worker's wait (on its
// queued task, or for room) blocks until the test breaks it, by cancelling
// the task or by shutdown_now().
TEST(pool_checks_off, nothing_is_refused_and_the_wait_blocks_until_broken) {
    const checks_saver saved;
    set_checks(checks::off);
    auto worker_waits = [] {
        return eventually([] { return report_line("qk-off-0").find("waiting on condition") != std::string::npos; });
    };
    const std::string printed = capture([&] {
        {
            SCOPED_TRACE("a wait on a queued task, broken by cancel()");
            thread_pool pool(1, named("qk-off"));
            std::promise<task_control> control;
            future<int> outer = pool.submit([&pool, &control] {
                auto inner = pool.submit_cancellable([] { return 7; });
                control.set_value(inner.control);
                return inner.result.get();
            });
            const task_control inner = control.get_future().get();
            ASSERT_TRUE(worker_waits()) << thread_report();
            EXPECT_EQ(inner.cancel(), cancel_status::never_started);
            try {
                outer.get();
                ADD_FAILURE() << "the wait returned a value";
            } catch (const future_error& e) {
                EXPECT_EQ(e.code(), qen_kelvo::make_error_code(future_errc::broken_promise));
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
            (void)pool.submit([&pool] { return pool.submit([] { return 7; }).get(); }).wait_for(wake_limit);
            pool.shutdown_now();  // not refused: the deadlock is broken, and the process lives on
        },
        "qen_kelvo checks: pool self-wait: every worker of pool \"qk-abort\"");
}

}  // namespace
