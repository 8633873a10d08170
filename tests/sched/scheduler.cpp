// scheduler.cpp -- the engine behind scheduler.hpp and the native calls it
// stands in front of.
//
// One thread of a schedule runs at a time: the one whose number is in
// `current`. The others wait, each on a word of its own (a futex, so that no
// interposed call is made to wait), until the running thread hands over. All of the engine's state is guarded by `guard`, a
// spinlock of an atomic flag; threads outside the schedule take it too when
// they unlock a mutex, so that a thread of the schedule blocked on that mutex
// becomes runnable again.
#include "scheduler.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qk_sched {
namespace {

// ---- The C library's functions ------------------------------------------------

enum fn : unsigned {
    f_mutex_lock,
    f_mutex_trylock,
    f_mutex_timedlock,
    f_mutex_clocklock,
    f_mutex_unlock,
    f_cond_wait,
    f_cond_timedwait,
    f_cond_clockwait,
    f_cond_signal,
    f_cond_broadcast,
    f_sched_yield,
    f_create,
    f_join,
    f_count
};

const char* const names[f_count] = {
    "pthread_mutex_lock",     "pthread_mutex_trylock",  "pthread_mutex_timedlock",
    "pthread_mutex_clocklock", "pthread_mutex_unlock",  "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_clockwait", "pthread_cond_signal",
    "pthread_cond_broadcast", "sched_yield",            "pthread_create",
    "pthread_join",
};

std::atomic<void*> reals[f_count];

void say(const char* text) noexcept {
    const ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void* real(fn f) noexcept {
    void* p = reals[f].load(std::memory_order_acquire);
    if (p != nullptr) return p;
    const bool cond = f >= f_cond_wait && f <= f_cond_broadcast && f != f_cond_clockwait;
    if (cond) p = ::dlvsym(RTLD_NEXT, names[f], "GLIBC_2.3.2");
    if (p == nullptr) p = ::dlsym(RTLD_NEXT, names[f]);
    if (p == nullptr) {
        say("qk_scheduler: cannot find the real ");
        say(names[f]);
        say("\n");
        std::abort();
    }
    reals[f].store(p, std::memory_order_release);
    return p;
}

template <class F>
F as(fn f) noexcept {
    void* p = real(f);
    F r;
    std::memcpy(&r, &p, sizeof r);
    return r;
}

[[gnu::constructor]] void resolve_all() noexcept {
    for (unsigned f = 0; f < f_count; ++f) (void)real(static_cast<fn>(f));
}

int real_trylock(pthread_mutex_t* m) noexcept { return as<int (*)(pthread_mutex_t*)>(f_mutex_trylock)(m); }
int real_unlock(pthread_mutex_t* m) noexcept { return as<int (*)(pthread_mutex_t*)>(f_mutex_unlock)(m); }

long futex(std::atomic<int>* word, int op, int value, const timespec* t = nullptr) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, t, nullptr, 0);
}

// ---- The engine's state -----------------------------------------------------------

class spinlock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

constexpr unsigned max_threads = 8;

enum class run { absent, runnable, on_mutex, on_cond, on_futex, on_join, finished };

struct slot {
    run state = run::absent;
    const void* on = nullptr;     // the mutex, condition or futex word blocked on
    bool timed = false;           // blocked with a deadline
    bool timed_out = false;       // woken by virtual time
    unsigned long since = 0;      // order of condition waits
    pthread_t native{};           // for a thread started inside the schedule
    bool started_inside = false;
};

struct choice {  // one point of an exhaustive search where two or more could run
    unsigned char count;
    unsigned char chosen;
    bool self_first;           // option 0 is the thread that reached the point
    unsigned short preempted;  // preemptions before this point
};

struct destroyed_range {
    std::uintptr_t from;
    std::uintptr_t to;
};

struct engine {
    spinlock guard;
    std::atomic<int> current{-1};   // the thread that runs; futex word
    std::atomic<int> over{0};       // raised when a schedule ends; futex word
    std::atomic<int> turns[max_threads] = {};  // raised for a thread each time its turn comes; futex words
    std::atomic<bool> running{false};

