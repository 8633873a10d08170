// stress_support.hpp -- what the stress, fault and leak programs share: the
// size of a run (short form, sanitizer scaling, long form from the
// environment), checks that end the program loudly, a watchdog that turns a
// hang into an abort with a message, a latch, and the printing of figures.
//
// These programs are plain executables, not GoogleTest programs: each one
// prints the figures of its run and exits 0 on success, 1 (through abort)
// on a failed check or a missed deadline, and 77 when it has nothing it can
// test in this build (CTest's SKIP_RETURN_CODE).
//
// Environment (read at start-up, printed with the figures):
//   QK_STRESS_SCALE=N  multiplies every iteration count by N (default 1);
//   QK_STRESS_LONG=1   the long form, the same as QK_STRESS_SCALE=20 unless
//                      QK_STRESS_SCALE is set too;
//   QK_STRESS_SEED=S   the seed of the random choices (default 20240601);
//   QK_STRESS_PHASE_LIMIT=S  the deadline of one phase in seconds (default
//                      60); the mutation check lowers it so that a fault
//                      that makes a phase hang fails sooner.
// The random choices decide what each thread does and when; what is checked
// does not depend on them, nor on how the threads are scheduled.
#ifndef QK_STRESS_SUPPORT_HPP
#define QK_STRESS_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace qk_stress {

// Sanitized builds run 5-15 times slower: their iteration counts are cut.
#if defined(QK_STRESS_SANITIZED)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

inline constexpr int skip_exit_code = 77;

[[noreturn]] inline void fail_now() {
    std::fflush(stderr);
    std::fflush(stdout);
    std::abort();
}

// The failure of QK_CHECK(cond) ...
[[noreturn]] inline void fail_at(const char* file, int line, const char* text, bool) {
    std::fprintf(stderr, "FAILED at %s:%d: %s\n", file, line, text);
    fail_now();
}

// ... and of QK_CHECK(cond, format, args...).
[[noreturn]] inline void fail_at(const char* file, int line, const char* text, bool, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
[[noreturn]] inline void fail_at(const char* file, int line, const char* text, bool, const char* format, ...) {
    std::fprintf(stderr, "FAILED at %s:%d: %s\n  ", file, line, text);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    fail_now();
}

#define QK_STRESS_FIRST(first, ...) first
#define QK_STRESS_TEXT(...) #__VA_ARGS__
// QK_CHECK(cond) or QK_CHECK(cond, printf-format, args...): the message
// and its arguments are evaluated only when the check fails; so is the
// condition, a second time: it must have no side effects.
#define QK_CHECK(...)                                                                               \
    do {                                                                                            \
        if (!(QK_STRESS_FIRST(__VA_ARGS__, 0)))                                                     \
            ::qk_stress::fail_at(__FILE__, __LINE__, QK_STRESS_TEXT(__VA_ARGS__), __VA_ARGS__);    \
    } while (0)

inline unsigned long env_number(const char* name, unsigned long fallback) {
    const char* const text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "%s=%s is not a number; using %lu\n", name, text, fallback);
        return fallback;
    }
    return value;
}

// The multiplier of the iteration counts.
inline unsigned scale() {
    static const unsigned value = [] {
        const bool long_form = env_number("QK_STRESS_LONG", 0) != 0;
        unsigned long s = env_number("QK_STRESS_SCALE", long_form ? 20 : 1);
        if (s == 0) s = 1;
        if (s > 100000) s = 100000;
        return static_cast<unsigned>(s);
    }();
    return value;
}

inline std::uint32_t seed() {
    static const std::uint32_t value = static_cast<std::uint32_t>(env_number("QK_STRESS_SEED", 20240601));
    return value;
}

// `normal` iterations, or `slow` ones in a sanitized build; times scale().
inline unsigned iterations(unsigned normal, unsigned slow) {
    return (sanitized ? slow : normal) * scale();
}

// A generator for one actor of one round: the same seed, round and actor
// give the same choices.
inline std::mt19937 generator(std::uint32_t round, std::uint32_t actor) {
    std::seed_seq s{seed(), round, actor};
    return std::mt19937(s);
}

