// The hang watchdog: a thread of its own that looks at the waits the
// thread report shows and, once some thread has stayed in one library wait
// for the threshold, prints the report with the wait-for cycles among the
// blocked threads (qen_kelvo/diagnostics.hpp has the texts).
//
// It costs a wait nothing: each wait already shows itself to the report
// and counts itself (`wait_serial`); the watchdog reads those counts every
// period and knows a wait by its thread and its count, so a thread whose
// count and wait have not changed between two looks has been in the same
// wait all that time. No clock is read by a wait. A wait is taken to begin
// at the first look that saw it, so a report comes between the threshold
// and the threshold and one period after the wait began.
//
// The thread is started only when asked for (the environment at load, or
// report_hangs_after()), is a plain native thread with every signal
// blocked, and never waits in the library: it sleeps on a native condition
// of its own, so it shows in no report. `the_watch` is guarded by its
// `lock`, a leaf lock: nothing else is locked or waited for under it.
#include "thread/diagnostics_engine.hpp"
#include "thread/diagnostics_text.hpp"

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace qen_kelvo {
namespace detail {
namespace diag {
namespace {

const char* const hang_head = "qen_kelvo hang: ";

struct watch_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;      // CLOCK_MONOTONIC; signalled on every change below
    std::int64_t threshold = 0;  // nanoseconds; 0: no report wanted
    bool running = false;        // a thread is wanted and runs (or starts)
    // Each start makes a new generation; a thread whose generation is not
    // the current one ends, and is joined by whoever ended it.
    std::uintptr_t generation = 0;
    pthread_t thread{};

    watch_state() {
        pthread_condattr_t attr;
        (void)pthread_condattr_init(&attr);
        (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        (void)pthread_cond_init(&changed, &attr);
        (void)pthread_condattr_destroy(&attr);
    }
};

// Never destroyed: the thread may look at it while the process exits.
watch_state& the_watch() {
    static watch_state* const w = new watch_state;
    return *w;
}

std::int64_t monotonic_now() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How often the waits are looked at: an eighth of the threshold, within
// 10 ms and one second.
std::int64_t period_of(std::int64_t threshold) {
    const std::int64_t p = threshold / 8;
    return std::min<std::int64_t>(std::max<std::int64_t>(p, 10000000), 1000000000);
}

std::string seconds_text(std::int64_t ns) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%g s", static_cast<double>(ns) / 1e9);
    return buffer;
}

bool blocked(const thread_snapshot& t) { return t.wait_kind != wait_scope::running || t.pool_waiting; }

// Blocked for ever unless another thread acts: no deadline ends the wait.
bool blocked_for_good(const thread_snapshot& t) {
    return blocked(t) && t.wait_kind != wait_scope::sleeping && !t.wait_timed;
}

// The threads of the process now, or -1 when /proc cannot say.
long process_thread_count() {
    DIR* const dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    (void)closedir(dir);
    return n;
}

// `from` waits for `to`: how the report says it.
std::string edge_text(const thread_snapshot& from, pid_t to) {
    if (from.wait_kind == wait_scope::joining) return "joins " + thread_text(to);
    return "waits for " + mutex_text(from.wait_object) + ", held by " + thread_text(to);
}

// Every cycle of waits among `threads`, each once (from its thread that
// comes first in `threads`); sixteen at most, with a bounded search.
std::vector<std::vector<std::size_t>> wait_cycles(const std::vector<thread_snapshot>& threads) {
    std::vector<std::vector<std::size_t>> next(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (!blocked(threads[i])) continue;
        for (pid_t to : threads[i].waits_for) {
            for (std::size_t j = 0; j < threads.size(); ++j) {
                if (threads[j].tid == to && blocked(threads[j])) next[i].push_back(j);
            }
        }
    }
    constexpr std::size_t most_cycles = 16;
    std::size_t steps_left = 100000;
    std::vector<std::vector<std::size_t>> cycles;
    std::vector<std::size_t> path;
    std::vector<bool> on_path(threads.size(), false);
    // Depth-first from `start` through threads after it only, so that each
    // cycle is found once, from its first thread.
    struct search {
        const std::vector<std::vector<std::size_t>>& next;
        std::vector<std::vector<std::size_t>>& cycles;
        std::vector<std::size_t>& path;
        std::vector<bool>& on_path;
        std::size_t& steps_left;
        void from(std::size_t start, std::size_t at) {
            path.push_back(at);
            on_path[at] = true;
            for (std::size_t n : next[at]) {
                if (cycles.size() >= most_cycles || steps_left == 0) break;
                --steps_left;
                if (n == start) {
                    cycles.push_back(path);
                } else if (n > start && !on_path[n]) {
                    from(start, n);
                }
            }
            on_path[at] = false;
            path.pop_back();
        }
    } s{next, cycles, path, on_path, steps_left};
    for (std::size_t i = 0; i < threads.size() && cycles.size() < most_cycles; ++i) s.from(i, i);
    return cycles;
}

std::string hang_text(const std::vector<thread_snapshot>& threads, const std::vector<pid_t>& over,
                      std::int64_t threshold, bool all_blocked) {
    std::string text;
    if (all_blocked) text += hang_head + std::string("all threads are blocked, none with a deadline: deadlock!\n");
    text += hang_head + std::to_string(over.size()) + (over.size() == 1 ? " thread" : " threads") +
            " blocked in the library for " + seconds_text(threshold) + " or longer:";
    for (std::size_t i = 0; i < over.size(); ++i) text += (i == 0 ? " " : ", ") + thread_text(over[i]);
    text += "\n";
    for (const std::vector<std::size_t>& cycle : wait_cycles(threads)) {
        text += "  cycle: " + thread_text(threads[cycle.front()].tid);
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            const thread_snapshot& from = threads[cycle[i]];
            const thread_snapshot& to = threads[cycle[(i + 1) % cycle.size()]];
            text += (i == 0 ? " " : ", which ") + edge_text(from, to.tid);
        }
        text += "\n";
    }
    const std::string lines = report_lines(threads);
    std::size_t at = 0;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        text += "  " + lines.substr(at, end - at) + "\n";
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return text;
}

// What the watchdog remembers of each blocked thread between its looks.
struct seen_wait {
    std::uint32_t serial;
    std::int64_t since;  // the first look that saw this wait
    bool reported;
};

// One look: once a wait has passed the threshold that no report showed
// yet, every thread is reported, and no wait shown then is reported again.
void look(std::unordered_map<pid_t, seen_wait>& seen, std::int64_t threshold, pid_t self) {
    std::vector<thread_snapshot> threads = snapshot_threads();
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [self](const thread_snapshot& t) { return t.tid == self; }),
                  threads.end());
    // In the order of their native ids (mostly the order they started in),
    // so that each cycle is shown from its thread that started first.
    std::sort(threads.begin(), threads.end(),
              [](const thread_snapshot& a, const thread_snapshot& b) { return a.tid < b.tid; });
    const std::int64_t now = monotonic_now();
    std::unordered_map<pid_t, seen_wait> still;
    std::vector<pid_t> over;
    bool fresh = false;
    for (const thread_snapshot& t : threads) {
        if (!blocked(t)) continue;
        seen_wait w{t.wait_serial, now, false};
        const auto it = seen.find(t.tid);
        if (it != seen.end() && it->second.serial == t.wait_serial) w = it->second;
        if (now - w.since >= threshold) {
            over.push_back(t.tid);
            fresh = fresh || !w.reported;
            w.reported = true;
        }
        still.emplace(t.tid, w);
    }
    seen.swap(still);
    if (!fresh) return;
    // Every wait the report shows is part of this hang: none of them makes
    // another report, however long it lasts.
    for (auto& entry : seen) entry.second.reported = true;
    // "All blocked" only when no thread of the process but the watchdog is
    // left out of the threads the library knows: one it does not know could
    // still wake the others.
    const bool all_blocked =
        !threads.empty() && std::all_of(threads.begin(), threads.end(), blocked_for_good) &&
        process_thread_count() == static_cast<long>(threads.size()) + 1;
    print_finding(hang_text(threads, over, threshold, all_blocked));
}