    settings cfg;
    const char* name = "";
    unsigned n = 0;
    unsigned attached = 0;
    bool started = false;
    slot slots[max_threads];
    unsigned finished = 0;
    unsigned long steps = 0;
    unsigned long cond_order = 0;

    unsigned long schedule = 0;  // schedules begun
    bool done = false;           // no schedule left
    bool replay = false;
    std::vector<unsigned char> forced;  // choices to make first
    std::size_t forced_at = 0;
    std::vector<unsigned char> made;    // choices made
    std::uint64_t rng = 0;
    std::uint64_t schedule_seed = 0;

    // exhaustive
    std::vector<choice> trail;
    bool exhausted = false;

    // pct
    unsigned priority[max_threads] = {};
    std::vector<unsigned long> change_points;
    unsigned long longest = 32;

    destroyed_range dead[16] = {};
    unsigned dead_count = 0;
    char failure[512] = {};
};

engine the_engine;

[[gnu::tls_model("initial-exec")]] thread_local int my_index = -1;

// The hand-over of the processor: `current` names the thread that runs, and
// that thread alone is woken, on its own word. A thread whose turn is near
// often sees it while it spins briefly, without a system call.
void hand_to(engine& e, int next) noexcept {
    e.current.store(next, std::memory_order_release);
    if (next < 0) return;
    e.turns[next].fetch_add(1, std::memory_order_release);
    (void)futex(&e.turns[next], FUTEX_WAKE_PRIVATE, 1);
}

void wait_turn(engine& e, int self) noexcept {
    for (int spin = 0; spin < 200; ++spin) {
        if (e.current.load(std::memory_order_acquire) == self) return;
        __builtin_ia32_pause();
    }
    for (;;) {
        const int word = e.turns[self].load(std::memory_order_acquire);
        if (e.current.load(std::memory_order_acquire) == self) return;
        (void)futex(&e.turns[self], FUTEX_WAIT_PRIVATE, word);
    }
}

std::uint64_t next_random(std::uint64_t& s) noexcept {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

bool managed() noexcept { return my_index >= 0 && the_engine.running.load(std::memory_order_acquire); }

// ---- Reports ---------------------------------------------------------------------------

std::string choices_text(const std::vector<unsigned char>& made) {
    std::string out;
    for (std::size_t i = 0; i < made.size();) {
        std::size_t j = i;
        while (j < made.size() && made[j] == made[i]) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(made[i]);
        if (j - i > 1) out += '*' + std::to_string(j - i);
        i = j;
    }
    return out.empty() ? "-" : out;
}

std::vector<unsigned char> parse_choices(const char* text) {
    std::vector<unsigned char> out;
    if (std::strcmp(text, "-") == 0) return out;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long id = std::strtoul(p, &end, 10);
        unsigned long times = 1;
        if (end == p) {
            say("qk_scheduler: QK_SCHED_REPLAY is not a list of choices\n");
            std::exit(2);
        }
        p = end;
        if (*p == '*') {
            times = std::strtoul(p + 1, &end, 10);
            p = end;
        }
        out.insert(out.end(), times, static_cast<unsigned char>(id));
        if (*p == ',') ++p;
    }
    return out;
}

const char* strategy_name(strategy s) {
    switch (s) {
    case strategy::random: return "random";
    case strategy::pct: return "pct";
    case strategy::exhaustive: return "exhaustive";
    }
    return "?";
}

std::string describe_locked(const engine& e) {
    std::string out = std::string("schedule ") + std::to_string(e.schedule) + " of " + e.name + " (" +
                      strategy_name(e.cfg.how);
    if (e.replay) {
        out += ", replayed";
    } else if (e.cfg.how == strategy::exhaustive) {
        out += ", at most " + std::to_string(e.cfg.preemptions) + " preemptions";
    } else {
        out += ", seed " + std::to_string(e.schedule_seed);
        if (e.cfg.how == strategy::pct) out += ", depth " + std::to_string(e.cfg.depth);
    }
    out += ", " + std::to_string(e.steps) + " steps)\n  replay with: QK_SCHED_REPLAY='" + choices_text(e.made) + "'";
    return out;
}

