// The texts of the findings and the thread report.
//
// Stacks are taken with libunwind where the system has it (glibc's
// backtrace() otherwise; see prepare_stack_capture) and named from the ELF
// symbol tables of their objects (symbolizer.hpp): every function that the
// object's full symbol table names, static functions, lambdas and the
// library's own included, demangled; every frame shows its object and
// offset and, where the library has libdw and the object debug
// information, its source file and line.
#include "thread/diagnostics_engine.hpp"
#include "thread/diagnostics_text.hpp"
#include "thread/symbolizer.hpp"

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/diagnostics.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <pthread.h>
#include <unordered_map>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qen_kelvo {
namespace detail {
namespace diag {
namespace {

// Caps one captured stack. The frames that capture_stack skips count towards it, so a finding made
// with here(2) shows at most 28 frames.
constexpr int max_frames = 32;

std::string address_text(const void* p) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

// The name the system keeps for thread `tid` of this process, or "?" once
// the thread is gone.
std::string name_of(pid_t tid) {
    // The calling thread's name comes from prctl, which needs no file descriptor; only other
    // threads go through /proc.
    if (tid == static_cast<pid_t>(gettid())) return current_thread_name();
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char name[32];
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    (void)::close(fd);
    if (n <= 0) return "?";
    // Built from the length read, as the buffer has no terminator. The kernel ends the name with a
    // newline; left in, it would break the report's line and the comparison with a name that came
    // from prctl.
    std::string text(name, static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Gives one line, newline included, with whatever is known about the frame, e.g. "    #0 0x401136
// in f()+0x16 (app+0x1136) at f.cpp:12". An address that cannot be resolved still gets its number
// and address.
std::string frame_text(int index, void* frame) {
    char line[96];
    (void)std::snprintf(line, sizeof line, "    #%d %p", index, frame);
    std::string text = line;
    symbol_info info;
    // Running out of memory while symbolizing costs only the names of this frame; the rest of the
    // stack is still printed.
    try {
        if (!symbolize(frame, info)) return text + "\n";
    } catch (const std::bad_alloc&) {
        return text + "\n";
    }
    if (!info.function.empty()) {
        (void)std::snprintf(line, sizeof line, "+0x%zx", info.function_offset);
        text += " in " + info.function + line;
    }
    if (!info.object.empty()) {
        const char* const base = std::strrchr(info.object.c_str(), '/');
        (void)std::snprintf(line, sizeof line, "+0x%zx)", info.object_offset);
        text += " (";
        text += base != nullptr ? base + 1 : info.object.c_str();
        text += line;
    }
    // A line number of 0 stands for no source position, so the file is left out too.
    if (info.line > 0) text += " at " + info.file + ":" + std::to_string(info.line);
    return text + "\n";
}

std::string stack_text(const std::vector<void*>& frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) text += frame_text(static_cast<int>(i), frames[i]);
    return text;
}

// The stack of the calling thread as text. The added 1 stands for here() itself. With here(2),
// capture_stack gets 3 and drops 4 frames: itself, here(), the text function and that function's
// caller. A helper put in between needs a larger skip.
std::string here(int skip) {
    std::vector<void*> frames;
    capture_stack(frames, skip + 1);
    return stack_text(frames);
}

// Formats nanoseconds since the epoch as UTC, for times from 1970 on: 1500000000 splits into 1
// second and 500000000 ns and gives 1970-01-01T00:00:01.500000000Z.
std::string time_text(std::int64_t realtime_ns) {
    const std::time_t seconds = static_cast<std::time_t>(realtime_ns / 1000000000);
    std::tm utc{};
    (void)gmtime_r(&seconds, &utc);
    char buffer[64];
    // strftime returns the length without the terminator, so the fraction is written over that
    // terminator and continues the same string.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    (void)std::snprintf(buffer + n, sizeof buffer - n, ".%09lldZ",
                        static_cast<long long>(realtime_ns % 1000000000));
    return buffer;
}

const char* const finding_head = "qen_kelvo checks: ";

// The names that diagnostics::name() gave, by mutex; guarded by
// names_mutex, a leaf lock (nothing is locked or waited for under it).
// `named` counts them, so that a destroyed mutex costs no lock while no
// mutex has a name.
pthread_mutex_t names_mutex = PTHREAD_MUTEX_INITIALIZER;
// Equals the map's size and is written only under names_mutex. Readers load it without the lock,
// as a shortcut past the map when it is 0.
std::atomic<std::size_t> named{0};

std::unordered_map<const void*, std::string>& names() {
    // Left on the heap so that mutexes destroyed during static destruction, after main has
    // returned, can still look themselves up here.
    static auto* const map = new std::unordered_map<const void*, std::string>;  // never destroyed
    return *map;
}

// Unlocks in the destructor because the map and string operations done under it can throw
// bad_alloc.
class names_lock {
public:
    names_lock() noexcept { (void)pthread_mutex_lock(&names_mutex); }
    ~names_lock() { (void)pthread_mutex_unlock(&names_mutex); }
    names_lock(const names_lock&) = delete;
    names_lock& operator=(const names_lock&) = delete;
};

// The process's own name, which a thread that was never named carries.
std::string process_name() { return name_of(static_cast<pid_t>(getpid())); }

}  // namespace

// Gives `m` a name or replaces the one it has; a null or empty text takes the name away. The count
// is stored before the lock is released, so it changes in step with the map.
void set_mutex_name(const void* m, const char* text) {
    names_lock lock;
    auto& map = names();
    if (text == nullptr || *text == '\0') {
        map.erase(m);
    } else {
        map[m] = text;
    }
    named.store(map.size(), std::memory_order_relaxed);
}

// Must run when a named mutex goes away: names are kept by address, and a later mutex at the same
// address would inherit the old one.
void forget_mutex_name(const void* m) noexcept {
    // Relaxed is enough: if naming `m` happened before its destruction, the count stays at least 1
    // while the entry exists, and this load cannot see an older 0.
    if (named.load(std::memory_order_relaxed) == 0) return;
    names_lock lock;
    names().erase(m);
    named.store(names().size(), std::memory_order_relaxed);
}

// The result starts with "mutex " with or without a name. wait_cycle_text and report_lines cut
// those 6 characters off with substr(6), so a change of the prefix must be made there too. It
// takes names_mutex, so it must not be called with that lock held.
std::string mutex_text(const void* m) {
    if (named.load(std::memory_order_relaxed) != 0) {
        names_lock lock;
        const auto it = names().find(m);
        if (it != names().end()) return "mutex \"" + it->second + "\" (" + address_text(m) + ")";
    }
    return "mutex " + address_text(m);
}

// A thread that still carries the process's name is shown by its id alone, as the name would tell
// nothing. In process 100 called "app", thread 103 named "app" becomes "thread 103", while the
// main thread, whose id equals the process id, keeps its name.
std::string thread_text(pid_t tid, const std::string& name) {
    if (tid != static_cast<pid_t>(getpid()) && name == process_name()) return "thread " + std::to_string(tid);
    return "thread \"" + name + "\" (native id " + std::to_string(tid) + ")";
}

// Writes straight to the descriptor, with no stdio buffer or allocation, so that the text is out
// before abort mode ends the process. The loop carries on after a partial write; an error drops
// the rest.
void print_finding(const std::string& text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string current_thread_name() {
    // PR_GET_NAME fills at most 16 bytes, terminator included; the zeroed 17th keeps the text
    // terminated in any case.
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return "?";
    return name;
}

std::string thread_text(pid_t tid) { return thread_text(tid, name_of(tid)); }

namespace {

// libunwind's local unwinder keeps what it learnt of each frame, and walks a
// stack it has seen before in a few nanoseconds a frame, where glibc's
// backtrace() interprets each frame's unwind table afresh (about 50 ns a
// frame): a new lock-order edge records its stack for a fraction of the
// cost. The library is loaded, where the system has it, without putting its
// names in the process's scope (its GCC-compatible unwinding functions would
// otherwise stand in for the runtime's own), when the checks are first
// switched on; otherwise backtrace() does the walk.
using unwinder_type = int (*)(void**, int);
// Null until prepare_stack_capture has found an unwinder; capture_stack then uses backtrace(), so
// a stack can be taken before the preparation too.
std::atomic<unwinder_type> fast_unwinder{nullptr};

}  // namespace

void prepare_stack_capture() noexcept {
    // The search runs once, on the first call; later calls store the same result again. The
    // library handle is not closed, since the function pointer stays in use.
    static const unwinder_type found = [] {
        // Under ThreadSanitizer, libunwind's per-thread cache is freed at a
        // thread's end after the sanitizer has let go of the thread, which
        // crashes it: the slower walk serves there.
        if (dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr) return static_cast<unwinder_type>(nullptr);
        void* const library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return static_cast<unwinder_type>(nullptr);
        // A library without this symbol yields null, which selects backtrace() as well.
        return reinterpret_cast<unwinder_type>(dlsym(library, "unw_backtrace"));
    }();
    fast_unwinder.store(found, std::memory_order_release);
    prepare_line_lookup();
}

// Replaces `frames` with the calling thread's stack, innermost frame first, without this function
// and the `skip` frames above it.
void capture_stack(std::vector<void*>& frames, int skip) {
    void* buffer[max_frames];
    const unwinder_type unwinder = fast_unwinder.load(std::memory_order_acquire);
    const int n = unwinder != nullptr ? unwinder(buffer, max_frames) : backtrace(buffer, max_frames);
    // With n = 10 and skip = 2, entries 3 to 9 are kept. When the stack is no deeper than `skip`,
    // the range starts at n and is empty instead of running past the end.
    frames.assign(buffer + (skip < n ? skip + 1 : n), buffer + n);
}

// A long cycle shows its first edges in full and counts the rest.
constexpr std::size_t edges_shown = 16;

// Needs at least one edge, and edges[0] must be the lock being taken now; the others were recorded
// earlier. Two edges A to B and B to A give "A -> B -> A". Of 20 edges, 16 are shown, followed by
// "... ->" and "and 4 more edges".
std::string lock_order_text(const std::vector<cycle_edge>& edges) {
    std::string text = finding_head;
    text += "lock-order cycle of " + std::to_string(edges.size()) + " mutexes:";
    const std::size_t shown = edges.size() < edges_shown ? edges.size() : edges_shown;
    for (std::size_t i = 0; i < shown; ++i) text += " " + address_text(edges[i].from) + " ->";
    text += shown < edges.size() ? " ... ->" : "";
    text += " " + address_text(edges.front().from) + "\n";
    for (std::size_t i = 0; i < shown; ++i) {
        const cycle_edge& e = edges[i];
        const bool now = i == 0;
        // Uses the name stored with the edge rather than looking it up, as the thread that made an
        // earlier edge may have ended since.
        text += "  " + std::string(now ? "now: " : "seen: ") + thread_text(e.by->tid, e.by->name) +
                (now ? " is taking " : " took ") + mutex_text(e.to) + " while holding " + mutex_text(e.from) +
                "\n    " + mutex_text(e.from) + " was taken at\n";
        text += e.by->held_site != nullptr ? "  " + frame_text(0, e.by->held_site) : "      (not known)\n";
        text += "    " + mutex_text(e.to) + (now ? " is being taken at\n" : " was taken at\n");
        // Not stack_text, because each frame here is indented two columns further, under its edge.
        for (std::size_t f = 0; f < e.by->stack.size(); ++f) {
            text += "  " + frame_text(static_cast<int>(f), e.by->stack[f]);
        }
    }
    if (shown < edges.size()) text += "  and " + std::to_string(edges.size() - shown) + " more edges\n";
    // The orders seen before agree with one another; the one now breaks them.
    text += "  fix: take " + mutex_text(edges.front().to) + " before " + mutex_text(edges.front().from) +
            " everywhere, as the earlier orders do, or hold one at a time\n";
    return text;
}

// `shared` is the mode asked for now, `held_shared` that of the hold the thread already has. Like
// the other texts that use here(), it must be built on the offending thread, whose stack it shows.
std::string self_deadlock_text(pid_t tid, const void* m, bool shared, bool held_shared) {
    return finding_head + std::string("self-deadlock: ") + thread_text(tid) + (shared ? " locks shared " : " locks ") +
           mutex_text(m) + ", which it holds" + (held_shared ? " shared" : "") + ", at\n" + here(2) +
           "  fix: unlock it before it is locked again, or make it a recursive mutex\n";
}

std::string stray_unlock_text(pid_t tid, const void* m, bool shared, const std::string& holder) {
    return finding_head + std::string("stray unlock: ") + thread_text(tid) +
           (shared ? " releases a shared hold of " : " unlocks ") + mutex_text(m) +
           ", which it does not hold (" + holder + "), at\n" + here(2) +
           "  fix: unlock a mutex once per lock, on the thread that locked it\n";
}

// `holder` follows "destroyed while", so it has to be a whole clause. The waiters are joined to it
// with "and", or left out when there are none.
std::string destroyed_text(const void* m, const std::string& holder, std::size_t waiters) {
    std::string waiting;
    if (waiters != 0) {
        waiting = " and " + std::to_string(waiters) + (waiters == 1 ? " thread waits" : " threads wait") + " to take it";
    }
    return finding_head + mutex_text(m) + " destroyed while " + holder + waiting + ", by " +
           thread_text(static_cast<pid_t>(gettid())) + " at\n" + here(2) +
           "  fix: let every holder unlock it before it is destroyed\n";
}

// `waiters` is the full count and `shown` only the threads known by id, so the lines listed can be
// fewer than the number in the heading.
std::string condition_destroyed_text(const void* cond, unsigned waiters, const std::vector<pid_t>& shown) {
    std::string text = finding_head + std::string("condition ") + address_text(cond) + " destroyed while " +
                       std::to_string(waiters) + (waiters == 1 ? " thread waits" : " threads wait") +
                       " on it, never notified, by " + thread_text(static_cast<pid_t>(gettid())) + " at\n" + here(2);
    for (pid_t tid : shown) text += "  " + thread_text(tid) + " waits on it\n";
    text += "  fix: notify every waiter, and let it return from its wait, before the condition is destroyed\n";
    return text;
}

std::string condition_text(pid_t tid, const void* cond, const void* m, const std::string& holder) {
    return finding_head + thread_text(tid) + " waits on condition " + address_text(cond) +
           " without holding its " + mutex_text(m) + " (" + holder + "), at\n" + here(2) +
           "  fix: lock the mutex (exclusively) before the wait\n";
}

std::string once_text(pid_t tid, const void* flag) {
    return finding_head + std::string("self-deadlock: ") + thread_text(tid) + " enters the once region " +
           address_text(flag) + ", whose initialiser it runs, at\n" + here(2) +
           "  fix: do not call call_once on a flag from its own initialiser\n";
}

// Needs a non-empty cycle that begins with the thread whose join closes it. For A, B, C it reads
// "A joins B, which joins C, which joins A"; a single entry reads as a thread joining itself.
std::string join_cycle_text(const std::vector<pid_t>& cycle) {
    std::string text = finding_head + std::string("join cycle: ") + thread_text(cycle.front());
    for (std::size_t i = 1; i < cycle.size(); ++i) text += " joins " + thread_text(cycle[i]) + ", which";
    text += " joins " + thread_text(cycle.front()) + "; the last join, at\n" + here(2);
    text += "  fix: join in one direction only: a thread never joins one that joins it\n";
    return text;
}

// Each member waits for the next one, and cycle[0] is the calling thread, whose wait is refused:
// it gets the "is taking" wording and the stack at the end.
std::string wait_cycle_text(const std::vector<wait_cycle_member>& cycle) {
    std::string text = finding_head + std::string("deadlock: ") + std::to_string(cycle.size()) +
                       " threads wait for one another, and none can go on:\n";
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        const wait_cycle_member& w = cycle[i];
        // The remainder closes the ring: in a cycle of 3, member 2 waits for member 0.
        const wait_cycle_member& next = cycle[(i + 1) % cycle.size()];
        text += "  " + thread_text(w.tid);
        // The order of the tests matters: a member that neither joins nor has a future is
        // described as waiting for its mutex.
        if (w.joins) {
            text += i == 0 ? " is joining " : " joins ";
            text += w.joined_tid != 0 ? thread_text(w.joined_tid) : std::string("a thread that has ended");
        } else if (w.future != nullptr) {
            text += (i == 0 ? " is waiting for future " : " waits for future ") + address_text(w.future) +
                    ", whose task " + thread_text(next.tid) + " runs";
        } else {
            text += (i == 0 ? " is taking " : " waits for ") + mutex_text(w.mutex) + ", held by " + thread_text(next.tid);
        }
        if (!w.holds.empty()) {
            text += "; holds";
            for (std::size_t h = 0; h < w.holds.size(); ++h) {
                text += (h == 0 ? " " : ", ") + mutex_text(w.holds[h].mutex).substr(6) +
                        (w.holds[h].shared ? " shared" : " exclusive");
            }
        }
        text += "\n";
    }
    text += "  the wait refused, by " + thread_text(cycle.front().tid) + ", at\n" + here(2);
    text += "  fix: release what another thread needs before waiting for it (unlock before the join, the future's "
            "wait or the lock), or take the mutexes in one order everywhere\n";
    return text;
}

// The last waiter must be the calling thread, as the stack printed is the caller's. A null task
// means a wait for room in the queue.
std::string pool_self_wait_text(const std::string& pool, const std::vector<pool_waiter>& waiters) {
    std::string text = finding_head + std::string("pool self-wait: every worker of pool \"") + pool +
                       "\" would wait on the pool itself, and no worker is left to run its tasks:\n";
    for (const pool_waiter& w : waiters) {
        text += "  " + thread_text(w.tid) +
                (w.task != nullptr ? " waits for task " + address_text(w.task) + " of the pool\n"
                                   : std::string(" waits for room in the pool's full queue\n"));
    }
    text += "  the last wait, by " + thread_text(waiters.back().tid) + ", at\n" + here(2);
    text += "  fix: wait for it with a deadline or from outside the pool, or give the pool more workers\n";
    return text;
}

}  // namespace diag
}  // namespace detail