void* watchdog_main(void* arg) {
    watch_state& w = the_watch();
    const auto mine = reinterpret_cast<std::uintptr_t>(arg);
    const pid_t self = static_cast<pid_t>(gettid());
    std::unordered_map<pid_t, seen_wait> seen;
    (void)pthread_mutex_lock(&w.lock);
    while (w.generation == mine) {
        const std::int64_t threshold = w.threshold;
        const std::int64_t wake = monotonic_now() + period_of(threshold);
        const timespec until{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        int r = 0;
        while (w.generation == mine && w.threshold == threshold && r != ETIMEDOUT) {
            r = pthread_cond_timedwait(&w.changed, &w.lock, &until);
        }
        if (w.generation != mine) break;
        if (w.threshold != threshold) {
            seen.clear();  // a new threshold: every wait is judged afresh
            continue;
        }
        (void)pthread_mutex_unlock(&w.lock);
        try {
            look(seen, threshold, self);
        } catch (const std::bad_alloc&) {
            // No memory for this look: the next one tries again.
        }
        (void)pthread_mutex_lock(&w.lock);
    }
    (void)pthread_mutex_unlock(&w.lock);
    return nullptr;
}

// Starts the thread, with the lock held; the error number of
// pthread_create, or 0.
int start_locked(watch_state& w) {
    sigset_t all;
    sigset_t old;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &old);
    const std::uintptr_t next = w.generation + 1;
    const int r = pthread_create(&w.thread, nullptr, &watchdog_main, reinterpret_cast<void*>(next));
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) return r;
    (void)pthread_setname_np(w.thread, "qk-hang-watch");
    w.generation = next;
    w.running = true;
    return 0;
}

