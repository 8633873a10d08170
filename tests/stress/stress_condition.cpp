// One mutex, two conditions, many waiters and notifiers, and interruptions
// raining on the waiters.
//
// Tokens are produced in batches by several notifier threads and consumed
// by waiter threads. Six waiters wait on one condition with untimed waits
// only; four wait on a second condition (same mutex) with timed waits, on
// the steady and the real-time clock: in odd batches of random length up to
// 2 ms, in even batches of an hour, so that only a notification ends them.
// Notifiers notify with and without the mutex held. While a batch is
// produced, an interrupter thread interrupts random waiters through handles
// of its own, one request at a time per waiter: a new one only after the
// last was delivered. A waiter that catches thread_interrupted waits on;
// some waits are made with interruption disabled, so that the request is
// delivered by a later wait.
//
// Checked, whatever the schedule:
//   * no lost wake-up: after each batch, with the interrupter quiet and no
//     further notification, the waiters take every token of both pools (if
//     one notification were lost while every waiter of a pool slept, the
//     tokens would stay and the watchdog would fail the run, naming the
//     pool); in even batches no timed wait can end by its timeout first;
//   * a timed wait that times out does not return before its deadline;
//   * every token is consumed once: per pool, tokens taken == produced;
//   * every request is delivered exactly once, to the waiter it was made
//     for (a waiter collects a request still pending at the end with one
//     last interruption point);
//   * no waiter is left behind: after the last batch every waiter returns
//     and is joined, by its owner and by the interrupter at once.
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;
using std::chrono::microseconds;

constexpr unsigned untimed_waiters = 6;
constexpr unsigned timed_waiters = 4;
constexpr unsigned waiters = untimed_waiters + timed_waiters;
constexpr unsigned notifiers = 3;

struct pool {
    qk::condition_variable cv;
    unsigned long tokens = 0;    // available, under `m`
    unsigned long produced = 0;  // under `m`
    unsigned long consumed = 0;  // under `m`
};

struct shared_state {
    qk::mutex m;
    pool untimed;
    pool timed;
    bool stop = false;  // under `m`
    bool long_timed_waits = false;  // under `m`: waits of an hour for the timed pool
    // One request at a time per waiter: set by the interrupter before it
    // calls interrupt(), cleared by the waiter when it is delivered.
    std::atomic<bool> outstanding[waiters]{};

    std::atomic<unsigned long long> wakeups{0};
    std::atomic<unsigned long long> requested{0};
    std::atomic<unsigned long long> delivered{0};
    std::atomic<unsigned long long> disabled_waits{0};
    std::atomic<unsigned long long> notifies_locked{0};
    std::atomic<unsigned long long> notifies_unlocked{0};
    std::atomic<unsigned long long> timeouts{0};
};

// The batches: notifiers wait for the next batch number and report when
// they have produced their share.
class batch_gate {
public:
    void open(unsigned batch, unsigned quota) {
        std::lock_guard<std::mutex> lock(mutex_);
        batch_ = batch;
        quota_ = quota;
        done_ = 0;
        cond_.notify_all();
    }
    // Returns the quota of the batch after `seen`, or 0 at the end.
    unsigned next(unsigned& seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return batch_ != seen || closed_; });
        if (batch_ == seen) return 0;
        seen = batch_;
        return quota_;
    }
    void report() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        cond_.notify_all();
    }
    void wait_done(unsigned count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return done_ == count; });
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    unsigned batch_ = 0;
    unsigned quota_ = 0;
    unsigned done_ = 0;
    bool closed_ = false;
};

// The interrupter is switched on for the production of a batch and off for
// the drain; `off()` returns once it is idle.
class interrupter_switch {
public:
    void on() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = true;
        cond_.notify_all();
    }
    void off() {
        std::unique_lock<std::mutex> lock(mutex_);
        active_ = false;
        cond_.wait(lock, [&] { return idle_; });
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        cond_.notify_all();
    }
    // The interrupter's side: false at the end.
    bool wait_until_on() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_ = true;
        cond_.notify_all();
        cond_.wait(lock, [&] { return active_ || finished_; });
        idle_ = false;
        return !finished_;
    }
    bool still_on() {
        std::lock_guard<std::mutex> lock(mutex_);
        return active_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool active_ = false;
    bool idle_ = false;
    bool finished_ = false;
};

