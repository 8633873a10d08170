// Resident memory stays flat over many thread lifetimes.
//
// Batches of threads go through their whole life again and again: started
// (some detached at start, some detached later), given an exit callback, a storage value, an at-exit
// notification and a future made ready at exit, some interrupted in a wait,
// then joined, time-joined or waited for; std::threads that get a record of
// their own do the same. After a warm-up (which lets the C library's
// allocator and thread-stack cache reach their working size), the resident
// set must not grow by more than a fixed slack over the rest of the run: a
// record, a storage value, a callback or a native thread that is never
// reaped, left behind by each lifetime, would add up far beyond it.
#include "reliability_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace qk = qen_kelvo;

long resident_bytes() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = -1;
        std::fclose(f);
    }
    return pages_resident * sysconf(_SC_PAGESIZE);
}

qk::thread_specific_ptr<std::vector<char>> storage;

struct lifetime_hooks {
    qk::mutex m;
    qk::condition_variable cv;
    qk::promise<int> result;
};

// What every thread of a batch does before its body's own work.
void register_hooks(lifetime_hooks& h) {
    qk::this_thread::at_thread_exit([buffer = std::make_shared<std::vector<char>>(256)] { (void)buffer; });
    storage.reset(new std::vector<char>(512));
    qk::unique_lock<qk::mutex> lock(h.m);
    qk::notify_all_at_thread_exit(h.cv, std::move(lock));
    h.result.set_value_at_thread_exit(1);
}

void run_batch(unsigned batch) {
    constexpr unsigned size = 8;
    std::vector<std::unique_ptr<lifetime_hooks>> hooks;
    std::vector<qk::future<int>> results;
    for (unsigned i = 0; i < size; ++i) {
        hooks.push_back(std::make_unique<lifetime_hooks>());
        results.push_back(hooks.back()->result.get_future());
    }
    std::vector<qk::thread> threads;
    std::vector<std::thread> externals;
    for (unsigned i = 0; i < size; ++i) {
        lifetime_hooks& h = *hooks[i];
        const unsigned kind = (batch + i) % 5;
        if (kind == 0) {
            // Interrupted in a wait.
            threads.emplace_back([&h] {
                register_hooks(h);
                qk::this_thread::sleep_for(std::chrono::hours(1));
            });
            threads.back().interrupt();
        } else if (kind == 1) {
            qk::thread_attributes detached;
            detached.set_detached(true);
            qk::thread t(detached, [&h] { register_hooks(h); });
            EXPECT_FALSE(t.joinable());
        } else if (kind == 2) {
            threads.emplace_back([&h] { register_hooks(h); });
        } else if (kind == 3) {
            // Detached while it runs (or after it ended).
            qk::thread t([&h] { register_hooks(h); });
            t.detach();
        } else {
            externals.emplace_back([&h] { register_hooks(h); });
        }
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (i % 2 == 0) {
            threads[i].join();
        } else {
            while (!threads[i].try_join_for(std::chrono::milliseconds(1))) {
            }
        }
    }
    for (std::thread& t : externals) t.join();
    // Every thread's record fired its exit work (detached ones too) before
    // the batch's hooks go.
    for (qk::future<int>& f : results) EXPECT_EQ(f.get(), 1);
    for (auto& h : hooks) {
        // Blocks until the record that was handed the lock has let go of it.
        qk::unique_lock<qk::mutex> lock(h->m);
    }
}

TEST(ResidentMemory, FlatOverManyThreadLifetimes) {
    if (qk_stress::sanitized) GTEST_SKIP() << "the sanitizers keep freed memory in quarantine and shadow";
    const unsigned warm_up = 100;
    const unsigned batches = qk_stress::iterations(600, 150);
    constexpr long slack = 1l << 20;
    qk_stress::watchdog dog;
    dog.arm("warm-up batches", qk_stress::phase_limit);
    for (unsigned b = 0; b < warm_up; ++b) run_batch(b);
    const long before = resident_bytes();
    ASSERT_GT(before, 0);
    dog.arm("measured batches", qk_stress::phase_limit * 4);
    for (unsigned b = 0; b < batches; ++b) run_batch(warm_up + b);
    dog.disarm();
    const long after = resident_bytes();
    std::printf("resident set: %ld KiB after %u warm-up batches, %ld KiB after %u more (of 8 threads each)\n",
                before >> 10, warm_up, after >> 10, batches);
    EXPECT_LE(after - before, slack) << "resident memory grew by " << ((after - before) >> 10) << " KiB over "
                                     << batches * 8 << " thread lifetimes";
}

}  // namespace