const char* state_name(run r) {
    switch (r) {
    case run::absent: return "not started";
    case run::runnable: return "runnable";
    case run::on_mutex: return "blocked on mutex";
    case run::on_cond: return "waiting on condition";
    case run::on_futex: return "parked on futex word";
    case run::on_join: return "joining thread";
    case run::finished: return "finished";
    }
    return "?";
}

[[noreturn]] void abandon_locked(engine& e, const char* what) {
    std::string text = std::string("qk_scheduler: ") + what + "\n";
    for (unsigned i = 0; i < e.n; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "  thread %u: %s %p%s\n", i, state_name(e.slots[i].state), e.slots[i].on,
                      e.slots[i].timed ? " (timed)" : "");
        text += line;
    }
    text += "  " + describe_locked(e) + "\n";
    say(text.c_str());
    ::_exit(1);
}

// ---- Choosing ------------------------------------------------------------------------------

// Chooses among options[0..count), option 0 being `self` when self_first.
unsigned choose_locked(engine& e, const unsigned* options, unsigned count, bool self_first) {
    if (count == 1) return options[0];
    unsigned pick = 0;
    if (e.forced_at < e.forced.size()) {
        const unsigned want = e.forced[e.forced_at++];
        if (e.cfg.how == strategy::exhaustive && !e.replay) {
            pick = want;  // an index among the options
        } else {
            unsigned k = 0;
            while (k < count && options[k] != want) ++k;
            if (k == count) abandon_locked(e, "the replayed schedule does not fit this test (it is not deterministic, or the test changed)");
            pick = k;
        }
        if (pick >= count) abandon_locked(e, "the explored test is not deterministic: a choice point has fewer options than before");
    } else if (e.replay) {
        pick = 0;  // past the replayed choices (the code changed since): the thread that runs goes on
    } else {
        switch (e.cfg.how) {
        case strategy::random:
            pick = static_cast<unsigned>(next_random(e.rng) % count);
            break;
        case strategy::pct: {
            const unsigned long point = e.made.size() + 1;
            for (std::size_t j = 0; j < e.change_points.size(); ++j) {
                if (e.change_points[j] == point && self_first) {
                    e.priority[options[0]] = static_cast<unsigned>(j);  // below every initial priority
                }
            }
            for (unsigned k = 1; k < count; ++k) {
                if (e.priority[options[k]] > e.priority[options[pick]]) pick = k;
            }
            break;
        }
        case strategy::exhaustive:
            pick = 0;
            break;
        }
    }
    if (e.cfg.how == strategy::exhaustive && !e.replay) {
        const unsigned short before = e.trail.empty() ? 0
                                      : static_cast<unsigned short>(e.trail.back().preempted +
                                                                    (e.trail.back().self_first && e.trail.back().chosen != 0));
        e.trail.push_back(choice{static_cast<unsigned char>(count), static_cast<unsigned char>(pick), self_first, before});
    }
    e.made.push_back(static_cast<unsigned char>(options[pick]));
    return options[pick];
}