// A timed wait of the timed pool: short, with its deadline checked when it
// times out, or an hour long.
void timed_wait(shared_state& s, pool& p, qk::unique_lock<qk::mutex>& lock, std::mt19937& g) {
    using std::chrono::steady_clock;
    using std::chrono::system_clock;
    const bool long_wait = s.long_timed_waits;
    const microseconds d = long_wait ? microseconds(std::chrono::hours(1)) : microseconds(pick(g, 0, 2000));
    if (chance(g, 50)) {
        const auto begin = steady_clock::now();
        if (p.cv.wait_for(lock, d) == qk::cv_status::timeout) {
            ++s.timeouts;
            QK_CHECK_TIMED_OUT("wait_for", begin + d, steady_clock::now());
        }
    } else {
        const auto tp = system_clock::now() + d;
        if (p.cv.wait_until(lock, tp) == qk::cv_status::timeout) {
            ++s.timeouts;
            QK_CHECK_TIMED_OUT("wait_until(system_clock)", tp, system_clock::now());
        }
    }
}

void waiter(shared_state& s, unsigned w, qk_stress::stream from) {
    std::mt19937 g = from.generator();
    const bool timed = w >= untimed_waiters;
    pool& p = timed ? s.timed : s.untimed;
    qk::unique_lock<qk::mutex> lock(s.m);
    const auto delivered = [&] {
        QK_CHECK(s.outstanding[w].exchange(false), "waiter %u: an interruption delivered that nobody requested", w);
        ++s.delivered;
    };
    for (;;) {
        try {
            while (p.tokens == 0 && !s.stop) {
                if (chance(g, 10)) {
                    // A request made now stays pending for a later wait.
                    qk::this_thread::disable_interruption off;
                    ++s.disabled_waits;
                    if (timed) {
                        timed_wait(s, p, lock, g);
                    } else {
                        p.cv.wait(lock);
                    }
                } else if (!timed) {
                    p.cv.wait(lock);
                } else {
                    timed_wait(s, p, lock, g);
                }
                ++s.wakeups;
            }
        } catch (const qk::thread_interrupted&) {
            delivered();
            continue;
        }
        if (p.tokens == 0) {
            // Stopped, and nothing left: a request still pending is
            // delivered here.
            try {
                qk::this_thread::interruption_point();
            } catch (const qk::thread_interrupted&) {
                delivered();
            }
            break;
        }
        --p.tokens;
        ++p.consumed;
        if (chance(g, 20)) {
            lock.unlock();
            qk::this_thread::yield();
            lock.lock();
        }
    }
}

void notifier(shared_state& s, batch_gate& gate, qk_stress::stream from) {
    std::mt19937 g = from.generator();
    unsigned seen = 0;
    while (const unsigned quota = gate.next(seen)) {
        for (unsigned i = 0; i < quota; ++i) {
            pool& p = chance(g, 50) ? s.timed : s.untimed;
            qk::unique_lock<qk::mutex> lock(s.m);
            ++p.tokens;
            ++p.produced;
            if (chance(g, 50)) {
                p.cv.notify_all();
                ++s.notifies_locked;
            } else {
                lock.unlock();
                p.cv.notify_all();
                ++s.notifies_unlocked;
            }
            if (chance(g, 10)) qk::this_thread::yield();
        }
        gate.report();
    }
}

void interrupter(shared_state& s, interrupter_switch& sw, std::vector<qk::thread>& handles, qk_stress::stream from) {
    std::mt19937 g = from.generator();
    while (sw.wait_until_on()) {
        while (sw.still_on()) {
            const unsigned w = pick(g, 0, static_cast<unsigned>(handles.size() - 1));
            if (!s.outstanding[w].exchange(true)) {
                handles[w].interrupt();
                ++s.requested;
            }
            qk::this_thread::no_interruption_point::sleep_for(microseconds(pick(g, 0, 150)));
        }
    }
    // Joined here and by the owner at once.
    for (qk::thread& h : handles) h.join();
}

}  // namespace

