// notify_one under interruption, on condition_variable and on
// condition_variable_any.
//
// Two pools of tokens, one waited for on a condition_variable (with a
// unique_lock<mutex>), the other on a condition_variable_any (with a
// unique_lock<timed_mutex>). Producers add tokens one at a time, each with
// one notify_one(), with and without the mutex held. Consumers (library
// threads, which an interrupter thread interrupts at random, and
// std::threads, which cannot be interrupted) wait with a predicate, in
// untimed and timed forms, and take one token per wake-up. A consumer that
// catches thread_interrupted checks that it holds its lock, then stays out
// of the race until the batch is over: it neither re-checks the predicate
// nor takes tokens, so only a notification passed on to another waiter can
// get its token taken.
//
// Checked, whatever the schedule:
//   * no notification is lost: after each batch, with the interrupter quiet
//     and no further notification, the waiters still in the race take every
//     token (one swallowed notify_one() leaves a token behind with every
//     such waiter asleep, and the watchdog fails the run);
//   * every token is taken once: per pool, taken == produced;
//   * every wait that ends, normally or by interruption, holds its lock.
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;

constexpr unsigned library_consumers = 6;  // per pool
constexpr unsigned std_consumers = 2;      // per pool

// A pool on condition_variable or on condition_variable_any.
template <class Mutex, class Cond>
struct pool {
    Mutex m;
    Cond cv;
    unsigned long tokens = 0;    // under m
    unsigned long produced = 0;  // under m
    unsigned long taken = 0;     // under m
    bool stop = false;           // under m
};

using plain_pool = pool<qk::mutex, qk::condition_variable>;
using any_pool = pool<qk::timed_mutex, qk::condition_variable_any>;

std::atomic<unsigned> batch_number{0};  // advanced once a batch has drained
std::atomic<bool> ending{false};        // the last batch is over
std::atomic<unsigned long> interruptions{0};
std::atomic<unsigned long> timed_waits{0};

template <class Pool>
void consume(Pool& p, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    qk::unique_lock<decltype(p.m)> lock(p.m);
    const auto ready = [&p] { return p.tokens > 0 || p.stop; };
    for (;;) {
        try {
            if (chance(g, 30)) {
                timed_waits.fetch_add(1, std::memory_order_relaxed);
                const auto d = std::chrono::microseconds(pick(g, 10, 2000));
                const bool woken = chance(g, 50)
                                       ? p.cv.wait_for(lock, d, ready)
                                       : p.cv.wait_until(lock, std::chrono::system_clock::now() + d, ready);
                QK_CHECK(lock.owns_lock(), "timed wait returned without the lock");
                if (!woken) continue;
            } else {
                p.cv.wait(lock, ready);
            }
        } catch (const qk::thread_interrupted&) {
            QK_CHECK(lock.owns_lock(), "interrupted wait left without the lock");
            interruptions.fetch_add(1, std::memory_order_relaxed);
            // Out of the race until the batch has drained.
            const unsigned seen = batch_number.load();
            lock.unlock();
            while (batch_number.load() == seen && !ending.load()) std::this_thread::yield();
            lock.lock();
            continue;
        }
        QK_CHECK(lock.owns_lock(), "wait returned without the lock");
        if (p.tokens > 0) {
            --p.tokens;
            ++p.taken;
        } else if (p.stop) {
            return;
        }
    }
}

template <class Pool>
void produce(Pool& p, unsigned count, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    for (unsigned i = 0; i < count; ++i) {
        if (chance(g, 50)) {
            qk::unique_lock<decltype(p.m)> lock(p.m);
            ++p.tokens;
            ++p.produced;
            p.cv.notify_one();
        } else {
            {
                qk::unique_lock<decltype(p.m)> lock(p.m);
                ++p.tokens;
                ++p.produced;
            }
            p.cv.notify_one();
        }
        if (chance(g, 20)) std::this_thread::yield();
    }
}

template <class Pool>
bool drained(Pool& p) {
    qk::unique_lock<decltype(p.m)> lock(p.m);
    return p.tokens == 0;
}

template <class Pool>
struct pool_threads {
    std::vector<qk::thread> library;
    std::vector<std::thread> standard;

    void start(Pool& p, std::uint32_t actor_base) {
        for (unsigned i = 0; i < library_consumers; ++i) {
            library.emplace_back([&p, i, actor_base] { consume(p, qk_stress::stream{1, actor_base + i}); });
        }
        for (unsigned i = 0; i < std_consumers; ++i) {
            standard.emplace_back([&p, i, actor_base] { consume(p, qk_stress::stream{2, actor_base + i}); });
        }
    }
    void stop(Pool& p) {
        {
            qk::unique_lock<decltype(p.m)> lock(p.m);
            p.stop = true;
        }
        p.cv.notify_all();
        for (auto& t : library) t.join();
        for (auto& t : standard) t.join();
    }
};

}  // namespace

int main() {
    qk_stress::print_header("stress_notify_one");
    const unsigned batches = qk_stress::iterations(400, 100);
    qk_stress::watchdog dog;
    auto plain = std::make_unique<plain_pool>();
    auto any = std::make_unique<any_pool>();
    pool_threads<plain_pool> plain_threads;
    pool_threads<any_pool> any_threads;
    std::mt19937 g = qk_stress::generator(0, 0);

    dog.arm("notify_one: start", qk_stress::phase_limit);
    plain_threads.start(*plain, 0);
    any_threads.start(*any, 100);

    unsigned long long total = 0;
    for (unsigned batch = 1; batch <= batches; ++batch) {
        dog.arm("notify_one: batch " + std::to_string(batch) + " produced", qk_stress::phase_limit);
        const unsigned quota = pick(g, 1, 16);
        total += quota;
        std::atomic<bool> producing{true};
        // Interruptions rain on the library consumers while the batch is
        // produced, and stop before the drain.
        std::thread interrupter([&, batch] {
            std::mt19937 ig = qk_stress::generator(3, batch);
            while (producing.load()) {
                const unsigned i = pick(ig, 0, library_consumers - 1);
                (chance(ig, 50) ? plain_threads.library[i] : any_threads.library[i]).interrupt();
                std::this_thread::yield();
            }
        });
        std::thread any_producer([&, batch] { produce(*any, quota, qk_stress::stream{4, batch}); });
        produce(*plain, quota, qk_stress::stream{5, batch});
        any_producer.join();
        producing = false;
        interrupter.join();
        dog.arm("notify_one: batch " + std::to_string(batch) +
                    " drained (a swallowed notify_one leaves a token with every waiter asleep)",
                qk_stress::phase_limit);
        while (!drained(*plain) || !drained(*any)) std::this_thread::yield();
        batch_number.fetch_add(1);
    }
    dog.arm("notify_one: end", qk_stress::phase_limit);
    ending = true;
    plain_threads.stop(*plain);
    any_threads.stop(*any);
    dog.disarm();

    QK_CHECK(plain->produced == total && plain->taken == total, "condition_variable pool: %lu of %llu taken",
             plain->taken, total);
    QK_CHECK(any->produced == total && any->taken == total, "condition_variable_any pool: %lu of %llu taken",
             any->taken, total);
    qk_stress::figure("batches", batches);
    qk_stress::figure("tokens per pool", total);
    qk_stress::figure("interruptions delivered", interruptions.load());
    qk_stress::figure("timed waits", timed_waits.load());
    return 0;
}
