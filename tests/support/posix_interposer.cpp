// posix_interposer.cpp -- the definitions that stand in front of the C
// library's, and the script, counter and log tables behind them.
//
// Every table is a static object that needs no constructor (atomics and
// plain arrays in zero-filled storage), so the interposed functions work
// before main and before this object's own initialisation has run. The real
// functions are looked up with dlsym(RTLD_NEXT) once (eagerly at load, lazily
// if a call comes earlier) and kept in atomic slots. The script table is
// guarded by a spinlock made of an atomic flag, never by a pthread mutex,
// since pthread_mutex_lock is one of the interposed functions. Nothing on the
// path of an interposed call allocates memory.
#include "posix_interposer.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qk_test {
namespace {

// Each interposed function hands its call to intercept(), which counts it, logs it while recording
// is on, and asks take() for a scripted result; without one, or when the entry says `real`, the
// call goes on through real_fn(). Tests fill the script table by script() and read counts and log
// through the functions of the public interface, while reset() clears the tables between uses.
// Because another runtime may stand in front of these definitions, active() finds out by
// run_probe() whether a call really arrives here, and keeps the answer. Calls of a running probe
// are told apart by thread, so they touch neither the counts nor the scripts of a test.
constexpr std::size_t index_of(function fn) noexcept { return static_cast<std::size_t>(fn); }

// Indexed by index_of(), so the order must be that of the enumerators of `function`: a name out of
// place would make the lookup bind one function to another's address.
const char* const function_names[function_count] = {
    "pthread_mutex_init",     "pthread_mutex_lock",     "pthread_mutex_unlock",
    "pthread_mutex_destroy",  "pthread_cond_init",      "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_broadcast", "pthread_cond_destroy",
    "pthread_create",         "pthread_join",           "pthread_detach",
    "pthread_attr_getdetachstate", "pthread_key_create", "pthread_setspecific",
    "clock_gettime",          "nanosleep",              "sched_yield",
    "sysconf",                "pthread_setname_np",     "pthread_getname_np",
    "pthread_mutex_trylock",  "pthread_mutex_timedlock", "pthread_mutex_clocklock",
    "pthread_rwlock_rdlock",  "pthread_rwlock_wrlock",   "pthread_rwlock_tryrdlock",
    "pthread_rwlock_trywrlock", "pthread_rwlock_timedrdlock", "pthread_rwlock_timedwrlock",
    "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock", "pthread_rwlock_unlock",
    "pthread_rwlock_destroy",
    "pthread_cond_clockwait", "pthread_cond_signal",
};

// The condition functions exist in two versions in the C library; the
// current one is the one that programs link against.
const char* symbol_version(function fn) noexcept {
    // A null version means a plain lookup by name. pthread_cond_clockwait is not among the cases
    // and so takes that way, although it is a condition function too.
    switch (fn) {
    case function::pthread_cond_init:
    case function::pthread_cond_wait:
    case function::pthread_cond_timedwait:
    case function::pthread_cond_broadcast:
    case function::pthread_cond_destroy:
    case function::pthread_cond_signal:
        return "GLIBC_2.3.2";
    default:
        return nullptr;
    }
}

// Writes straight to descriptor 2, piece by piece, because stdio could allocate or take locks, and
// this may run in the middle of an interposed call or before main. die("cannot find the real",
// function::pthread_join) prints "qk_posix_interposer: cannot find the real pthread_join".
[[noreturn]] void die(const char* what, function fn) noexcept {
    const char* const parts[] = {"qk_posix_interposer: ", what, " ", function_names[index_of(fn)], "\n"};
    for (const char* p : parts) {
        const ssize_t ignored = ::write(2, p, std::strlen(p));
        (void)ignored;
    }
    std::abort();
}

// Copies the bytes of the address instead of casting it, since a cast between object and function
// pointers is only conditionally supported in C++. A null address comes out as a null function
// pointer, which the callers of global() rely on when they test for it.
template <class F>
F as_function(void* p) noexcept {
    static_assert(sizeof(F) == sizeof(void*), "function pointers are plain addresses here");
    F f;
    std::memcpy(&f, &p, sizeof f);
    return f;
}

// ---- The real functions ---------------------------------------------------

std::atomic<void*> real_functions[function_count];

// Set while this thread is inside dlsym on behalf of the interposer: a call
// of an interposed function from there would recurse without end.
[[gnu::tls_model("initial-exec")]] thread_local int resolving;

// The flag of this thread's held wait (hold_next_wait), null when none is armed.
[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<bool>* held_wait;

// Reached only while the slot of `fn` is still empty. Two threads may get here together for the
// same function; both find the same address and store it, so no lock is needed.
void* resolve_slow(function fn) noexcept {
    // An interposed function that is called from inside the lookup and has its slot filled goes
    // through; one whose slot is empty would start a lookup within the lookup, and ends the
    // program here instead.
    if (resolving != 0) die("recursive lookup of", fn);
    // The lookup may change errno, and the program that made the interposed call must not see
    // that.
    const int saved_errno = errno;
    ++resolving;
    void* p = nullptr;
    if (const char* version = symbol_version(fn)) {
        p = ::dlvsym(RTLD_NEXT, function_names[index_of(fn)], version);
    }
    // The fallback serves both the functions without a version label and a C library that does not
    // know the label.
    if (p == nullptr) p = ::dlsym(RTLD_NEXT, function_names[index_of(fn)]);
    --resolving;
    errno = saved_errno;
    if (p == nullptr) die("cannot find the real", fn);
    // The release store pairs with the acquire load in real_fn().
    real_functions[index_of(fn)].store(p, std::memory_order_release);
    return p;
}

// `F` must be the exact type of the function named by `fn`: the slot holds a bare address, and
// nothing checks the match. After the first lookup the cost is one atomic load.
template <class F>
F real_fn(function fn) noexcept {
    void* p = real_functions[index_of(fn)].load(std::memory_order_acquire);
    if (p == nullptr) p = resolve_slow(fn);
    return as_function<F>(p);
}

[[gnu::constructor]] void resolve_all() noexcept {
    for (std::size_t i = 0; i < function_count; ++i) (void)real_fn<void (*)()>(static_cast<function>(i));
}

// ---- Spinlock ---------------------------------------------------------------

class spinlock {
public:
    // Failed tries 64, 128, 192 and so on give up the processor, so that a holder that was
    // scheduled out can run; the others only pause. The yield goes to the real function: the
    // interposed one would be counted and could come back to script_lock through take().
    void lock() noexcept {
        unsigned spins = 0;
        while (flag_.test_and_set(std::memory_order_acquire)) {
            if (++spins % 64 == 0) {
                real_fn<int (*)()>(function::sched_yield)();
            } else {
                __builtin_ia32_pause();
            }
        }
    }
    // Release order hands everything written under the lock to the next holder, whose test_and_set
    // acquires it.
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// Holds the lock for a scope, so that the early returns in take() and active() let it go as well.
class spin_guard {
public:
    explicit spin_guard(spinlock& l) noexcept : l_(l) { l_.lock(); }
    ~spin_guard() { l_.unlock(); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    spinlock& l_;
};

// ---- Probe identity ------------------------------------------------------------

// Calls made by the probing thread while a probe runs, and by the thread
// that the join and detach probes start, are neither counted nor logged,
// and see only the probe's own scripts.
std::atomic<bool> probing;
// Meaningful only while `probing` is true; active() stores it first and then sets `probing` with
// release order, so a thread that sees the flag also sees the right id.
std::atomic<pthread_t> probe_thread;
// Says that probe_helper holds an id. A separate flag is needed because pthread_t has no value
// that is reserved for "no thread".
std::atomic<bool> probe_helper_set;
std::atomic<pthread_t> probe_helper;

// Runs on every interposed call, so the usual case, no probe running, is settled by a single load.
// The helper's flag is read with acquire order before its id, in the reverse of the order in which
// probe_helper_trampoline() writes them.
bool is_probe_call() noexcept {
    if (!probing.load(std::memory_order_acquire)) return false;
    const pthread_t self = pthread_self();
    if (pthread_equal(probe_thread.load(std::memory_order_relaxed), self)) return true;
    return probe_helper_set.load(std::memory_order_acquire) &&
           pthread_equal(probe_helper.load(std::memory_order_relaxed), self);
}

// A thread started by a probe marks itself as the probe's helper before
// anything else runs on it (the sanitizer runtimes' own start routine
// included), so that none of its calls is counted. The creating call waits
// until the new thread has taken its start routine and argument.
struct helper_start {
    // Lives on the stack of the pthread_create() call that starts the thread. `taken` tells that
    // call when it may return and let the object go.
    void* (*start)(void*);
    void* arg;
    std::atomic<bool> taken;
};

void* probe_helper_trampoline(void* p) {
    auto* h = static_cast<helper_start*>(p);
    // Both members are copied out before `taken` is set, because the creating call may return
    // right after that and the object is then gone.
    void* (*const start)(void*) = h->start;
    void* const arg = h->arg;
    probe_helper.store(pthread_self(), std::memory_order_relaxed);
    // Set before `taken`, so by the time pthread_create() returns to the probe the new thread is
    // already known as its helper.
    probe_helper_set.store(true, std::memory_order_release);
    h->taken.store(true, std::memory_order_release);
    return start(arg);
}

// ---- Scripts ---------------------------------------------------------------------

constexpr std::size_t max_scripts = 64;
// The results are held in the slot itself, as nothing here may allocate; arm_locked() ends the
// program when a script is longer.
constexpr std::size_t max_results = 32;

// Every member has an initialiser, so that the table is constant-initialised.
struct script_slot {
    // A free slot keeps its old contents, so the other members mean something only while this is
    // true.
    bool used = false;
    // Must equal the kind of the call for the slot to match: a test's script never answers a
    // probe, and a probe's script never answers the program.
    bool probe = false;
    function fn = function::pthread_mutex_init;
    bool has_target = false;
    std::uintptr_t target = 0;
    // When this is false `thread` is still filled in but not looked at.
    bool this_thread_only = false;
    pthread_t thread = 0;
    // Matching calls still to be let through before the first result is given out; take() counts
    // it down.
    unsigned skip = 0;
    // Age of the script: the lowest number among the matching slots wins. The slot index would not
    // do, since a freed slot is filled again by a later script.
    unsigned long long sequence = 0;
    std::size_t count = 0;
    // results[next] up to results[count - 1] are still to be given out; the slot is freed when
    // `next` reaches `count`.
    std::size_t next = 0;
    result results[max_results] = {};
};

// Guards `scripts` and `script_sequence`. The counts in `armed` change only under it too, but are
// read without it in take().
spinlock script_lock;
script_slot scripts[max_scripts];
unsigned long long script_sequence;
std::atomic<unsigned> armed[function_count];  // used slots per function

// Arms a slot; the caller holds script_lock.
std::size_t arm_locked(function fn, std::initializer_list<result> results, const options& opts,
                       bool probe) noexcept {
    // Tested before any slot is touched, since the copy loop further down has no bound of its own.
    if (results.size() > max_results) die("too many results in one script for", fn);
    for (std::size_t i = 0; i < max_scripts; ++i) {
        script_slot& s = scripts[i];
        if (s.used) continue;
        s.used = true;
        s.probe = probe;
        s.fn = fn;
        s.has_target = opts.has_target;
        s.target = opts.target;
        s.this_thread_only = opts.this_thread_only;
        // The thread that arms the script, not the one that built the options: from_this_thread()
        // therefore means the caller of script() or arm_probe().
        s.thread = pthread_self();
        s.skip = opts.skipped;
        s.sequence = ++script_sequence;
        s.count = 0;
        s.next = 0;
        for (const result& r : results) s.results[s.count++] = r;
        armed[index_of(fn)].fetch_add(1, std::memory_order_release);
        if (s.count == 0) {
            // An empty script is armed and at once used up.
            s.used = false;
            armed[index_of(fn)].fetch_sub(1, std::memory_order_release);
        }
        // The index lets probe_used() look at the same slot again; script() drops it.
        return i;
    }
    die("too many armed scripts; the last one was for", fn);
}

// Does nothing on a free slot, so a script that take() has already used up can be disarmed again
// without lowering `armed` twice. probe_used() and reset() both depend on that. The caller holds
// script_lock.
void disarm_locked(std::size_t i) noexcept {
    if (!scripts[i].used) return;
    scripts[i].used = false;
    armed[index_of(scripts[i].fn)].fetch_sub(1, std::memory_order_release);
}

// Takes the result for a call, if a script applies to it.
bool take(function fn, bool has_target, std::uintptr_t target, bool probe, result& out) noexcept {
    // Keeps calls without a script off the lock altogether. A script armed at the same moment by
    // another thread may be missed by this call, so a test must arm its script before it lets the
    // call happen.
    if (armed[index_of(fn)].load(std::memory_order_acquire) == 0) return false;
    const pthread_t self = pthread_self();
    spin_guard guard(script_lock);
    script_slot* best = nullptr;
    for (script_slot& s : scripts) {
        if (!s.used || s.fn != fn || s.probe != probe) continue;
        // A script with a target matches only that target; one without a target matches calls on
        // any.
        if (s.has_target && (!has_target || s.target != target)) continue;
        if (s.this_thread_only && !pthread_equal(s.thread, self)) continue;
        // Scripts for the same call are used up in the order they were armed. With {EAGAIN} armed
        // first and {EBUSY} second, both without a target, the first call gets EAGAIN and the next
        // EBUSY.
        if (best == nullptr || s.sequence < best->sequence) best = &s;
    }
    if (best == nullptr) return false;
    // The skipped call goes to the real function, even if a younger script would also match it.
    // With skip(2) and the results {EAGAIN, real}, calls one and two pass through, the third gets
    // EAGAIN, and the fourth uses the `real` entry and frees the slot.
    if (best->skip > 0) {
        --best->skip;
        return false;
    }
    out = best->results[best->next++];
    // Freed together with the last result, so that this slot cannot match again with `next` past
    // the end.
    if (best->next == best->count) disarm_locked(static_cast<std::size_t>(best - scripts));
    return true;
}

// ---- Counters --------------------------------------------------------------------

std::atomic<std::size_t> totals[function_count];

// Together with the shift in hash_of() this sets where a search can start, so the two must be
// changed together.
constexpr std::size_t target_slots = 8192;
// Bounds the search for a target, and with it the cost of a call once the table is crowded.
constexpr std::size_t max_probes = 128;

// One object or value that calls were made on, with its count for each function. A key, once set,
// stays until reset(), which lets find_target() work without a lock.
struct target_slot {
    std::atomic<std::uintptr_t> key;  // target + 1; 0: empty
    std::atomic<std::uint32_t> counts[function_count];
};

target_slot targets[target_slots];
// Set when a call found no place for its target, and cleared by reset().
std::atomic<bool> targets_full;

// The multiplication spreads neighbouring addresses, and the shift by 51 keeps the top 13 of 64
// bits, a number from 0 to 8191. That is the range of target_slots already, so the remainder
// changes nothing at this size; a larger table would need a smaller shift to use its upper part as
// a starting point. Key 1, for example, starts at slot 5062.
std::size_t hash_of(std::uintptr_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 51) % target_slots;
}

// The slot of a target; with `insert`, made if missing. Null if none.
target_slot* find_target(std::uintptr_t target, bool insert) noexcept {
    // Adding 1 would wrap this value to 0, the mark of an empty slot. Such a target is not counted
    // on its own and does not set targets_full.
    if (target == UINTPTR_MAX) return nullptr;
    const std::uintptr_t key = target + 1;
    std::size_t i = hash_of(key);
    // Linear search that wraps from slot 8191 to slot 0. A target is found again because it was
    // put in the first empty slot of its chain and no slot is emptied between resets.
    for (std::size_t probe = 0; probe < max_probes; ++probe, i = (i + 1) % target_slots) {
        std::uintptr_t found = targets[i].key.load(std::memory_order_acquire);
        if (found == key) return &targets[i];
        if (found == 0) {
            // An empty slot ends the chain: the target would have been put here, so it has not
            // been seen.
            if (!insert) return nullptr;
            // Two threads may want the same empty slot. The loser gets the winner's key in
            // `found`: if it is the same target both share the slot, and otherwise the search goes
            // on with the next one.
            if (targets[i].key.compare_exchange_strong(found, key, std::memory_order_acq_rel)) {
                return &targets[i];
            }
            if (found == key) return &targets[i];
        }
    }
    if (insert) targets_full.store(true, std::memory_order_relaxed);
    return nullptr;
}

// ---- Log ---------------------------------------------------------------------------

constexpr std::size_t log_capacity = 16384;

// Tested on every call that is not a probe's.
std::atomic<bool> recording;
// The next free place in the log. It keeps rising past log_capacity when the log is full, so its
// readers must cut it down.
std::atomic<std::size_t> log_next;
call_record log_entries[log_capacity];
// True once the entry of the same index is written in full. Needed because a place is reserved in
// log_next before its entry is filled.
std::atomic<bool> log_ready[log_capacity];

void log_call(function fn, std::uintptr_t target, const timespec* request) noexcept {
    // The addition gives each call a place of its own, so entries are written without a lock. The
    // order of the log is the order of these additions.
    const std::size_t i = log_next.fetch_add(1, std::memory_order_relaxed);
    // Calls past the capacity are dropped from the log; totals and target counts still include
    // them.
    if (i >= log_capacity) return;
    call_record& r = log_entries[i];
    r.fn = fn;
    r.target = target;
    r.thread = pthread_self();
    // The request is copied, as the caller's timespec may be changed or gone when the log is read.
    // Calls that pass no request get a zero time.
    r.request = request != nullptr ? *request : timespec{};
    log_ready[i].store(true, std::memory_order_release);
}

// ---- The common path of every interposed call ---------------------------------------

// Counts and logs the call, then returns true with `out` set when a script
// decides its result.
bool intercept(function fn, bool has_target, std::uintptr_t target, result& out,
               const timespec* request = nullptr) noexcept {
    // Decided once and used twice: it keeps probe calls out of counts and log, and it selects the
    // kind of script that take() may use.
    const bool probe = is_probe_call();
    if (!probe) {
        // Counted before the script is looked up, so a call that a script answers counts the same
        // as one that reaches the C library.
        totals[index_of(fn)].fetch_add(1, std::memory_order_relaxed);
        if (has_target) {
            if (target_slot* t = find_target(target, true)) {
                t->counts[index_of(fn)].fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Target 0 is logged for a function that has none, such as sched_yield.
        if (recording.load(std::memory_order_relaxed)) log_call(fn, has_target ? target : 0, request);
    }
    return take(fn, has_target, target, probe, out);
}

std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

// A scripted int result: sets errno when asked and returns the value.
int scripted_int(const result& r) noexcept {
    // An error of 0 leaves errno as it was. The pthread functions return their error code as the
    // value; a failed nanosleep is scripted with value -1 and, say, error EINTR, and then errno
    // becomes EINTR and -1 is returned.
    if (r.error != 0) errno = r.error;
    return static_cast<int>(r.value);
}

// ---- Probes ----------------------------------------------------------------------------

spinlock probe_lock;
std::atomic<int> probe_results[function_count];  // 0 unknown, 1 active, 2 not active

// Finds the definition that comes first in the process, the one an ordinary call would reach,
// which may belong to a sanitizer runtime. real_fn() does the opposite and looks behind this
// object. Null when no definition exists.
template <class F>
F global(function fn) noexcept {
    return as_function<F>(::dlsym(RTLD_DEFAULT, function_names[index_of(fn)]));
}

// A probe uses one result, so the slot is used up exactly when one call of the probe has matched
// it.
std::size_t arm_probe(function fn, result r, const options& opts) noexcept {
    spin_guard guard(script_lock);
    return arm_locked(fn, {r}, opts, true);
}

// True when the probe script was used up; disarms it otherwise.
bool probe_used(std::size_t slot) noexcept {
    spin_guard guard(script_lock);
    // Read before the slot is disarmed, since disarming makes both cases look alike.
    const bool used_up = !scripts[slot].used;
    disarm_locked(slot);
    return used_up;
}

// The thread of the join and detach probes: it reports its kernel id and
// waits to be released, and the prober waits until the kernel has let the
// thread go.
struct helper_thread {
    // 0 until the thread runs; wait_until_gone() waits for it to change before it uses the id.
    std::atomic<long> kernel_id{0};
    std::atomic<bool> release{false};

    // Uses a raw system call for its id and spins instead of blocking, so that the body itself
    // calls none of the interposed functions.
    static void* body(void* arg) {
        auto* self = static_cast<helper_thread*>(arg);
        self->kernel_id.store(::syscall(SYS_gettid), std::memory_order_release);
        while (!self->release.load(std::memory_order_acquire)) __builtin_ia32_pause();
        return nullptr;
    }

    // For a detached thread, which cannot be joined: signal 0 sends nothing and only tests whether
    // the thread exists, and ESRCH says that it is gone. With a pause of 1 ms and 10000 rounds it
    // gives up after 10 seconds or a little more. It sleeps through the real nanosleep.
    void wait_until_gone() noexcept {
        const timespec pause{0, 1000000};
        long id;
        while ((id = kernel_id.load(std::memory_order_acquire)) == 0) __builtin_ia32_pause();
        release.store(true, std::memory_order_release);
        for (int i = 0; i < 10000; ++i) {
            if (::syscall(SYS_tgkill, ::getpid(), id, 0) != 0 && errno == ESRCH) return;
            real_fn<int (*)(const timespec*, timespec*)>(function::nanosleep)(&pause, nullptr);
        }
    }

    ~helper_thread() { release.store(true, std::memory_order_release); }
};

// Whether the ThreadSanitizer runtime is in the process (this object is
// built without instrumentation, so it cannot tell at compile time).
bool tsan_runtime() noexcept { return ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr; }

// Arms a script for one object of its own, calls the function as a program would, and reports
// whether the script was used up and, where the scripted result can be told from a real one,
// whether it came back. False also when the set-up fails. It relies on active() having set
// probe_thread and `probing`; without them its calls would count as the program's and would not
// see the probe scripts.
bool run_probe(function fn) noexcept {
    using mutex_fn = int (*)(pthread_mutex_t*);
    using cond_fn = int (*)(pthread_cond_t*);
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // The helpers are taken through global() as well, so that a runtime in front of this object
    // sees the whole life of each mutex, condition and thread and not just the probed call.
    const auto mutex_init =
        global<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)>(function::pthread_mutex_init);
    const auto mutex_lock = global<mutex_fn>(function::pthread_mutex_lock);
    const auto mutex_unlock = global<mutex_fn>(function::pthread_mutex_unlock);
    const auto mutex_destroy = global<mutex_fn>(function::pthread_mutex_destroy);
    const auto cond_init =
        global<int (*)(pthread_cond_t*, const pthread_condattr_t*)>(function::pthread_cond_init);
    const auto cond_destroy = global<cond_fn>(function::pthread_cond_destroy);
    const auto create = global<create_fn>(function::pthread_create);
    const auto join = global<int (*)(pthread_t, void**)>(function::pthread_join);
    const auto key_create = global<int (*)(pthread_key_t*, void (*)(void*))>(function::pthread_key_create);
    if (!mutex_init || !mutex_lock || !mutex_unlock || !mutex_destroy || !cond_init || !cond_destroy ||
        !create || !join || !key_create) {
        return false;
    }

    // Each case copies these options before it adds a target, so `on` itself keeps no target and
    // fits sched_yield as it is.
    options on;
    on.from_this_thread();
    bool ok = false;
    switch (fn) {
    case function::pthread_mutex_init: {
        // A scripted failure must reach the caller and leave the mutex alone.
        pthread_mutex_t m;
        const std::size_t slot = arm_probe(fn, EAGAIN, options(on).on(&m));
        const int r = mutex_init(&m, nullptr);
        ok = probe_used(slot) && r == EAGAIN;
        // A result of 0 means that the script did not decide the call and a real mutex now exists.
        if (r == 0) mutex_destroy(&m);
        break;
    }
    case function::pthread_mutex_lock:
    case function::pthread_mutex_unlock:
    case function::pthread_mutex_destroy: {
        pthread_mutex_t m;
        if (mutex_init(&m, nullptr) != 0) return false;
        // All three functions are then called in their normal order; the single entry waits for
        // the one named by `fn`, and the other two pass by it.
        const std::size_t slot = arm_probe(fn, real, options(on).on(&m));
        mutex_lock(&m);
        mutex_unlock(&m);
        mutex_destroy(&m);
        ok = probe_used(slot);
        break;
    }
    case function::pthread_cond_init:
    case function::pthread_cond_broadcast:
    case function::pthread_cond_signal:
    case function::pthread_cond_destroy: {
        pthread_cond_t c;
        std::size_t slot = 0;
        // The script for cond_init must be armed before the condition is made, and the scripts for
        // the other three only need it to exist.
        if (fn == function::pthread_cond_init) slot = arm_probe(fn, real, options(on).on(&c));
        if (cond_init(&c, nullptr) != 0) {
            // The slot must not stay armed when the probe is left early, since its target is on
            // this stack frame.
            if (fn == function::pthread_cond_init) (void)probe_used(slot);
            return false;
        }
        if (fn != function::pthread_cond_init) slot = arm_probe(fn, real, options(on).on(&c));
        // Broadcast serves three of the four cases: when init or destroy is probed it is merely a
        // harmless call between them.
        global<cond_fn>(fn == function::pthread_cond_signal ? fn : function::pthread_cond_broadcast)(&c);
        cond_destroy(&c);
        ok = probe_used(slot);
        break;
    }
    case function::pthread_cond_timedwait:
    case function::pthread_cond_clockwait:
    case function::pthread_cond_wait: {
        // A timed wait with a deadline in the past returns at once. The
        // untimed wait is probed with a scripted success that returns at
        // once; it is probed only when the timed wait is interposed, since
        // the sanitizer runtimes treat all condition functions alike and a
        // wait that is not interposed would block for ever.
        if (fn == function::pthread_cond_wait &&
            probe_results[index_of(function::pthread_cond_timedwait)].load(std::memory_order_acquire) == 0) {
            // run_probe() is called directly because active() would take probe_lock, which this
            // thread already holds, and would spin for ever. The answer is cached here so that a
            // later active() need not repeat the probe.
            probe_results[index_of(function::pthread_cond_timedwait)].store(
                run_probe(function::pthread_cond_timedwait) ? 1 : 2, std::memory_order_release);
        }
        if (fn == function::pthread_cond_wait &&
            probe_results[index_of(function::pthread_cond_timedwait)].load(std::memory_order_acquire) != 1) {
            return false;
        }
        pthread_mutex_t m;
        pthread_cond_t c;
        if (mutex_init(&m, nullptr) != 0) return false;
        if (cond_init(&c, nullptr) != 0) {
            mutex_destroy(&m);
            return false;
        }
        // Every form of wait requires the caller to hold the mutex.
        mutex_lock(&m);
        if (fn == function::pthread_cond_timedwait) {
            const timespec past{0, 0};
            const std::size_t slot = arm_probe(fn, real, options(on).on(&c));
            global<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(fn)(&c, &m, &past);
            ok = probe_used(slot);
        } else if (fn == function::pthread_cond_clockwait) {
            const timespec past{0, 0};
            const std::size_t slot = arm_probe(fn, real, options(on).on(&c));
            global<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(fn)(
                &c, &m, CLOCK_MONOTONIC, &past);
            ok = probe_used(slot);
        } else {
            const std::size_t slot = arm_probe(fn, 0, options(on).on(&c));
            const int r = global<int (*)(pthread_cond_t*, pthread_mutex_t*)>(fn)(&c, &m);
            ok = probe_used(slot) && r == 0;
        }
        mutex_unlock(&m);
        cond_destroy(&c);
        mutex_destroy(&m);
        break;
    }
    case function::pthread_create: {
        // A scripted failure starts no thread.
        pthread_t t;
        // The target is the address of the pthread_t object, as the id does not exist before the
        // call.
        const std::size_t slot = arm_probe(fn, EAGAIN, options(on).on(&t));
        const int r = create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        ok = probe_used(slot) && r == EAGAIN;
        // If the failure did not arrive, a thread was really started and has to be joined.
        if (r == 0) join(t, nullptr);
        break;
    }
    case function::pthread_join:
    case function::pthread_detach: {
        // A `real` entry on a live thread: a scripted failure would disagree
        // with the sanitizer runtimes, which forget a thread on any join or
        // detach. The probe ends only once the thread is gone, so that none
        // of its calls is counted after the probe.
        helper_thread helper;
        pthread_t t;
        if (create(&t, nullptr, helper_thread::body, &helper) != 0) return false;
        // Join and detach take the thread by value, so the target is the id itself and the script
        // can be armed only after the thread exists.
        const std::size_t slot = arm_probe(fn, real, options(on).on_value(static_cast<unsigned long>(t)));
        if (fn == function::pthread_join) {
            // The helper spins until it is released; a join before that would never return.
            helper.release.store(true, std::memory_order_release);
            join(t, nullptr);
        } else {
            global<int (*)(pthread_t)>(fn)(t);
            helper.wait_until_gone();
        }
        ok = probe_used(slot);
        // The id may be given to another thread once this one is gone, and that thread must not
        // pass for the helper of a later probe.
        probe_helper_set.store(false, std::memory_order_release);
        break;
    }
    case function::pthread_attr_getdetachstate: {
        pthread_attr_t a;
        if (pthread_attr_init(&a) != 0) return false;
        int state = 0;
        // A `real` entry leaves the call to the C library, so here being used up is the whole
        // evidence.
        const std::size_t slot = arm_probe(fn, real, options(on).on(&a));
        global<int (*)(const pthread_attr_t*, int*)>(fn)(&a, &state);
        ok = probe_used(slot);
        pthread_attr_destroy(&a);
        break;
    }
    case function::pthread_key_create:
    case function::pthread_setspecific: {
        pthread_key_t key;
        std::size_t slot = 0;
        // pthread_key_create is matched by the address of the key object, and pthread_setspecific,
        // below, by the key's value.
        if (fn == function::pthread_key_create) slot = arm_probe(fn, real, options(on).on(&key));
        if (key_create(&key, nullptr) != 0) {
            if (fn == function::pthread_key_create) (void)probe_used(slot);
            return false;
        }
        if (fn == function::pthread_setspecific) {
            slot = arm_probe(fn, real, options(on).on_value(key));
            global<int (*)(pthread_key_t, const void*)>(fn)(key, nullptr);
        }
        ok = probe_used(slot);
        pthread_key_delete(key);
        break;
    }
    case function::clock_gettime: {
        timespec ts;
        // A time no running system clock would show, so equality of both fields proves that the
        // script filled `ts`.
        const timespec fake{12345, 678};
        const std::size_t slot = arm_probe(fn, fake_time(fake), options(on).on_value(CLOCK_REALTIME));
        const int r = global<int (*)(clockid_t, timespec*)>(fn)(CLOCK_REALTIME, &ts);
        ok = probe_used(slot) && r == 0 && ts.tv_sec == fake.tv_sec && ts.tv_nsec == fake.tv_nsec;
        break;
    }
    case function::nanosleep: {
        // A zero request costs no time if the call reaches the real function after all. The script
        // is tied to the address of this object.
        const timespec request{0, 0};
        const std::size_t slot = arm_probe(fn, 0, options(on).on(&request));
        const int r = global<int (*)(const timespec*, timespec*)>(fn)(&request, nullptr);
        ok = probe_used(slot) && r == 0;
        break;
    }
    case function::sched_yield: {
        // sched_yield has no argument to match, so the slot is told apart only by thread and by
        // being a probe's. The real function returns 0 or -1, never 77.
        const std::size_t slot = arm_probe(fn, 77, on);
        const int r = global<int (*)()>(fn)();
        ok = probe_used(slot) && r == 77;
        break;
    }
    case function::sysconf: {
        // The target is the number of the queried setting, so questions about other settings pass
        // by this script.
        const std::size_t slot = arm_probe(fn, 424242, options(on).on_value(_SC_NPROCESSORS_ONLN));
        const long r = global<long (*)(int)>(fn)(_SC_NPROCESSORS_ONLN);
        ok = probe_used(slot) && r == 424242;
        break;
    }
    case function::pthread_setname_np:
    case function::pthread_getname_np: {
        // A scripted failure on the calling thread: nothing is renamed.
        const pthread_t self = pthread_self();
        const std::size_t slot = arm_probe(fn, ERANGE, options(on).on_value(static_cast<unsigned long>(self)));
        char name[16] = "qk-probe";
        const int r = fn == function::pthread_setname_np
                          ? global<int (*)(pthread_t, const char*)>(fn)(self, name)
                          : global<int (*)(pthread_t, char*, std::size_t)>(fn)(self, name, sizeof name);
        ok = probe_used(slot) && r == ERANGE;
        break;
    }
    case function::pthread_mutex_trylock:
    case function::pthread_mutex_timedlock:
    case function::pthread_mutex_clocklock: {
        // A real call on a free mutex takes it; the probe then frees it.
        // ThreadSanitizer does not model the clock locks (the library does
        // not use them under it): a probe would unlock, in its eyes, a mutex
        // that was never locked.
        if (fn == function::pthread_mutex_clocklock && tsan_runtime()) return false;
        pthread_mutex_t m;
        if (mutex_init(&m, nullptr) != 0) return false;
        // A deadline in the past does no harm: a free mutex is taken at once, and the deadline
        // matters only when the call would have to wait.
        const timespec past{0, 0};
        const std::size_t slot = arm_probe(fn, real, options(on).on(&m));
        int r;
        if (fn == function::pthread_mutex_trylock) {
            r = global<mutex_fn>(fn)(&m);
        } else if (fn == function::pthread_mutex_timedlock) {
            r = global<int (*)(pthread_mutex_t*, const timespec*)>(fn)(&m, &past);
        } else {
            r = global<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>(fn)(&m, CLOCK_MONOTONIC, &past);
        }
        ok = probe_used(slot) && r == 0;
        if (r == 0) mutex_unlock(&m);
        mutex_destroy(&m);
        break;
    }
    case function::pthread_rwlock_rdlock:
    case function::pthread_rwlock_wrlock:
    case function::pthread_rwlock_tryrdlock:
    case function::pthread_rwlock_trywrlock:
    case function::pthread_rwlock_timedrdlock:
    case function::pthread_rwlock_timedwrlock:
    case function::pthread_rwlock_clockrdlock:
    case function::pthread_rwlock_clockwrlock:
    case function::pthread_rwlock_unlock:
    case function::pthread_rwlock_destroy: {
        if ((fn == function::pthread_rwlock_clockrdlock || fn == function::pthread_rwlock_clockwrlock) &&
            tsan_runtime()) {
            return false;  // not modelled by ThreadSanitizer, as above
        }
        using rw_fn = int (*)(pthread_rwlock_t*);
        using rw_timed_fn = int (*)(pthread_rwlock_t*, const timespec*);
        using rw_clock_fn = int (*)(pthread_rwlock_t*, clockid_t, const timespec*);
        const auto rdlock = global<rw_fn>(function::pthread_rwlock_rdlock);
        const auto unlock = global<rw_fn>(function::pthread_rwlock_unlock);
        const auto destroy = global<rw_fn>(function::pthread_rwlock_destroy);
        if (!rdlock || !unlock || !destroy) return false;
        pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
        const timespec past{0, 0};
        const std::size_t slot = arm_probe(fn, real, options(on).on(&rw));
        int r = 0;
        // Brings the lock to a state that the common lines below can finish. For unlock a read
        // hold is taken, and the unlock() below uses up the script; for destroy nothing is done,
        // as destroy() below is the probed call; the other functions take a hold here themselves.
        switch (fn) {
        case function::pthread_rwlock_timedrdlock:
        case function::pthread_rwlock_timedwrlock:
            r = global<rw_timed_fn>(fn)(&rw, &past);
            break;
        case function::pthread_rwlock_clockrdlock:
        case function::pthread_rwlock_clockwrlock:
            r = global<rw_clock_fn>(fn)(&rw, CLOCK_MONOTONIC, &past);
            break;
        case function::pthread_rwlock_unlock:
            r = rdlock(&rw);
            break;
        case function::pthread_rwlock_destroy:
            break;
        default:
            r = global<rw_fn>(fn)(&rw);
            break;
        }
        if (r == 0 && fn != function::pthread_rwlock_destroy) unlock(&rw);
        destroy(&rw);
        // Read after destroy(), since for unlock and destroy the script is used up only by the two
        // lines above.
        ok = probe_used(slot) && r == 0;
        break;
    }
    }
    return ok;
}

}  // namespace

// ---- Public interface ----------------------------------------------------------------

const char* name(function fn) noexcept { return function_names[index_of(fn)]; }

// For functions that take what they act on by value: a thread, a key, a clock id or a sysconf
// name. The number must equal the one that the interposed function passes to intercept().
// Addresses and values share this one field, and the last target set wins.
options& options::on_value(unsigned long value) noexcept {
    has_target = true;
    target = static_cast<std::uintptr_t>(value);
    return *this;
}

// The thread itself is noted when the script is armed, not here.
options& options::from_this_thread() noexcept {
    this_thread_only = true;
    return *this;
}

// Counts only calls that match the script's function, target and thread, and only while no older
// script takes them.
options& options::skip(unsigned n) noexcept {
    skipped = n;
    return *this;
}

void script(function fn, std::initializer_list<result> results, const options& opts) {
    spin_guard guard(script_lock);
    (void)arm_locked(fn, results, opts, false);
}

// Results not yet given out, over all of the tests' scripts for `fn`: a script of three results
// after one matching call gives 2. A used-up script gives nothing, and calls that were let through
// by skip() do not lower the number.
std::size_t unused(function fn) noexcept {
    spin_guard guard(script_lock);
    std::size_t n = 0;
    for (const script_slot& s : scripts) {
        if (s.used && !s.probe && s.fn == fn) n += s.count - s.next;
    }
    return n;
}

// Scripted and real calls together since the last reset(), from all threads, without those of
// probes.
std::size_t calls(function fn) noexcept { return totals[index_of(fn)].load(std::memory_order_relaxed); }

// Looks up without inserting, so asking about an unknown target takes no place in the table. 0
// means that no call was counted on it, which can also come from a table without room.
std::size_t calls_on_value(function fn, unsigned long value) noexcept {
    const target_slot* t = find_target(static_cast<std::uintptr_t>(value), false);
    return t != nullptr ? t->counts[index_of(fn)].load(std::memory_order_relaxed) : 0;
}

// While this is true, counts for single targets may be too low; the totals from calls() are not
// affected.
bool target_table_full() noexcept { return targets_full.load(std::memory_order_relaxed); }

// Adds to what the log already holds; reset() is what empties it.
void start_recording() noexcept { recording.store(true, std::memory_order_relaxed); }

// A call that read the flag just before may still add its entry.
void stop_recording() noexcept { recording.store(false, std::memory_order_relaxed); }

// Copies the entries reserved up to this moment and leaves the log as it is.
std::vector<call_record> recorded() {
    std::size_t n = log_next.load(std::memory_order_acquire);
    // log_next also counts the calls that were dropped: after 20000 logged calls it is 20000, but
    // only 16384 entries exist.
    if (n > log_capacity) n = log_capacity;
    std::vector<call_record> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A call that took its place but is still writing it: wait for it.
        while (!log_ready[i].load(std::memory_order_acquire)) __builtin_ia32_pause();
        out.push_back(log_entries[i]);
    }
    return out;
}

// Clears scripts, log and counts in separate steps, so the counts start from exact zeros only if
// no interposed call runs meanwhile. The cached answers of active() are kept.
void reset() noexcept {
    {
        spin_guard guard(script_lock);
        for (std::size_t i = 0; i < max_scripts; ++i) {
            // A probe may be running on another thread, and its script is for probe_used() to
            // remove.
            if (!scripts[i].probe) disarm_locked(i);
        }
    }
    recording.store(false, std::memory_order_relaxed);
    std::size_t n = log_next.load(std::memory_order_acquire);
    if (n > log_capacity) n = log_capacity;
    // Every mark must be down before places are given out again; otherwise recorded() would take
    // the old entry at a reused place for a finished new one.
    for (std::size_t i = 0; i < n; ++i) log_ready[i].store(false, std::memory_order_relaxed);
    log_next.store(0, std::memory_order_release);
    for (auto& t : totals) t.store(0, std::memory_order_relaxed);
    for (auto& slot : targets) {
        slot.key.store(0, std::memory_order_relaxed);
        for (auto& c : slot.counts) c.store(0, std::memory_order_relaxed);
    }
    targets_full.store(false, std::memory_order_relaxed);
}

// The answer for pthread_mutex_init stands for the object as a whole; ask for a single function
// where that matters, as hold_next_wait() does.
bool active() noexcept { return active(function::pthread_mutex_init); }

// Arms a hold for the calling thread's next pthread_cond_wait that no script answers. Only the
// pointer is kept, so the flag must live until that wait has returned. When the wait is not
// interposed nothing is armed and false tells the test so.
bool hold_next_wait(const std::atomic<bool>* released) noexcept {
    if (!active(function::pthread_cond_wait)) return false;
    held_wait = released;
    return true;
}

// The first question about a function runs its probe and stores 1 or 2; later ones cost one load.
// The state is read again under probe_lock, because another thread may have finished the same
// probe while this one waited.
bool active(function fn) noexcept {
    std::atomic<int>& cached = probe_results[index_of(fn)];
    int state = cached.load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    // One probe at a time, since there is a single probe_thread and a single probe_helper.
    spin_guard guard(probe_lock);
    state = cached.load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    // The probe makes calls that fail on purpose or may fail, and a mere question should leave
    // errno alone.
    const int saved_errno = errno;
    probe_thread.store(pthread_self(), std::memory_order_relaxed);
    probing.store(true, std::memory_order_release);
    const bool ok = run_probe(fn);
    probing.store(false, std::memory_order_release);
    errno = saved_errno;
    cached.store(ok ? 1 : 2, std::memory_order_release);
    return ok;
}

}  // namespace qk_test

// ---- The interposed functions ----------------------------------------------------------
//
// Each one counts the call, takes a scripted result if one applies, and
// otherwise calls the real function with the caller's arguments.

using qk_test::function;
using qk_test::result;

namespace {

// True only when a script gives a value. A `real` entry is used up but yields false, and the
// caller goes on to the C library just as it does without a script. Counting and logging have
// happened in either case.
bool scripted(function fn, const void* target, result& r) noexcept {
    return qk_test::intercept(fn, true, qk_test::address(target), r) && r.how == result::kind::value;
}

// The same for functions whose target is a number rather than an address.
bool scripted_value(function fn, unsigned long target, result& r) noexcept {
    return qk_test::intercept(fn, true, static_cast<std::uintptr_t>(target), r) &&
           r.how == result::kind::value;
}

}  // namespace

extern "C" {

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) noexcept {
    // The 0 only makes the object; `r` is read solely after take() has written a script's result
    // into it.
    result r(0);
    // A scripted result returns before the C library is reached, so the mutex memory stays as it
    // was.
    if (scripted(function::pthread_mutex_init, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)>(
        function::pthread_mutex_init)(m, attr);
}

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_lock, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_lock)(m);
}