int main() {
    qk_stress::print_header("stress_condition");
    const unsigned batches = qk_stress::iterations(600, 300);
    qk_stress::watchdog dog;
    auto s = std::make_unique<shared_state>();
    batch_gate gate;
    interrupter_switch sw;
    std::mt19937 g = qk_stress::generator(0, 0);
    const auto begin = std::chrono::steady_clock::now();

    dog.arm("condition: start", qk_stress::phase_limit);
    std::vector<qk::thread> waiter_threads;
    std::vector<qk::thread> interrupter_handles;
    for (unsigned w = 0; w < waiters; ++w) {
        waiter_threads.emplace_back(waiter, std::ref(*s), w, qk_stress::stream{1, w});
        interrupter_handles.emplace_back(qk::detail::adopt_record, waiter_threads.back().get_thread_info());
    }
    std::vector<qk::thread> notifier_threads;
    for (unsigned n = 0; n < notifiers; ++n) {
        notifier_threads.emplace_back(notifier, std::ref(*s), std::ref(gate), qk_stress::stream{2, n});
    }
    qk::thread interrupter_thread(interrupter, std::ref(*s), std::ref(sw), std::ref(interrupter_handles),
                                  qk_stress::stream{3, 0});

    unsigned long long total = 0;
    for (unsigned batch = 1; batch <= batches; ++batch) {
        dog.arm("condition: batch " + std::to_string(batch) + " produced", qk_stress::phase_limit);
        const unsigned quota = pick(g, 1, 24);
        total += static_cast<unsigned long long>(quota) * notifiers;
        {
            // Waits that begin from now on are of the batch's kind.
            qk::unique_lock<qk::mutex> lock(s->m);
            s->long_timed_waits = batch % 2 == 0;
        }
        sw.on();
        gate.open(batch, quota);
        gate.wait_done(notifiers);
        sw.off();
        // The drain: no interruption, no further notification. Whatever is
        // left must be taken by waiters that were woken by the batch's
        // notifications.
        for (pool* p : {&s->untimed, &s->timed}) {
            const char* const kind =
                p == &s->untimed ? "untimed" : batch % 2 == 0 ? "timed (hour-long waits)" : "timed (short waits)";
            dog.arm("condition: batch " + std::to_string(batch) + ": " + kind +
                        " pool drained (a lost wake-up leaves tokens behind with every waiter asleep)",
                    qk_stress::phase_limit);
            for (;;) {
                {
                    qk::unique_lock<qk::mutex> lock(s->m);
                    if (p->tokens == 0) break;
                }
                std::this_thread::sleep_for(microseconds(200));
            }
        }
    }
    gate.close();
    dog.arm("condition: notifiers end", qk_stress::phase_limit);
    for (qk::thread& t : notifier_threads) t.join();
    dog.arm("condition: every waiter ends (none left behind)", qk_stress::phase_limit);
    {
        qk::unique_lock<qk::mutex> lock(s->m);
        s->stop = true;
        s->untimed.cv.notify_all();
        s->timed.cv.notify_all();
    }
    sw.finish();
    for (qk::thread& t : waiter_threads) t.join();
    interrupter_thread.join();
    dog.disarm();

    QK_CHECK(s->untimed.produced + s->timed.produced == total, "%lu tokens produced, %llu expected",
             s->untimed.produced + s->timed.produced, total);
    QK_CHECK(s->untimed.consumed == s->untimed.produced, "untimed pool: %lu of %lu tokens taken", s->untimed.consumed,
             s->untimed.produced);
    QK_CHECK(s->timed.consumed == s->timed.produced, "timed pool: %lu of %lu tokens taken", s->timed.consumed,
             s->timed.produced);
    QK_CHECK(s->delivered == s->requested, "%llu interruptions delivered for %llu requests", s->delivered.load(),
             s->requested.load());

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::printf("stress_condition: passed, %u batches in %lld ms\n", batches, static_cast<long long>(ms));
    qk_stress::figure("batches", batches);
    qk_stress::figure("threads", waiters + notifiers + 1);
    qk_stress::figure("  waiters (untimed / timed)", waiters);
    qk_stress::figure("  notifiers", notifiers);
    qk_stress::figure("tokens produced and consumed", total);
    qk_stress::figure("notifications under the mutex", s->notifies_locked);
    qk_stress::figure("notifications without it", s->notifies_unlocked);
    qk_stress::figure("wake-ups", s->wakeups);
    qk_stress::figure("timed waits that timed out", s->timeouts);
    qk_stress::figure("waits with interruption disabled", s->disabled_waits);
    qk_stress::figure("interruptions requested", s->requested);
    qk_stress::figure("interruptions delivered", s->delivered);
    return 0;
}
