// A thread pool under cancellations and shutdowns that fall at random
// points: before a task starts, while it runs, as it ends, and racing the
// pool's shutdown.
//
// Each round makes a pool (1, 2, 4 or 8 workers, with or without a bound on
// its queue); submitters on library threads and on std::threads submit
// cancellable tasks of three kinds (empty, a short interruptible sleep, a
// timed condition wait), and so, in a pool without a bound, does a task of
// the pool itself (its tasks go to its worker's own queue, which the other
// workers steal from); a canceller cancels random ones as they come;
// then the workers are proved alive, and the round ends with shutdown() or
// shutdown_now() while cancels still go on.
//
// Checked, whatever the schedule:
//   * no task body runs twice;
//   * submitted = run + cancelled + dropped, exactly: a task whose future
//     reports broken_promise never ran, and was either cancelled before it
//     started (cancel() said never_started) or dropped by shutdown_now();
//     a task whose future holds a value or thread_interrupted ran once;
//   * a task ends by thread_interrupted only when it was cancelled while it
//     ran or the round ended by shutdown_now(): no request reaches a task it
//     was not meant for;
//   * before the shutdown, as many tasks as there are workers all run at
//     once: no worker died, the pool kept its size;
//   * every phase ends within its deadline.
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;

struct task_record {
    std::atomic<int> runs{0};
    std::atomic<int> cancel_said_never{0};
    std::atomic<int> cancel_said_interrupted{0};
    qk::cancellable_task<int> task;
};

enum class kind : unsigned { empty, sleep, wait };

int body(task_record* r, kind k, unsigned micros) {
    r->runs.fetch_add(1);
    switch (k) {
    case kind::empty:
        break;
    case kind::sleep:
        qk::this_thread::sleep_for(std::chrono::microseconds(micros));
        break;
    case kind::wait: {
        qk::mutex m;
        qk::condition_variable cv;
        qk::unique_lock<qk::mutex> lock(m);
        (void)cv.wait_for(lock, std::chrono::microseconds(micros));
        break;
    }
    }
    return 1;
}

struct totals {
    unsigned long long submitted = 0, run = 0, cancelled = 0, dropped = 0, interrupted = 0, refused = 0;
};