// The next thread to run after `self` (which may be blocked or finished).
// Returns -1 when the schedule is over.
int pick_next_locked(engine& e, int self) {
    unsigned options[max_threads];
    for (unsigned spins = 0;; ++spins) {
        unsigned count = 0;
        bool self_first = false;
        if (self >= 0 && e.slots[self].state == run::runnable) {
            options[count++] = static_cast<unsigned>(self);
            self_first = true;
        }
        for (unsigned i = 0; i < e.n; ++i) {
            if (static_cast<int>(i) != self && e.slots[i].state == run::runnable) options[count++] = i;
        }
        if (count > 0) return static_cast<int>(choose_locked(e, options, count, self_first));
        if (e.finished == e.n) return -1;
        // Nobody can run: virtual time moves on to the first deadline.
        for (unsigned i = 0; i < e.n; ++i) {
            slot& s = e.slots[i];
            if ((s.state == run::on_mutex || s.state == run::on_cond) && s.timed) {
                s.state = run::runnable;
                s.timed_out = true;
                return static_cast<int>(i);
            }
        }
        // A thread outside the schedule may still unlock a mutex or signal a
        // condition that one of ours waits for (a thread started inside the
        // schedule, on its way out after its start routine): give it two
        // seconds, yielding the processor at first, then sleeping.
        if (spins == 4000) abandon_locked(e, "deadlock: every thread of the schedule is blocked");
        e.guard.unlock();
        if (spins < 2000) {
            (void)as<int (*)()>(f_sched_yield)();
        } else {
            const timespec ms{0, 1000000};
            ::nanosleep(&ms, nullptr);
        }
        e.guard.lock();
    }
}

// Gives the processor to `next`, or, when no thread can go on (`next` < 0),
// ends the schedule's run and wakes the harness. Called with the guard held;
// returns without it.
void hand_over_locked(engine& e, int next) {
    if (next < 0) {
        e.current.store(next, std::memory_order_release);
        e.running.store(false, std::memory_order_release);
        e.over.store(1, std::memory_order_release);
        e.guard.unlock();
        (void)futex(&e.over, FUTEX_WAKE_PRIVATE, INT_MAX);
    } else {
        e.guard.unlock();
        hand_to(e, next);
    }
}

// Hands the processor to `next` and, unless that is the caller, waits for
// the caller's next turn. Called with the guard held; returns without it.
void switch_to_locked(engine& e, int self, int next) {
    if (next == self) {
        e.guard.unlock();
        return;
    }
    hand_over_locked(e, next);
    wait_turn(e, self);
}

void check_destroyed_locked(engine& e, const void* object) {
    const auto p = reinterpret_cast<std::uintptr_t>(object);
    for (unsigned i = 0; i < e.dead_count; ++i) {
        if (p >= e.dead[i].from && p < e.dead[i].to && e.failure[0] == '\0') {
            std::snprintf(e.failure, sizeof e.failure, "thread %d used %p after its object was destroyed", my_index,
                          object);
        }
    }
}

// A scheduling point of the calling thread.
void point(const void* object) noexcept {
    if (!managed()) return;
    engine& e = the_engine;
    e.guard.lock();
    if (++e.steps > e.cfg.max_steps) abandon_locked(e, "livelock: the schedule took too many steps");
    if (object != nullptr) check_destroyed_locked(e, object);
    switch_to_locked(e, my_index, pick_next_locked(e, my_index));
}

// Blocks the calling thread on `object` until wake() makes it runnable;
// returns whether it was woken by virtual time instead.
bool block(run why, const void* object, bool timed) noexcept {
    engine& e = the_engine;
    e.guard.lock();
    slot& s = e.slots[my_index];
    s.state = why;
    s.on = object;
    s.timed = timed;
    s.timed_out = false;
    s.since = ++e.cond_order;
    switch_to_locked(e, my_index, pick_next_locked(e, my_index));
    return s.timed_out;
}

// Makes the threads blocked on `object` runnable: at most `count` of them,
// the longest waiting first.
void wake_some(run why, const void* object, unsigned long count) noexcept {
    engine& e = the_engine;
    if (!e.running.load(std::memory_order_acquire)) return;
    e.guard.lock();
    for (; count > 0; --count) {
        int first = -1;
        for (unsigned i = 0; i < e.n; ++i) {
            const slot& s = e.slots[i];
            if (s.state != why || s.on != object) continue;
            if (first < 0 || s.since < e.slots[first].since) first = static_cast<int>(i);
        }
        if (first < 0) break;
        e.slots[first].state = run::runnable;
        e.slots[first].on = nullptr;
    }
    e.guard.unlock();
}

// The same for all of them, or only the longest waiting.
void wake(run why, const void* object, bool all) noexcept { wake_some(why, object, all ? ~0ul : 1ul); }

