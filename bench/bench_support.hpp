// Helpers shared by the benchmark programs.
//
// Several operations of the library behave differently on a thread that it
// started: such a thread has a record, and interruption is enabled on it, so
// interruption points, condition waits and sleeps do their full work there.
// Those benchmarks run their timing loop on a qen_kelvo::thread; their
// standard peers run theirs on a std::thread, so that both sides pay the same
// for being off the benchmark's own thread. Google Benchmark starts and stops
// its timers on whichever thread runs the loop, so the figures stay those of
// the loop alone.
#ifndef QEN_KELVO_BENCH_SUPPORT_HPP
#define QEN_KELVO_BENCH_SUPPORT_HPP

#include <benchmark/benchmark.h>

#include <qen_kelvo/detail/spin_wait.hpp>
#include <qen_kelvo/thread.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef QK_BENCH_HAVE_ABSL
#include <absl/synchronization/mutex.h>
#endif

namespace qk_bench {

// The processor's own count of the user-space instructions and cycles of
// the calling thread from its construction (just before a benchmark's
// timed loop) to its destruction, reported per iteration as the counters
// "instructions" and "processor_cycles". The instruction count of a fixed
// path does not move with the machine's state, where its time may: it tells
// a change of the work from a change of the processor's pace. Counted only
// in a benchmark that runs on one thread; where the counters cannot be
// opened (no performance monitoring in a virtual machine, or a paranoid
// kernel setting), nothing is reported.
class counted_loop {
public:
    explicit counted_loop(benchmark::State& state)
        : state_(state),
          instructions_(state.threads() == 1 ? open(PERF_COUNT_HW_INSTRUCTIONS) : -1),
          cycles_(instructions_ >= 0 ? open(PERF_COUNT_HW_CPU_CYCLES) : -1) {
        for (int fd : {instructions_, cycles_}) {
            if (fd < 0) continue;
            (void)ioctl(fd, PERF_EVENT_IOC_RESET, 0);
            (void)ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    ~counted_loop() {
        for (int fd : {instructions_, cycles_}) {
            if (fd >= 0) (void)ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        }
        if (instructions_ >= 0 && cycles_ >= 0 && state_.iterations() != 0) {
            const double n = static_cast<double>(state_.iterations());
            state_.counters["instructions"] = static_cast<double>(read_count(instructions_)) / n;
            state_.counters["processor_cycles"] = static_cast<double>(read_count(cycles_)) / n;
        }
        for (int fd : {instructions_, cycles_}) {
            if (fd >= 0) (void)close(fd);
        }
    }
    counted_loop(const counted_loop&) = delete;
    counted_loop& operator=(const counted_loop&) = delete;

private:
    static int open(std::uint64_t config) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = config;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    static std::uint64_t read_count(int fd) {
        std::uint64_t count = 0;
        return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
    }
    benchmark::State& state_;
    int instructions_;
    int cycles_;
};

// Waits until `done()` holds. A timing thread waits so for the threads it
// measures (the last woken waiter, the last task of a batch): it must not
// sleep through the event, and it must not keep a processor from the threads
// it waits for when there are more threads than processors. The library's own
// bounded spin (a few pauses, then yields) is repeated until the event.
template <class Done>
void await(Done done) {
    while (!qen_kelvo::detail::spin_until(done)) {
    }
}

// The number of processors this process may run on (its affinity mask), which
// is what a run pinned with taskset has; std::thread::hardware_concurrency()
// counts every processor of the machine.
inline int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const unsigned all = std::thread::hardware_concurrency();
        return all == 0 ? 1 : static_cast<int>(all);
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

#ifdef QK_BENCH_HAVE_ABSL
// Abseil's mutex and condition in the shapes the benchmark templates use:
// lock()/unlock() for std::unique_lock, and a condition whose wait takes
// that unique_lock. Debian's Abseil is built with its debug checks, which
// turn the mutex's deadlock detection on and quadruple an uncontended
// lock+unlock; it is switched off before main, as a release build of
// Abseil has it, so that the peer is the mutex users ship.
inline const bool absl_deadlock_detection_off =
    (absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore), true);

class absl_mutex {
public:
    void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.Lock(); }
    void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.Unlock(); }
    absl::Mutex& native() { return mutex_; }

private:
    absl::Mutex mutex_;
};

class absl_condition {
public:
    template <class Lock>
    void wait(Lock& lock) {
        condition_.Wait(&lock.mutex()->native());
    }
    void notify_one() { condition_.Signal(); }
    void notify_all() { condition_.SignalAll(); }

private:
    absl::CondVar condition_;
};
#endif