void round(std::uint32_t number, totals& sum, qk_stress::watchdog& dog) {
    std::mt19937 g = qk_stress::generator(number, 0);
    const unsigned workers = 1u << pick(g, 0, 3);
    qk::thread_pool_options options;
    options.name = "stress";
    options.queue_capacity = chance(g, 50) ? pick(g, 1, 16) : 0;
    const bool now = chance(g, 50);
    // Three outside submitters, and a fourth inside the pool when its queue
    // has no bound (inside, a full queue would wait on its own worker).
    const unsigned submitters = 4;
    const unsigned per_submitter = qk_stress::iterations(300, 40);

    dog.arm("round " + std::to_string(number) + ": submit and cancel", qk_stress::phase_limit);
    qk::thread_pool pool(workers, options);
    // Two batches: the first before the workers are proved alive, the
    // second racing the shutdown.
    std::vector<std::unique_ptr<task_record>> records(2 * submitters * per_submitter);
    for (auto& r : records) r = std::make_unique<task_record>();
    std::vector<std::atomic<bool>> published(records.size());
    std::atomic<bool> stop_cancelling{false};
    std::atomic<unsigned long long> refused{0};

    auto submit_all = [&](unsigned batch, unsigned actor) {
        std::mt19937 sg = qk_stress::generator(number, 1 + batch * submitters + actor);
        for (unsigned i = 0; i < per_submitter; ++i) {
            const std::size_t index = (batch * submitters + actor) * per_submitter + i;
            task_record* r = records[index].get();
            const kind k = static_cast<kind>(pick(sg, 0, 2));
            try {
                r->task = pool.submit_cancellable(body, r, k, pick(sg, 0, 200));
            } catch (const qk::thread_pool_closed&) {
                refused.fetch_add(1);
                continue;
            }
            published[index].store(true, std::memory_order_release);
        }
    };
    std::vector<qk::future<void>> inside;
    auto submit_batch = [&](unsigned batch) {
        if (options.queue_capacity == 0) {
            try {
                inside.push_back(pool.submit([&submit_all, batch] { submit_all(batch, 3u); }));
            } catch (const qk::thread_pool_closed&) {
            }
        }
        qk::thread a(submit_all, batch, 0u);
        std::thread b(submit_all, batch, 1u);
        qk::thread c(submit_all, batch, 2u);
        a.join();
        b.join();
        c.join();
    };
    // About one task in three is cancelled, at a random moment of its life.
    auto cancel_some = [&] {
        std::mt19937 cg = qk_stress::generator(number, 99);
        while (!stop_cancelling.load()) {
            const std::size_t index = pick(cg, 0, static_cast<unsigned>(records.size() - 1));
            if (!published[index].load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            task_record* r = records[index].get();
            switch (r->task.control.cancel()) {
            case qk::cancel_status::never_started: r->cancel_said_never.fetch_add(1); break;
            case qk::cancel_status::interrupted: r->cancel_said_interrupted.fetch_add(1); break;
            case qk::cancel_status::already_over: break;
            }
            for (unsigned k = pick(cg, 0, 3); k != 0; --k) std::this_thread::yield();
        }
    };
    std::thread canceller(cancel_some);
    submit_batch(0);

    // Every worker is alive: `workers` tasks that wait for each other all run.
    dog.arm("round " + std::to_string(number) + ": every worker alive", qk_stress::phase_limit);
    std::atomic<unsigned> arrived{0};
    std::vector<qk::future<void>> alive;
    for (unsigned i = 0; i < workers; ++i) {
        alive.push_back(pool.submit([&] {
            arrived.fetch_add(1);
            while (arrived.load() < workers) std::this_thread::yield();
        }));
    }
    for (auto& f : alive) f.get();
    QK_CHECK(pool.size() == workers);

    dog.arm("round " + std::to_string(number) + ": shutdown", qk_stress::phase_limit);
    std::thread stopper([&] {
        for (unsigned k = pick(g, 0, 2000); k != 0; --k) std::this_thread::yield();
        if (now) {
            pool.shutdown_now();
        } else {
            pool.shutdown();
        }
    });
    submit_batch(1);
    stopper.join();
    for (qk::future<void>& f : inside) {
        try {
            f.get();
        } catch (...) {
            // Interrupted or dropped by shutdown_now(): its tasks say what ran.
        }
    }
    stop_cancelling = true;
    canceller.join();
    sum.refused += refused.load();

    for (std::size_t i = 0; i < records.size(); ++i) {
        task_record* r = records[i].get();
        if (!published[i].load()) {
            QK_CHECK(r->runs.load() == 0, "a refused task ran");
            continue;
        }
        QK_CHECK(r->runs.load() <= 1, "a task ran %d times", r->runs.load());
        QK_CHECK(r->cancel_said_never.load() <= 1, "a task was taken out of the queue twice");
        ++sum.submitted;
        try {
            QK_CHECK(r->task.result.get() == 1);
            QK_CHECK(r->runs.load() == 1, "a task with a value did not run");
            ++sum.run;
        } catch (const qk::thread_interrupted&) {
            QK_CHECK(r->runs.load() == 1, "an interrupted task did not run");
            QK_CHECK(r->cancel_said_interrupted.load() > 0 || now, "a task was interrupted by a request for another");
            ++sum.run;
            ++sum.interrupted;
        } catch (const qk::future_error& e) {
            QK_CHECK(e.code() == qk::make_error_code(qk::future_errc::broken_promise));
            QK_CHECK(r->runs.load() == 0, "a task whose promise was broken ran");
            if (r->cancel_said_never.load() == 1) {
                ++sum.cancelled;
            } else {
                QK_CHECK(now, "a task vanished without a cancel and without shutdown_now()");
                ++sum.dropped;
            }
        }
    }
    dog.disarm();
}

}  // namespace

int main() {
    qk_stress::print_header("stress_pool");
    qk_stress::watchdog dog;
    totals sum;
    const unsigned rounds = qk_stress::iterations(12, 4);
    for (std::uint32_t r = 0; r < rounds; ++r) round(r, sum, dog);
    QK_CHECK(sum.submitted == sum.run + sum.cancelled + sum.dropped);
    QK_CHECK(sum.cancelled > 0, "no cancel ever came before a start: the run tested nothing");
    qk_stress::figure("rounds", rounds);
    qk_stress::figure("tasks submitted", sum.submitted);
    qk_stress::figure("tasks run", sum.run);
    qk_stress::figure("  of which interrupted", sum.interrupted);
    qk_stress::figure("tasks cancelled before their start", sum.cancelled);
    qk_stress::figure("tasks dropped by shutdown_now", sum.dropped);
    qk_stress::figure("tasks refused after the shutdown", sum.refused);
    return 0;
}