int modelled_lock(pthread_mutex_t* m, bool timed) noexcept {
    for (;;) {
        point(m);
        const int r = real_trylock(m);
        if (r != EBUSY) return r;
        if (block(run::on_mutex, m, timed)) return ETIMEDOUT;
    }
}

int modelled_unlock(pthread_mutex_t* m) noexcept {
    point(m);
    const int r = real_unlock(m);
    if (r == 0) wake(run::on_mutex, m, true);
    return r;
}

int modelled_wait(pthread_cond_t* c, pthread_mutex_t* m, bool timed) noexcept {
    point(c);
    engine& e = the_engine;
    e.guard.lock();
    slot& s = e.slots[my_index];
    s.state = run::on_cond;
    s.on = c;
    s.timed = timed;
    s.timed_out = false;
    s.since = ++e.cond_order;
    e.guard.unlock();
    // Releasing the mutex and starting to wait are one step: no other thread
    // runs between them.
    const int u = real_unlock(m);
    if (u != 0) {
        s.state = run::runnable;
        return u;
    }
    wake(run::on_mutex, m, true);
    e.guard.lock();
    switch_to_locked(e, my_index, pick_next_locked(e, my_index));
    const bool timed_out = s.timed_out;
    for (;;) {
        point(m);
        const int r = real_trylock(m);
        if (r == 0) break;
        if (r != EBUSY) return r;
        (void)block(run::on_mutex, m, false);
    }
    return timed_out ? ETIMEDOUT : 0;
}

// FUTEX_WAIT on a word of the library's parks: the check of the word and
// the block are one step (no thread runs between them), and the thread stays
// blocked until a modelled FUTEX_WAKE on the same address. No spurious
// wake-ups and no signals.
void modelled_futex_wait(std::uint32_t* word, std::uint32_t value) noexcept {
    point(word);
    engine& e = the_engine;
    e.guard.lock();
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != value) {
        e.guard.unlock();
        return;
    }
    slot& s = e.slots[my_index];
    s.state = run::on_futex;
    s.on = word;
    s.timed = false;
    s.timed_out = false;
    s.since = ++e.cond_order;
    switch_to_locked(e, my_index, pick_next_locked(e, my_index));
}

// A crash inside a schedule (a use after free that the C library's heap
// checks notice, an assertion) still names the schedule: written with
// write(2) from a fixed buffer, then the signal takes its default course.
char crash_text[8192];

void put(std::size_t& at, const char* text) noexcept {
    while (*text != '\0' && at + 1 < sizeof crash_text) crash_text[at++] = *text++;
}

void put_number(std::size_t& at, unsigned long v) noexcept {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && at + 1 < sizeof crash_text) crash_text[at++] = digits[--n];
}

void on_crash(int) {
    engine& e = the_engine;
    std::size_t at = 0;
    put(at, "\nqk_scheduler: the program crashed in schedule ");
    put_number(at, e.schedule);
    put(at, " of ");
    put(at, e.name);
    put(at, "\n  replay with: QK_SCHED_REPLAY='");
    for (std::size_t i = 0; i < e.made.size();) {
        std::size_t j = i;
        while (j < e.made.size() && e.made[j] == e.made[i]) ++j;
        if (i != 0) put(at, ",");
        put_number(at, e.made[i]);
        if (j - i > 1) {
            put(at, "*");
            put_number(at, j - i);
        }
        i = j;
    }
    put(at, "'\n");
    const ssize_t ignored = ::write(2, crash_text, at);
    (void)ignored;
}

void catch_crashes() noexcept {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) (void)::sigaction(sig, &sa, nullptr);
}

// A thread started by a thread of the schedule joins the schedule: it gets
// the next number, is runnable at once, and runs its start routine only on
// its turn; when the routine returns it is finished, and the rest of its
// exit runs outside the schedule.
struct started_thread {
    void* (*start)(void*);
    void* arg;
    int index;
};