// One mutex per mutex type, shared by every thread of a run, and the counter
// it guards: each iteration of lock_increment_unlock is one lock, one
// increment and one unlock, so that the time per iteration over all threads
// is the inverse of the mutex's throughput.
template <class Mutex>
struct contended_target {
    static Mutex mutex;
    static std::uint64_t counter;  // guarded by `mutex`
};
template <class Mutex>
Mutex contended_target<Mutex>::mutex;
template <class Mutex>
std::uint64_t contended_target<Mutex>::counter = 0;

template <class Mutex>
void lock_increment_unlock(benchmark::State& state) {
    Mutex& m = contended_target<Mutex>::mutex;
    std::uint64_t& counter = contended_target<Mutex>::counter;
    qk_bench::counted_loop counting(state);
    for (auto _ : state) {
        m.lock();
        ++counter;
        m.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs `body` on a thread started by this library and waits for its end.
template <class F>
void on_library_thread(F&& body) {
    qen_kelvo::thread t(std::ref(body));
    t.join();
}

// Runs `body` on a std::thread and waits for its end.
template <class F>
void on_std_thread(F&& body) {
    std::thread t(std::ref(body));
    t.join();
}

// Marks the run as failed unless the calling thread is one on which the
// library's interruption machinery is fully at work.
inline bool require_interruption_enabled(benchmark::State& state) {
    if (qen_kelvo::this_thread::interruption_enabled()) return true;
    state.SkipWithError("the timing loop does not run on a thread with interruption enabled");
    return false;
}

// Voluntary context switches of the whole process so far: every thread's,
// those of threads that have ended included. A thread makes one each time it
// blocks in the kernel.
inline long process_voluntary_switches() {
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Sets the counter `switches` to the voluntary context switches per
// iteration since `start` (a value of process_voluntary_switches()).
inline void report_switches(benchmark::State& state, long start) {
    state.counters["switches"] = benchmark::Counter(
        static_cast<double>(process_voluntary_switches() - start), benchmark::Counter::kAvgIterations);
}

// True when bench/run.py asks for a quick run (QEN_KELVO_BENCH_QUICK=1):
// programs then scale down the work that does not depend on Google
// Benchmark's own iteration count, such as cycle counts of their own.
inline bool quick_mode() {
    const char* const value = std::getenv("QEN_KELVO_BENCH_QUICK");
    return value != nullptr && std::strcmp(value, "0") != 0 && *value != '\0';
}

// The processors that the two threads of a pair are pinned to: the list in
// QEN_KELVO_BENCH_CORES ("3,5") when set, otherwise the last two processors
// of the process's affinity mask. With a single processor both are the same.
inline const std::vector<int>& pair_cores() {
    static const std::vector<int> cores = [] {
        std::vector<int> chosen;
        if (const char* listed = std::getenv("QEN_KELVO_BENCH_CORES")) {
            std::string text(listed);
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t comma = text.find(',', pos);
                const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                if (!item.empty()) chosen.push_back(std::atoi(item.c_str()));
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
        if (chosen.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            if (sched_getaffinity(0, sizeof set, &set) == 0) {
                for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && chosen.size() < 2; --cpu) {
                    if (CPU_ISSET(cpu, &set)) chosen.insert(chosen.begin(), cpu);
                }
            }
        }
        if (chosen.empty()) chosen.push_back(0);
        if (chosen.size() < 2) chosen.push_back(chosen.front());
        return chosen;
    }();
    return cores;
}

// Pins the calling thread to one processor of the pair (`slot` 0 or 1), or
// to both (`slot` -1, for a thread whose children inherit the mask and so
// stay on the pair's processors), for the lifetime of the object; the
// thread's former mask comes back at the end. A thread that cannot be pinned
// runs unpinned: the figure is then only noisier, not wrong.
class pinned {
public:
    explicit pinned(int slot) {
        have_saved_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        const std::vector<int>& cores = pair_cores();
        if (slot < 0) {
            CPU_SET(cores[0], &set);
            CPU_SET(cores[1], &set);
        } else {
            CPU_SET(cores[static_cast<std::size_t>(slot) % cores.size()], &set);
        }
        (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    ~pinned() {
        if (have_saved_) (void)pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;

private:
    cpu_set_t saved_;
    bool have_saved_ = false;
};

// Resident memory of the process in KiB, from /proc/self/statm.
inline long resident_kib() {
    long pages_total = 0;
    long pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace qk_bench

#endif