int pthread_mutex_unlock(pthread_mutex_t* m) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_unlock, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_unlock)(m);
}

int pthread_mutex_destroy(pthread_mutex_t* m) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_destroy, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_destroy)(m);
}

int pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* attr) noexcept {
    result r(0);
    if (scripted(function::pthread_cond_init, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*, const pthread_condattr_t*)>(
        function::pthread_cond_init)(c, attr);
}

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    result r(0);
    // A scripted return neither releases nor retakes the mutex: the caller simply holds it
    // throughout. Scripts go before a held wait, which then stays armed for the next call.
    if (scripted(function::pthread_cond_wait, c, r)) return qk_test::scripted_int(r);
    // Stands in for the wait: the thread gives up the mutex as a real wait would, but never queues
    // on the condition. A signal or broadcast sent meanwhile therefore does not end it; only the
    // flag does.
    if (const std::atomic<bool>* released = qk_test::held_wait) {
        // Cleared at once, so one call of hold_next_wait() holds one wait.
        qk_test::held_wait = nullptr;
        // The real functions are used throughout this block, so that a test's counts, log and
        // scripts show nothing but the wait itself.
        qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_unlock)(m);
        // 0.2 ms between looks at the flag.
        const timespec pause{0, 200000};
        while (!released->load(std::memory_order_acquire)) {
            qk_test::real_fn<int (*)(const timespec*, timespec*)>(function::nanosleep)(&pause, nullptr);
        }
        // The caller must hold the mutex again on return. To it the result looks like an ordinary
        // wakeup, possibly a spurious one, so it has to test its condition again.
        qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_lock)(m);
        return 0;
    }
    return qk_test::real_fn<int (*)(pthread_cond_t*, pthread_mutex_t*)>(function::pthread_cond_wait)(c, m);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* deadline) {
    result r(0);
    // Scripts and counts go by the condition, not by the mutex; this holds for all three waits.
    if (scripted(function::pthread_cond_timedwait, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(
        function::pthread_cond_timedwait)(c, m, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* deadline) {
    result r(0);
    if (scripted(function::pthread_cond_clockwait, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(
        function::pthread_cond_clockwait)(c, m, clock, deadline);
}

int pthread_cond_signal(pthread_cond_t* c) noexcept {
    result r(0);
    if (scripted(function::pthread_cond_signal, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*)>(function::pthread_cond_signal)(c);
}

int pthread_cond_broadcast(pthread_cond_t* c) noexcept {
    result r(0);
    if (scripted(function::pthread_cond_broadcast, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*)>(function::pthread_cond_broadcast)(c);
}

int pthread_cond_destroy(pthread_cond_t* c) noexcept {
    result r(0);
    if (scripted(function::pthread_cond_destroy, c, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_cond_t*)>(function::pthread_cond_destroy)(c);
}

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
    result r(0);
    if (scripted(function::pthread_create, t, r)) return qk_test::scripted_int(r);
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // Only the probing thread and its helper come this way. Threads that the program starts get
    // their own start routine, with nothing in between.
    if (qk_test::is_probe_call()) {
        qk_test::helper_start h{start, arg, {false}};
        const int res = qk_test::real_fn<create_fn>(function::pthread_create)(
            t, attr, qk_test::probe_helper_trampoline, &h);
        // `h` is on this stack, so the call must not return before the new thread has copied it.
        // After a failed create there is no thread to wait for.
        if (res == 0) {
            while (!h.taken.load(std::memory_order_acquire)) __builtin_ia32_pause();
        }
        return res;
    }
    return qk_test::real_fn<create_fn>(function::pthread_create)(t, attr, start, arg);
}

int pthread_join(pthread_t t, void** value) {
    result r(0);
    // A scripted result joins nothing: the thread stays joinable and `value` is not written, so
    // the test must still join it.
    if (scripted_value(function::pthread_join, static_cast<unsigned long>(t), r)) {
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(pthread_t, void**)>(function::pthread_join)(t, value);
}

int pthread_detach(pthread_t t) noexcept {
    result r(0);
    // As with join, a scripted result leaves the thread as it was, still to be joined or detached.
    if (scripted_value(function::pthread_detach, static_cast<unsigned long>(t), r)) {
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(pthread_t)>(function::pthread_detach)(t);
}

int pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state) noexcept {
    result r(0);
    if (scripted(function::pthread_attr_getdetachstate, attr, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(const pthread_attr_t*, int*)>(
        function::pthread_attr_getdetachstate)(attr, state);
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
    result r(0);
    if (scripted(function::pthread_key_create, key, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_key_t*, void (*)(void*))>(
        function::pthread_key_create)(key, destructor);
}

int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
    result r(0);
    if (scripted_value(function::pthread_setspecific, key, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_key_t, const void*)>(function::pthread_setspecific)(key, value);
}

int clock_gettime(clockid_t clock, timespec* tp) noexcept {
    result r(0);
    if (scripted_value(function::clock_gettime, static_cast<unsigned long>(clock), r)) {
        // A script without a time leaves `tp` untouched, which suits a scripted failure.
        if (r.has_time) *tp = r.time;
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(clockid_t, timespec*)>(function::clock_gettime)(clock, tp);
}

int nanosleep(const timespec* request, timespec* remaining) {
    result r(0);
    // Calls intercept() itself, since the helper above would not pass on the request that the log
    // keeps.
    if (qk_test::intercept(function::nanosleep, true, qk_test::address(request), r, request) &&
        r.how == result::kind::value) {
        // The scripted time is what is left of the sleep; callers may pass null when they do not
        // want it.
        if (r.has_time && remaining != nullptr) *remaining = r.time;
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(const timespec*, timespec*)>(function::nanosleep)(request, remaining);
}

int sched_yield() noexcept {
    result r(0);
    if (qk_test::intercept(function::sched_yield, false, 0, r) && r.how == result::kind::value) {
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)()>(function::sched_yield)();
}

int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_trylock, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*)>(function::pthread_mutex_trylock)(m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* deadline) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_timedlock, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*, const timespec*)>(function::pthread_mutex_timedlock)(
        m, deadline);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* deadline) noexcept {
    result r(0);
    if (scripted(function::pthread_mutex_clocklock, m, r)) return qk_test::scripted_int(r);
    return qk_test::real_fn<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>(
        function::pthread_mutex_clocklock)(m, clock, deadline);
}

// `fn` names both the function defined and the enumerator, so the two spellings must agree. The
// three macros differ only in the signature, and the lock's address is the target in each.
#define QK_INTERPOSE_RWLOCK(fn)                                                          \
    int fn(pthread_rwlock_t* rw) noexcept {                                              \
        result r(0);                                                                     \
        if (scripted(function::fn, rw, r)) return qk_test::scripted_int(r);              \
        return qk_test::real_fn<int (*)(pthread_rwlock_t*)>(function::fn)(rw);           \
    }
#define QK_INTERPOSE_RWLOCK_TIMED(fn)                                                    \
    int fn(pthread_rwlock_t* rw, const timespec* deadline) noexcept {                    \
        result r(0);                                                                     \
        if (scripted(function::fn, rw, r)) return qk_test::scripted_int(r);              \
        return qk_test::real_fn<int (*)(pthread_rwlock_t*, const timespec*)>(function::fn)(rw, deadline); \
    }
#define QK_INTERPOSE_RWLOCK_CLOCK(fn)                                                    \
    int fn(pthread_rwlock_t* rw, clockid_t clock, const timespec* deadline) noexcept {   \
        result r(0);                                                                     \
        if (scripted(function::fn, rw, r)) return qk_test::scripted_int(r);              \
        return qk_test::real_fn<int (*)(pthread_rwlock_t*, clockid_t, const timespec*)>(function::fn)( \
            rw, clock, deadline);                                                        \
    }

QK_INTERPOSE_RWLOCK(pthread_rwlock_rdlock)
QK_INTERPOSE_RWLOCK(pthread_rwlock_wrlock)
QK_INTERPOSE_RWLOCK(pthread_rwlock_tryrdlock)
QK_INTERPOSE_RWLOCK(pthread_rwlock_trywrlock)
QK_INTERPOSE_RWLOCK_TIMED(pthread_rwlock_timedrdlock)
QK_INTERPOSE_RWLOCK_TIMED(pthread_rwlock_timedwrlock)
QK_INTERPOSE_RWLOCK_CLOCK(pthread_rwlock_clockrdlock)
QK_INTERPOSE_RWLOCK_CLOCK(pthread_rwlock_clockwrlock)
QK_INTERPOSE_RWLOCK(pthread_rwlock_unlock)
QK_INTERPOSE_RWLOCK(pthread_rwlock_destroy)

#undef QK_INTERPOSE_RWLOCK
#undef QK_INTERPOSE_RWLOCK_TIMED
#undef QK_INTERPOSE_RWLOCK_CLOCK

long sysconf(int name) noexcept {
    result r(0);
    if (scripted_value(function::sysconf, static_cast<unsigned long>(name), r)) {
        if (r.error != 0) errno = r.error;
        // Returned as long, not through scripted_int(), which would cut the value down to int.
        return r.value;
    }
    return qk_test::real_fn<long (*)(int)>(function::sysconf)(name);
}

int pthread_setname_np(pthread_t t, const char* name) noexcept {
    result r(0);
    if (scripted_value(function::pthread_setname_np, static_cast<unsigned long>(t), r)) {
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(pthread_t, const char*)>(function::pthread_setname_np)(t, name);
}

int pthread_getname_np(pthread_t t, char* name, std::size_t size) noexcept {
    result r(0);
    // A scripted result leaves the name buffer unwritten.
    if (scripted_value(function::pthread_getname_np, static_cast<unsigned long>(t), r)) {
        return qk_test::scripted_int(r);
    }
    return qk_test::real_fn<int (*)(pthread_t, char*, std::size_t)>(function::pthread_getname_np)(t, name, size);
}

}  // extern "C"