void* scheduled_start(void* p) {
    started_thread t = *static_cast<started_thread*>(p);
    delete static_cast<started_thread*>(p);
    engine& e = the_engine;
    my_index = t.index;
    wait_turn(e, t.index);
    void* const result = t.start(t.arg);
    e.guard.lock();
    e.slots[t.index].state = run::finished;
    ++e.finished;
    for (unsigned i = 0; i < e.n; ++i) {
        slot& s = e.slots[i];
        if (s.state == run::on_join && s.on == &e.slots[t.index]) {
            s.state = run::runnable;
            s.on = nullptr;
        }
    }
    const int next = pick_next_locked(e, t.index);
    my_index = -1;
    hand_over_locked(e, next);
    return result;
}

}  // namespace

// ---- The harness's side -----------------------------------------------------------------------

void begin(const settings& s, const char* name) {
    engine& e = the_engine;
    e.cfg = s;
    e.name = name;
    e.schedule = 0;
    e.done = false;
    e.exhausted = false;
    e.trail.clear();
    e.forced.clear();
    e.made.reserve(4096);
    e.longest = 32;
    const char* text = std::getenv("QK_SCHED_REPLAY");
    e.replay = text != nullptr && *text != '\0';
    if (e.replay) e.forced = parse_choices(text);
    catch_crashes();
}

bool next_schedule(unsigned threads) {
    engine& e = the_engine;
    if (threads == 0 || threads > max_threads) {
        say("qk_scheduler: a schedule has 1 to 8 threads\n");
        std::abort();
    }
    if (e.done) return false;
    if (e.replay) {
        if (e.schedule == 1) return false;
        e.forced_at = 0;
    } else if (e.cfg.how == strategy::exhaustive) {
        if (e.schedule > 0) {
            // The deepest choice that can take its next option within the bound.
            std::vector<unsigned char> next;
            bool found = false;
            while (!e.trail.empty()) {
                const choice c = e.trail.back();
                e.trail.pop_back();
                const unsigned option = c.chosen + 1u;
                if (option >= c.count) continue;
                const unsigned cost = c.preempted + (c.self_first ? 1u : 0u);
                if (cost > e.cfg.preemptions) continue;
                for (const choice& k : e.trail) next.push_back(k.chosen);
                next.push_back(static_cast<unsigned char>(option));
                found = true;
                break;
            }
            if (!found) {
                e.exhausted = true;
                e.done = true;
                return false;
            }
            e.forced = std::move(next);
        }
        e.trail.clear();
        e.forced_at = 0;
    } else {
        if (e.schedule >= e.cfg.schedules) {
            e.done = true;
            return false;
        }
        e.schedule_seed = e.cfg.seed + e.schedule;
        e.rng = e.schedule_seed;
        e.forced.clear();
        e.forced_at = 0;
        if (e.cfg.how == strategy::pct) {
            // Initial priorities: a random order of depth .. depth+7, over
            // every slot, so that threads started inside the schedule get
            // theirs too.
            unsigned order[max_threads];
            for (unsigned i = 0; i < max_threads; ++i) order[i] = i;
            for (unsigned i = max_threads; i > 1; --i) std::swap(order[i - 1], order[next_random(e.rng) % i]);
            for (unsigned i = 0; i < max_threads; ++i) e.priority[order[i]] = e.cfg.depth + i;
            e.change_points.clear();
            for (unsigned j = 0; j + 1 < e.cfg.depth; ++j) {
                e.change_points.push_back(1 + next_random(e.rng) % e.longest);
            }
        }
    }
    ++e.schedule;
    e.n = threads;
    e.attached = 0;
    e.started = false;
    e.finished = 0;
    e.steps = 0;
    e.cond_order = 0;
    e.made.clear();
    e.failure[0] = '\0';
    for (unsigned i = 0; i < max_threads; ++i) e.slots[i] = slot();
    e.over.store(0, std::memory_order_relaxed);
    e.current.store(-1, std::memory_order_relaxed);
    return true;
}