namespace diagnostics {

std::string thread_report() { return detail::diag::report_lines(detail::diag::snapshot_threads()); }

}  // namespace diagnostics

namespace detail {
namespace diag {

// Works on copied snapshots and must be called without the engine's mutex, since it locks each
// record's state_mutex and reads names from /proc. A thread that ended after the snapshot appears
// with the name "?".
std::string report_lines(const std::vector<thread_snapshot>& threads) {
    std::string text;
    for (const thread_snapshot& t : threads) {
        text += thread_text(t.tid);
        bool enabled = false;
        bool pending = false;
        // A thread without a record is reported with interruption disabled and nothing pending.
        if (t.record) {
            enabled = __atomic_load_n(&t.record->interrupt_allowed, __ATOMIC_RELAXED);
            // The guard ends with this block, so no state_mutex is held while the names are looked
            // up below. The caller must not hold the state_mutex of a listed thread.
            lock_guard<mutex> guard(t.record->state_mutex);
            pending = t.record->interrupt_pending;
        }
        text += enabled ? ", interruption enabled" : ", interruption disabled";
        if (pending) text += ", interruption pending";
        text += ": ";
        // A wait on the worker's own pool takes precedence over the wait kind recorded beside it.
        // The value -1 is free for this because the kinds run from 0 to 4.
        switch (t.pool_waiting ? -1 : t.wait_kind) {
        case -1:
            text += (t.pool_room ? "waiting for room in the queue of its own pool \"" : "waiting on a task of its own pool \"") +
                    t.pool_name + "\"";
            break;
        case wait_scope::condition:
            text += "waiting on condition " + address_text(t.wait_object);
            break;
        case wait_scope::sleeping:
            text += "sleeping until " + time_text(t.wait_until);
            break;
        case wait_scope::joining:
            text += "joining " + (t.joining_tid != 0 ? thread_text(t.joining_tid) : std::string("a thread that has ended"));
            break;
        case wait_scope::mutex:
            text += "waiting for " + mutex_text(t.wait_object);
            break;
        default:
            text += "running";
        }
        if (!t.holds.empty()) {
            text += "; holds";
            for (std::size_t i = 0; i < t.holds.size(); ++i) {
                const std::string m = mutex_text(t.holds[i].mutex);
                text += (i == 0 ? " " : ", ") + m.substr(6) + (t.holds[i].shared ? " shared" : " exclusive");
            }
        }
        text += "\n";
    }
    return text;
}

}  // namespace diag
}  // namespace detail
}  // namespace qen_kelvo