// What a thread body takes to make its generator. (Bodies take this rather
// than a generator: the names of functions with a generator in their
// signature are long enough to overflow ThreadSanitizer's symbolizer
// buffer, which then garbles its reports and their suppressions.)
struct stream {
    std::uint32_t round;
    std::uint32_t actor;
    std::mt19937 generator() const { return qk_stress::generator(round, actor); }
};

// A number in [lo, hi].
inline unsigned pick(std::mt19937& g, unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(g);
}

// True with the given percentage.
inline bool chance(std::mt19937& g, unsigned percent) { return pick(g, 0, 99) < percent; }

inline void print_header(const char* program) {
    std::printf("%s: seed %u, scale %u%s\n", program, seed(), scale(),
                sanitized ? " (sanitized build: reduced counts)" : "");
}

inline void figure(const char* name, unsigned long long value) {
    std::printf("  %-38s %llu\n", name, value);
}

// A one-shot latch on the standard primitives, independent of the library
// under test.
class latch {
public:
    explicit latch(int count) : count_(count) {}
    void count_down() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0) cond_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int count_;
};

// Aborts the program with a message when a phase does not end in time. One
// phase is armed at a time; arming a new one replaces the old. It runs on a
// std::thread, so that it works whatever state the library is in.
class watchdog {
public:
    watchdog() : thread_([this] { watch(); }) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

    void arm(std::string what, std::chrono::seconds limit) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            what_ = std::move(what);
            limit_ = limit;
            deadline_ = std::chrono::steady_clock::now() + limit;
            armed_ = true;
            ++generation_;
        }
        cond_.notify_all();
    }
    void disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = false;
            ++generation_;
        }
        cond_.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (!armed_) {
                cond_.wait(lock);
                continue;
            }
            const unsigned long generation = generation_;
            const auto deadline = deadline_;
            if (cond_.wait_until(lock, deadline, [&] { return stop_ || generation_ != generation; })) {
                continue;
            }
            std::fprintf(stderr, "FAILED: deadline of %lld s missed: %s\n",
                         static_cast<long long>(limit_.count()), what_.c_str());
            std::fflush(stderr);
            std::fflush(stdout);
            std::abort();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::string what_;
    std::chrono::seconds limit_{0};
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool stop_ = false;
    unsigned long generation_ = 0;
    std::thread thread_;
};

// A deadline long enough never to be reached by a working build on a loaded
// 2-core machine under a sanitizer, short enough to fail instead of hanging
// for ever.
// QK_STRESS_PHASE_LIMIT overrides it.
inline const std::chrono::seconds phase_limit = [] {
    const unsigned long s = env_number("QK_STRESS_PHASE_LIMIT", 60);
    return std::chrono::seconds(s == 0 ? 60 : static_cast<std::chrono::seconds::rep>(s));
}();

// How late a timed wait, sleep or join that timed out may return past its
// deadline before the run fails: generous, since a loaded 2-core machine
// under a sanitizer can hold a thread off its processor for a long time; an
// early return fails at once, with no slack at all.
inline const std::chrono::milliseconds late_slack{sanitized ? 10000 : 3000};

// Checks that a timed operation that reported its deadline as passed
// returned neither before `deadline` (read on the same clock as `now`) nor
// later than late_slack after it.
template <class TimePoint>
inline void check_timed_out_at(const char* what, TimePoint deadline, TimePoint now, const char* file, int line) {
    if (now < deadline) {
        std::fprintf(stderr, "FAILED at %s:%d: %s returned %lld us before its deadline\n", file, line, what,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()));
        fail_now();
    }
    if (now - deadline > late_slack) {
        std::fprintf(stderr, "FAILED at %s:%d: %s returned %lld ms after its deadline (slack %lld ms)\n", file,
                     line, what,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - deadline).count()),
                     static_cast<long long>(late_slack.count()));
        fail_now();
    }
}
#define QK_CHECK_TIMED_OUT(what, deadline, now) ::qk_stress::check_timed_out_at(what, deadline, now, __FILE__, __LINE__)

// Counts a maximum.
inline void raise_to(std::atomic<unsigned>& maximum, unsigned value) {
    unsigned seen = maximum.load(std::memory_order_relaxed);
    while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace qk_stress

#endif
