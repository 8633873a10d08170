// Recursive locking depth on recursive_mutex and recursive_timed_mutex.
//
// Threads (library threads and std::threads) take a recursive mutex to a
// random depth of up to 200, one level at a time by lock(), try_lock() and
// (for the timed kind) the timed tries on the steady, the system and a
// user's clock, and give the levels back one by one, with other threads
// contending all the time. The owner and the depth are recorded in plain
// fields that only the holder touches.
//
// Checked, whatever the schedule:
//   * exclusion: the first level finds the mutex unowned (depth 0), and
//     every further level finds the calling thread as owner at the depth it
//     left;
//   * a holder's own tries never fail, whatever their deadline;
//   * depth is counted exactly: after the last unlock another thread takes
//     the mutex, and every thread finishes its rounds (watchdog);
//   * a thread that does not hold the mutex cannot release it: its unlock
//     is refused with lock_error EPERM.
#include "stress_support.hpp"
#include "test_time.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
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

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

constexpr unsigned threads = 6;
constexpr unsigned max_depth = 200;

// A clock at a third of the speed of the steady clock.
using slow_clock = qk_time::paced_clock<3>;

template <class Mutex>
struct record {
    Mutex m;
    std::atomic<int> owner{-1};  // written by the holder only
    unsigned depth = 0;          // under m
    std::atomic<unsigned long> levels{0};
    std::atomic<unsigned long> contended_tries{0};
    std::atomic<unsigned> deepest{0};
    std::atomic<unsigned long> refused_unlocks{0};
};

// One more level, by any way the kind offers. `holding` tells whether the
// calling thread holds the mutex already (its tries must then succeed).
template <class Mutex>
bool take_level(Mutex& m, std::mt19937& g, bool holding) {
    using namespace std::chrono;
    const unsigned way = pick(g, 0, 4);
    if (way == 1) return m.try_lock();
    if constexpr (std::is_same<Mutex, qk::recursive_timed_mutex>::value) {
        const auto d = microseconds(holding ? 0 : pick(g, 1, 1000));
        if (way == 2) return m.try_lock_for(d);
        if (way == 3) return m.try_lock_until(system_clock::now() + d);
        if (way == 4) return m.try_lock_until(slow_clock::now() + d);
    }
    m.lock();
    return true;
}

template <class Mutex>
void climber(record<Mutex>& r, int self, unsigned rounds, qk_stress::stream st) {
    std::mt19937 g = st.generator();
    for (unsigned round = 0; round < rounds; ++round) {
        const unsigned target = pick(g, 1, max_depth);
        if (!take_level(r.m, g, false)) {
            r.contended_tries.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        QK_CHECK(r.depth == 0 && r.owner.load() == -1, "level 1 found owner %d at depth %u", r.owner.load(),
                 r.depth);
        r.owner = self;
        r.depth = 1;
        for (unsigned level = 2; level <= target; ++level) {
            QK_CHECK(take_level(r.m, g, true), "the holder's own try failed at depth %u", level);
            QK_CHECK(r.owner.load() == self && r.depth == level - 1, "depth %u: owner %d at depth %u", level,
                     r.owner.load(), r.depth);
            r.depth = level;
        }
        r.levels.fetch_add(target, std::memory_order_relaxed);
        qk_stress::raise_to(r.deepest, target);
        for (unsigned level = target; level > 0; --level) {
            QK_CHECK(r.owner.load() == self && r.depth == level, "unlock at depth %u: owner %d at depth %u",
                     level, r.owner.load(), r.depth);
            r.depth = level - 1;
            if (level == 1) r.owner = -1;
            r.m.unlock();
        }
        // Not holding it (any more): an unlock is refused. (ThreadSanitizer
        // reports such an unlock itself, before the native mutex refuses it.)
        if (!thread_sanitizer && chance(g, 5)) {
            try {
                r.m.unlock();
                QK_CHECK(false, "an unlock by a thread that does not hold the mutex succeeded");
            } catch (const qk::lock_error& e) {
                QK_CHECK(e.code().value() == EPERM, "a foreign unlock failed with %d", e.code().value());
                r.refused_unlocks.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

template <class Mutex>
void run(const char* name, unsigned rounds) {
    qk_stress::watchdog dog;
    auto r = std::make_unique<record<Mutex>>();
    dog.arm(std::string(name) + ": every climber finishes its rounds", qk_stress::phase_limit);
    std::vector<qk::thread> library;
    std::vector<std::thread> standard;
    for (unsigned i = 0; i < threads; ++i) {
        const int self = static_cast<int>(i);
        if (i % 2 == 0) {
            library.emplace_back([&, self] { climber(*r, self, rounds, qk_stress::stream{1, unsigned(self)}); });
        } else {
            standard.emplace_back([&, self] { climber(*r, self, rounds, qk_stress::stream{1, unsigned(self)}); });
        }
    }
    for (auto& t : library) t.join();
    for (auto& t : standard) t.join();
    dog.arm(std::string(name) + ": free at the end", qk_stress::phase_limit);
    std::thread last([&] {
        QK_CHECK(r->m.try_lock(), "the mutex is still held after every level was given back");
        r->m.unlock();
    });
    last.join();
    dog.disarm();
    std::printf("%s\n", name);
    qk_stress::figure("levels taken", r->levels.load());
    qk_stress::figure("deepest", r->deepest.load());
    qk_stress::figure("contended first tries", r->contended_tries.load());
    qk_stress::figure("refused foreign unlocks", r->refused_unlocks.load());
}

}  // namespace

int main() {
    qk_stress::print_header("stress_recursive");
    const unsigned rounds = qk_stress::iterations(300, 60);
    run<qk::recursive_mutex>("recursive_mutex", rounds);
    run<qk::recursive_timed_mutex>("recursive_timed_mutex", rounds);
    return 0;
}
