// Readers and writers on shared_mutex and shared_timed_mutex.
//
// Reader threads (library threads and std::threads) take shared holds in a
// loop, by lock_shared(), try_lock_shared(), the timed shared tries on the
// steady and the system clock, and shared_lock; writer threads take
// exclusive holds by lock(), try_lock(), the timed tries and unique_lock,
// each for a quota of writes. The protected record is a pair of numbers
// that a writer sets to the same new value in two steps.
//
// Checked, whatever the schedule:
//   * a writer is alone: inside a write hold no reader and no other writer
//     is inside;
//   * readers never see a torn record (both numbers equal) and never see it
//     go backwards;
//   * writers are not starved: every writer finishes its quota while the
//     readers keep arriving without pause (the watchdog fails the run
//     otherwise), and the record ends at the number of writes made.
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;

constexpr unsigned readers = 6;
constexpr unsigned writers = 3;

template <class Mutex>
struct shared_record {
    Mutex m;
    unsigned long first = 0;   // under m
    unsigned long second = 0;  // under m
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> reads{0};
    std::atomic<unsigned long> failed_tries{0};
};

// Takes a shared hold by one of the ways the mutex offers; false when a try
// failed.
template <class Mutex>
bool take_shared(Mutex& m, std::mt19937& g) {
    using namespace std::chrono;
    const unsigned way = pick(g, 0, 3);
    if (way == 1) return m.try_lock_shared();
    if constexpr (std::is_same<Mutex, qk::shared_timed_mutex>::value) {
        if (way == 2) return m.try_lock_shared_for(microseconds(pick(g, 1, 500)));
        if (way == 3) return m.try_lock_shared_until(system_clock::now() + microseconds(pick(g, 1, 500)));
    }
    m.lock_shared();
    return true;
}

template <class Mutex>
bool take_exclusive(Mutex& m, std::mt19937& g) {
    using namespace std::chrono;
    const unsigned way = pick(g, 0, 3);
    if (way == 1) return m.try_lock();
    if constexpr (std::is_same<Mutex, qk::shared_timed_mutex>::value) {
        if (way == 2) return m.try_lock_for(microseconds(pick(g, 1, 2000)));
        if (way == 3) return m.try_lock_until(steady_clock::now() + microseconds(pick(g, 1, 2000)));
    }
    m.lock();
    return true;
}

template <class Mutex>
void reader(shared_record<Mutex>& r, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    unsigned long last = 0;
    while (!r.stop.load(std::memory_order_relaxed)) {
        bool scoped = chance(g, 25);
        qk::shared_lock<Mutex> lock(r.m, qk::defer_lock);
        if (scoped) {
            lock.lock();
        } else if (!take_shared(r.m, g)) {
            r.failed_tries.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        r.readers_inside.fetch_add(1);
        QK_CHECK(r.writers_inside.load() == 0, "a reader is inside with a writer");
        const unsigned long a = r.first;
        const unsigned long b = r.second;
        QK_CHECK(a == b, "torn record: %lu and %lu", a, b);
        QK_CHECK(a >= last, "the record went back from %lu to %lu", last, a);
        last = a;
        r.reads.fetch_add(1, std::memory_order_relaxed);
        r.readers_inside.fetch_sub(1);
        if (!scoped) r.m.unlock_shared();
    }
}

template <class Mutex>
void writer(shared_record<Mutex>& r, unsigned quota, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    for (unsigned done = 0; done < quota;) {
        const bool scoped = chance(g, 25);
        qk::unique_lock<Mutex> lock(r.m, qk::defer_lock);
        if (scoped) {
            lock.lock();
        } else if (!take_exclusive(r.m, g)) {
            r.failed_tries.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        QK_CHECK(r.writers_inside.fetch_add(1) == 0, "two writers inside");
        QK_CHECK(r.readers_inside.load() == 0, "a writer is inside with a reader");
        ++r.first;
        if (chance(g, 10)) std::this_thread::yield();
        ++r.second;
        r.writers_inside.fetch_sub(1);
        if (!scoped) r.m.unlock();
        ++done;
    }
}

template <class Mutex>
void run(const char* name, unsigned quota) {
    qk_stress::watchdog dog;
    auto r = std::make_unique<shared_record<Mutex>>();
    dog.arm(std::string(name) + ": readers start", qk_stress::phase_limit);
    std::vector<qk::thread> library_readers;
    std::vector<std::thread> std_readers;
    for (unsigned i = 0; i < readers; ++i) {
        if (i % 2 == 0) {
            library_readers.emplace_back([&, i] { reader(*r, qk_stress::stream{1, i}); });
        } else {
            std_readers.emplace_back([&, i] { reader(*r, qk_stress::stream{1, i}); });
        }
    }
    while (r->reads.load() < 100) std::this_thread::yield();
    dog.arm(std::string(name) + ": every writer finishes its quota under a stream of readers (starvation?)",
            qk_stress::phase_limit);
    std::vector<qk::thread> library_writers;
    std::vector<std::thread> std_writers;
    for (unsigned i = 0; i < writers; ++i) {
        if (i % 2 == 0) {
            library_writers.emplace_back([&, i] { writer(*r, quota, qk_stress::stream{2, i}); });
        } else {
            std_writers.emplace_back([&, i] { writer(*r, quota, qk_stress::stream{2, i}); });
        }
    }
    for (auto& w : library_writers) w.join();
    for (auto& w : std_writers) w.join();
    const unsigned long reads_during_writes = r->reads.load();
    dog.arm(std::string(name) + ": readers end", qk_stress::phase_limit);
    r->stop = true;
    for (auto& t : library_readers) t.join();
    for (auto& t : std_readers) t.join();
    dog.disarm();
    const unsigned long expected = static_cast<unsigned long>(quota) * writers;
    QK_CHECK(r->first == expected && r->second == expected, "%lu/%lu writes recorded of %lu", r->first,
             r->second, expected);
    std::printf("%s\n", name);
    qk_stress::figure("writes", expected);
    qk_stress::figure("reads", r->reads.load());
    qk_stress::figure("reads until the writers finished", reads_during_writes);
    qk_stress::figure("failed tries", r->failed_tries.load());
}

}  // namespace

int main() {
    qk_stress::print_header("stress_shared_mutex");
    const unsigned quota = qk_stress::iterations(4000, 500);
    run<qk::shared_mutex>("shared_mutex", quota);
    run<qk::shared_timed_mutex>("shared_timed_mutex", quota);
    return 0;
}