namespace {
// The last of the threads' attach() and the harness's go() starts the schedule.
void start_if_ready_locked(engine& e) {
    if (e.attached < e.n || !e.started) {
        e.guard.unlock();
        return;
    }
    e.running.store(true, std::memory_order_release);
    const int first = pick_next_locked(e, -1);
    e.guard.unlock();
    hand_to(e, first);
}
}  // namespace

void attach(unsigned index) {
    engine& e = the_engine;
    e.guard.lock();
    my_index = static_cast<int>(index);
    e.slots[index].state = run::runnable;
    ++e.attached;
    start_if_ready_locked(e);
    wait_turn(e, static_cast<int>(index));
}

void go() {
    engine& e = the_engine;
    e.guard.lock();
    e.started = true;
    start_if_ready_locked(e);
}

void finish() {
    engine& e = the_engine;
    e.guard.lock();
    e.slots[my_index].state = run::finished;
    ++e.finished;
    const int self = my_index;
    const int next = pick_next_locked(e, self);
    if (next >= 0) {
        e.guard.unlock();
        hand_to(e, next);
    } else {
        e.current.store(-1, std::memory_order_release);
        if (e.cfg.how != strategy::exhaustive && !e.replay && e.made.size() > e.longest) e.longest = e.made.size();
        e.running.store(false, std::memory_order_release);
        e.over.store(1, std::memory_order_release);
        e.guard.unlock();
        (void)futex(&e.over, FUTEX_WAKE_PRIVATE, INT_MAX);
    }
    while (e.over.load(std::memory_order_acquire) == 0) (void)futex(&e.over, FUTEX_WAIT_PRIVATE, 0);
    my_index = -1;
}

void end() {
    engine& e = the_engine;
    e.done = true;
    e.dead_count = 0;
}

std::string describe() {
    engine& e = the_engine;
    e.guard.lock();
    std::string out = describe_locked(e);
    e.guard.unlock();
    return out;
}

unsigned long schedules_run() { return the_engine.schedule; }
bool complete() { return the_engine.exhausted; }
bool replaying() { return the_engine.replay; }

std::string failure() { return the_engine.failure; }

void mark_destroyed(const void* p, std::size_t n) {
    engine& e = the_engine;
    e.guard.lock();
    if (e.dead_count < 16) {
        const auto from = reinterpret_cast<std::uintptr_t>(p);
        e.dead[e.dead_count++] = destroyed_range{from, from + n};
    }
    e.guard.unlock();
}

void clear_destroyed() {
    engine& e = the_engine;
    e.guard.lock();
    e.dead_count = 0;
    e.guard.unlock();
}

namespace {
std::atomic<int> probe_hits{0};
}

bool interposed() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    const int before = probe_hits.load();
    (void)pthread_mutex_trylock(&m);
    (void)pthread_mutex_unlock(&m);
    (void)pthread_cond_signal(&c);
    (void)pthread_cond_broadcast(&c);
    return probe_hits.load() - before >= 4;
}

}  // namespace qk_sched

// ---- The interposed functions ------------------------------------------------------------------

namespace qs = qk_sched;

extern "C" {

void qen_kelvo_scheduling_point(const void* object) noexcept { qs::point(object); }

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (!qs::managed()) return qs::as<int (*)(pthread_mutex_t*)>(qs::f_mutex_lock)(m);
    return qs::modelled_lock(m, false);
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
    qs::probe_hits.fetch_add(1, std::memory_order_relaxed);
    qs::point(m);
    return qs::real_trylock(m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t) {
    if (!qs::managed()) return qs::as<int (*)(pthread_mutex_t*, const timespec*)>(qs::f_mutex_timedlock)(m, t);
    return qs::modelled_lock(m, true);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* t) {
    if (!qs::managed()) {
        return qs::as<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>(qs::f_mutex_clocklock)(m, clock, t);
    }
    return qs::modelled_lock(m, true);
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    qs::probe_hits.fetch_add(1, std::memory_order_relaxed);
    if (!qs::managed()) {
        const int r = qs::real_unlock(m);
        if (r == 0) qs::wake(qs::run::on_mutex, m, true);
        return r;
    }
    return qs::modelled_unlock(m);
}

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    if (!qs::managed()) return qs::as<int (*)(pthread_cond_t*, pthread_mutex_t*)>(qs::f_cond_wait)(c, m);
    return qs::modelled_wait(c, m, false);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
    if (!qs::managed()) {
        return qs::as<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(qs::f_cond_timedwait)(c, m, t);
    }
    return qs::modelled_wait(c, m, true);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* t) {
    if (!qs::managed()) {
        return qs::as<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(qs::f_cond_clockwait)(
            c, m, clock, t);
    }
    return qs::modelled_wait(c, m, true);
}