// A child made by fork has no watchdog thread.
void before_fork() { (void)pthread_mutex_lock(&the_watch().lock); }
void after_fork_in_parent() { (void)pthread_mutex_unlock(&the_watch().lock); }
void after_fork_in_child() {
    watch_state& w = the_watch();
    w.running = false;
    ++w.generation;
    w.threshold = 0;
    (void)pthread_mutex_unlock(&w.lock);
}

// 0 when the watchdog already runs or was started now; else the error
// number of pthread_create.
int watch_for(std::int64_t threshold) {
    watch_state& w = the_watch();
    static const bool fork_handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
    (void)fork_handlers;
    (void)pthread_mutex_lock(&w.lock);
    int r = 0;
    if (!w.running) r = start_locked(w);
    if (r == 0) {
        w.threshold = threshold;
        (void)pthread_cond_broadcast(&w.changed);
    }
    (void)pthread_mutex_unlock(&w.lock);
    return r;
}

}  // namespace

void start_hang_watch_from_environment() noexcept {
    const char* const value = std::getenv("QEN_KELVO_HANG_REPORT");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "off") == 0) return;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(value, &end);
    if (end == value || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 1e9) {
        print_finding(hang_head + std::string("QEN_KELVO_HANG_REPORT=") + value +
                      " is not a number of seconds: no hang report\n");
        return;
    }
    const auto threshold = static_cast<std::int64_t>(seconds * 1e9);
    if (threshold <= 0) return;
    const int r = watch_for(threshold);
    if (r != 0) {
        print_finding(hang_head + std::string("QEN_KELVO_HANG_REPORT=") + value +
                      ": qen_kelvo::diagnostics::report_hangs_after failed in pthread_create: " + std::strerror(r) +
                      "; no hang report\n");
    }
}

}  // namespace diag
}  // namespace detail

namespace diagnostics {

void report_hangs_after(std::chrono::nanoseconds threshold) {
    if (threshold.count() <= 0) {
        report_hangs_off();
        return;
    }
    const int r = detail::diag::watch_for(threshold.count());
    if (r != 0) throw_exception(thread_resource_error(r, "qen_kelvo::diagnostics::report_hangs_after failed in pthread_create"));
}

void report_hangs_off() noexcept {
    detail::diag::watch_state& w = detail::diag::the_watch();
    (void)pthread_mutex_lock(&w.lock);
    if (!w.running || pthread_equal(w.thread, pthread_self())) {
        (void)pthread_mutex_unlock(&w.lock);
        return;
    }
    ++w.generation;
    w.running = false;
    w.threshold = 0;
    const pthread_t thread = w.thread;
    (void)pthread_cond_broadcast(&w.changed);
    (void)pthread_mutex_unlock(&w.lock);
    // Only the caller that ended this generation joins its thread.
    (void)pthread_join(thread, nullptr);
}

}  // namespace diagnostics
}  // namespace qen_kelvo