// A signal or broadcast also reaches the real condition, for a thread
// outside the schedule that waits on it natively.
int pthread_cond_signal(pthread_cond_t* c) {
    qs::probe_hits.fetch_add(1, std::memory_order_relaxed);
    qs::point(c);
    qs::wake(qs::run::on_cond, c, false);
    return qs::as<int (*)(pthread_cond_t*)>(qs::f_cond_signal)(c);
}

int pthread_cond_broadcast(pthread_cond_t* c) {
    qs::probe_hits.fetch_add(1, std::memory_order_relaxed);
    qs::point(c);
    qs::wake(qs::run::on_cond, c, true);
    return qs::as<int (*)(pthread_cond_t*)>(qs::f_cond_broadcast)(c);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (!qs::managed()) return qs::as<create_fn>(qs::f_create)(thread, attr, start, arg);
    qs::point(nullptr);
    qs::engine& e = qs::the_engine;
    e.guard.lock();
    if (e.n == qs::max_threads) qs::abandon_locked(e, "a schedule has at most 8 threads");
    const int index = static_cast<int>(e.n);
    auto* t = new qs::started_thread{start, arg, index};
    const int r = qs::as<create_fn>(qs::f_create)(thread, attr, qs::scheduled_start, t);
    if (r != 0) {
        delete t;
        e.guard.unlock();
        return r;
    }
    ++e.n;
    e.slots[index] = qs::slot();
    e.slots[index].state = qs::run::runnable;
    e.slots[index].native = *thread;
    e.slots[index].started_inside = true;
    e.guard.unlock();
    return 0;
}

int pthread_join(pthread_t thread, void** result) {
    using join_fn = int (*)(pthread_t, void**);
    if (qs::managed()) {
        qs::point(nullptr);
        qs::engine& e = qs::the_engine;
        e.guard.lock();
        qs::slot* target = nullptr;
        for (unsigned i = 0; i < e.n; ++i) {
            if (e.slots[i].started_inside && pthread_equal(e.slots[i].native, thread)) target = &e.slots[i];
        }
        if (target != nullptr && target->state != qs::run::finished) {
            qs::slot& self = e.slots[qs::my_index];
            self.state = qs::run::on_join;
            self.on = target;
            self.timed = false;
            qs::switch_to_locked(e, qs::my_index, qs::pick_next_locked(e, qs::my_index));
        } else {
            e.guard.unlock();
        }
    }
    return qs::as<join_fn>(qs::f_join)(thread, result);
}

// The library's park words. A wake from any thread reaches the modelled
// waiters and, through the real call, a thread outside the schedule parked
// natively on the same word.
void qen_kelvo_scheduled_futex_wait(std::uint32_t* word, std::uint32_t value) noexcept {
    if (!qs::managed()) {
        (void)::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
        return;
    }
    qs::modelled_futex_wait(word, value);
}

void qen_kelvo_scheduled_futex_wake(std::uint32_t* word, int count) noexcept {
    qs::point(word);
    qs::wake_some(qs::run::on_futex, word, count < 0 ? 0ul : static_cast<unsigned long>(count));
    (void)::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int sched_yield() {
    if (!qs::managed()) return qs::as<int (*)()>(qs::f_sched_yield)();
    qs::point(nullptr);
    return 0;
}

}  // extern "C"
