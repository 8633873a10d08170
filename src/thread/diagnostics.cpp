// The checked mode: the switch, the per-thread states, the holds and the
// findings. The graph of lock orders is a unit of its own
// (lock_order_graph.hpp): before a blocking acquisition adds a new edge
// A -> B, the graph looks for a path from B back to A, and one found is a
// cycle, reported once. Tries and timed tries cannot wait for ever and add
// no edge into the mutex they take; what is taken while they hold does.
//
// Cost: a lock and its unlock touch only the calling thread's own state,
// with no atomic read-modify-write (its holds are a hold_set, which only
// the thread itself writes), when the thread holds nothing else or when
// every order it makes is one it has seen in the graph before (its table
// of known edges): the engine's mutex, which all threads share, is taken
// only to learn a new order, to report and for the rarer hooks. A new edge costs the stack of
// its acquisition, walked with libunwind's caching unwinder where the
// system has it.
//
// Locking: engine_mutex (a native mutex, statically initialised, never
// destroyed) guards the list of states, the graph and the fields of a
// thread_state that say so (in Clang's attributes, as do the functions
// that need it); other threads copy a thread's holds only with it held. It
// is never held while any other lock is taken or any report is printed.
// The findings are printed after it is released, and thrown (or the
// process aborted) after that.
#include "thread/diagnostics_engine.hpp"
#include "thread/diagnostics_text.hpp"
#include "thread/lock_order_graph.hpp"

#include <qen_kelvo/thread_safety.hpp>

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/thread_exceptions.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qen_kelvo {
namespace detail {
namespace diag {

struct thread_state;

namespace {

std::atomic<int> checks_mode{static_cast<int>(diagnostics::checks::off)};

// The engine's mutex, a capability for Clang's analysis, which checks the
// fields and functions below that say they need it.
class QEN_KELVO_CAPABILITY("mutex") engine_mutex_type {
public:
    void lock() noexcept QEN_KELVO_ACQUIRE() { (void)pthread_mutex_lock(&native); }
    void unlock() noexcept QEN_KELVO_RELEASE() { (void)pthread_mutex_unlock(&native); }

private:
    pthread_mutex_t native = PTHREAD_MUTEX_INITIALIZER;
};

engine_mutex_type engine_mutex;

class QEN_KELVO_SCOPED_CAPABILITY engine_lock {
public:
    engine_lock() noexcept QEN_KELVO_ACQUIRE(engine_mutex) { engine_mutex.lock(); }
    ~engine_lock() QEN_KELVO_RELEASE() { engine_mutex.unlock(); }
    engine_lock(const engine_lock&) = delete;
    engine_lock& operator=(const engine_lock&) = delete;
};

// One held mutex: which, whether shared, how deep (recursive kinds) and the
// return address of the lock call that took it. `mutex` and `shared` are
// read by other threads (hold_set); `depth` and `site` only by the holder.
struct hold {
    std::atomic<const void*> mutex{nullptr};
    std::atomic<bool> shared{false};
    int depth = 0;
    void* site = nullptr;
};

// A hold as another thread copies it.
struct hold_view {
    const void* mutex;
    bool shared;
};

// One thread's holds, in the order taken. Written by that thread alone,
// with no atomic read-modify-write and no lock: a sequence count, odd while
// a change is under way, lets another thread (always with the engine's
// mutex held) copy them consistently, retrying over a change. The slots
// are reallocated only with the engine's mutex held, so a copy never reads
// freed memory. A thread that no longer runs (at its end, in a child after
// a fork) is written for by the engine.
class hold_set {
public:
    std::size_t size() const noexcept { return count.load(std::memory_order_relaxed); }
    hold& operator[](std::size_t i) noexcept { return slots[i]; }

    // The holder's own look-up.
    hold* find(const void* m) noexcept {
        for (std::size_t i = 0, n = size(); i < n; ++i) {
            if (slots[i].mutex.load(std::memory_order_relaxed) == m) return &slots[i];
        }
        return nullptr;
    }

    // Room for one more hold, made with the engine's mutex held when the
    // slots are full. Throws std::bad_alloc.
    void reserve_one() {
        if (size() < capacity) return;
        const std::size_t bigger = capacity == 0 ? 8 : capacity * 2;
        std::unique_ptr<hold[]> fresh(new hold[bigger]);
        engine_lock lock;
        for (std::size_t i = 0, n = size(); i < n; ++i) copy_slot(fresh[i], slots[i]);
        slots_owner = std::move(fresh);
        slots = slots_owner.get();
        capacity = bigger;
    }

    // After reserve_one().
    void add(const void* m, bool shared, void* site) noexcept {
        const std::size_t n = size();
        begin_change();
        slots[n].mutex.store(m, std::memory_order_release);
        slots[n].shared.store(shared, std::memory_order_release);
        slots[n].depth = 1;
        slots[n].site = site;
        count.store(n + 1, std::memory_order_release);
        end_change();
    }

    void remove(hold* h) noexcept {
        const std::size_t n = size();
        begin_change();
        for (std::size_t i = static_cast<std::size_t>(h - slots); i + 1 < n; ++i) copy_slot(slots[i], slots[i + 1]);
        count.store(n - 1, std::memory_order_release);
        end_change();
    }

    void clear() noexcept {
        begin_change();
        count.store(0, std::memory_order_release);
        end_change();
    }

    // Another thread's consistent copy; the caller holds the engine's mutex.
    // The holder's stores of a change are releases after its odd count and
    // these loads are acquires before the second look at the count, so a
    // copy that read any store of a change sees the count moved (no fences,
    // which ThreadSanitizer cannot follow; on x86-64 these are plain moves).
    void copy_to(std::vector<hold_view>& out) const {
        for (;;) {
            out.clear();
            const unsigned before = sequence.load(std::memory_order_acquire);
            if ((before & 1u) == 0) {
                const std::size_t n = std::min(count.load(std::memory_order_acquire), capacity);
                for (std::size_t i = 0; i < n; ++i) {
                    out.push_back(hold_view{slots[i].mutex.load(std::memory_order_acquire),
                                            slots[i].shared.load(std::memory_order_acquire)});
                }
                if (sequence.load(std::memory_order_relaxed) == before) return;
            }
            sched_yield();
        }
    }

private:
    static void copy_slot(hold& to, const hold& from) noexcept {
        to.mutex.store(from.mutex.load(std::memory_order_relaxed), std::memory_order_release);
        to.shared.store(from.shared.load(std::memory_order_relaxed), std::memory_order_release);
        to.depth = from.depth;
        to.site = from.site;
    }
    void begin_change() noexcept {
        sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void end_change() noexcept {
        sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::atomic<unsigned> sequence{0};
    std::atomic<std::size_t> count{0};
    std::size_t capacity = 0;  // changed only with the engine's mutex held
    hold* slots = nullptr;
    std::unique_ptr<hold[]> slots_owner;
};

// Switching the checks on forgets every hold: each thread drops its own at
// its next lock or unlock when its epoch is behind this one.
std::atomic<std::uint64_t> holds_epoch{1};

// Edges that a thread knows to be in the graph already, so that a blocking
// lock under holds whose orders are all known takes no lock but its own:
// a table indexed by the pair's hash (each edge in its slot or the next),
// made when the thread first adds to the graph and valid while the graph's
// generation is the one it was filled in. A mutex destroyed with a node
// takes edges away and starts a new generation. The table starts small
// and doubles while it is more than half full, up to a bound, so that a
// thread that makes thousands of orders (a long chain of mutexes) keeps
// them all; a new generation starts it small again, so that clearing it
// stays cheap.
constexpr std::size_t known_edge_first_slots = 1024;
constexpr std::size_t known_edge_most_slots = 65536;  // 1 MiB

struct known_edge {
    const void* from = nullptr;
    const void* to = nullptr;
};

std::size_t known_edge_hash(const void* from, const void* to) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(from);
    const auto b = reinterpret_cast<std::uintptr_t>(to);
    return static_cast<std::size_t>(((a * 0x9e3779b97f4a7c15u) ^ b) * 0xbf58476d1ce4e5b9u >> 32);
}

// One thread's table (own thread only).
class known_edge_table {
public:
    bool made() const noexcept { return slots_ != nullptr; }

    bool knows(const void* from, const void* to) const noexcept {
        const std::size_t at = known_edge_hash(from, to) & mask_;
        const known_edge& first = slots_[at];
        if (first.from == from && first.to == to) return true;
        const known_edge& second = slots_[(at + 1) & mask_];
        return second.from == from && second.to == to;
    }

    // Empty, at its first size. Throws std::bad_alloc.
    void reset() {
        if (mask_ + 1 != known_edge_first_slots || !slots_) {
            slots_.reset(new known_edge[known_edge_first_slots]);
            mask_ = known_edge_first_slots - 1;
        } else {
            std::fill(slots_.get(), slots_.get() + known_edge_first_slots, known_edge{});
        }
        used_ = 0;
    }

    // After reset(); throws std::bad_alloc (the table then stays as it was).
    void learn(const void* from, const void* to) {
        if (knows(from, to)) return;
        if (2 * (used_ + 1) > mask_ + 1 && mask_ + 1 < known_edge_most_slots) grow();
        put(from, to);
    }

private:
    void put(const void* from, const void* to) noexcept {
        const std::size_t at = known_edge_hash(from, to) & mask_;
        known_edge* slot = &slots_[at];
        if (slot->from != nullptr) {
            known_edge* const next = &slots_[(at + 1) & mask_];
            if (next->from == nullptr) slot = next;
        }
        if (slot->from == nullptr) ++used_;
        *slot = known_edge{from, to};  // a full pair of slots loses its first edge
    }

    void grow() {
        const std::size_t size = mask_ + 1;
        std::unique_ptr<known_edge[]> old(new known_edge[2 * size]);
        old.swap(slots_);
        mask_ = 2 * size - 1;
        used_ = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (old[i].from != nullptr) put(old[i].from, old[i].to);
        }
    }

    std::unique_ptr<known_edge[]> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

std::atomic<std::uint64_t> graph_generation{1};

// Mutexes whose holds were left to the library to release on some thread
// (handed over, or held by a thread that went away); guarded by the
// engine's mutex.
std::unordered_set<const void*>& handed_over() {
    static std::unordered_set<const void*>* const set = new std::unordered_set<const void*>;  // never destroyed
    return *set;
}

lock_order_graph& graph() {
    static lock_order_graph* const g = new lock_order_graph;  // never destroyed: mutexes outlive static destruction
    return *g;
}

}  // namespace

// One thread as the engine knows it.
struct thread_state {
    pid_t tid = 0;
    std::weak_ptr<thread_data_base> record QEN_KELVO_GUARDED_BY(engine_mutex);
    // The record's address, for comparisons: a shared pointer made from
    // `record` under the engine's mutex could be the last one, and destroy
    // the record (and its mutexes, which call the engine) there.
    const thread_data_base* record_id QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    bool record_known = false;                // own thread only
    bool freed_at_thread_end = false;         // own thread only: the key holds it
    bool join_registered = false;             // own thread only: `joining` may be set
    hold_set holds;
    // The holds_epoch that `holds` belong to; written by the own thread.
    std::atomic<std::uint64_t> epoch{0};
    // Own thread only: holds that no memory was left to record.
    int untracked_holds = 0;
    // Mutexes destroyed while this thread held them, whose holds the thread
    // drops at its next lock or unlock (`purge_pending` says there are
    // some); until then copies of the holds leave them out.
    std::vector<const void*> purges QEN_KELVO_GUARDED_BY(engine_mutex);
    std::atomic<bool> purge_pending{false};
    // Own thread only: the edges known to be in the graph (see known_edge).
    std::uint64_t known_generation = 0;
    known_edge_table known_edges;
    const thread_data_base* joining QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    // The future's state that the thread waits for, without a deadline
    // (null: none); `future_registered`, own thread only, says it may be set.
    const void* future_wait QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    bool future_registered = false;
    // The future's state whose task the thread runs now (null: none): set
    // while the task's function runs, cleared before its outcome makes the
    // state ready, so that both it and a waiter keep the state alive while
    // they name it.
    const void* producing QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    // While `joining` or `future_wait`: how many of its holds the thread
    // had when the wait began; the later ones are the wait's own (the
    // record's or the state's lock, given back by its condition wait).
    std::size_t holds_before_wait QEN_KELVO_GUARDED_BY(engine_mutex) = 0;
    // A wait of a pool's worker on its own pool: the pool (null: none), its
    // name (alive while the worker waits, since a pool joins its workers
    // before it goes), the task waited for (null: room in the queue) and
    // whether that task is still not over.
    const void* pool_wait QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    const std::string* pool_name QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    const void* pool_task QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    bool pool_task_live QEN_KELVO_GUARDED_BY(engine_mutex) = false;
    std::vector<const void*> once_regions;    // own thread only
    // Own thread only: its name as its first lock-order edge found it, kept
    // for its later edges (reading it costs a system call).
    std::string name;
    bool name_known = false;
    // The wait fields: written by the own thread, read by the report.
    // `wait_serial` counts the waits shown, so that one who reads the same
    // count twice knows the thread has been in the same wait all along (the
    // hang watchdog); `wait_timed` says the wait, or a wait inside it, has
    // a deadline.
    std::atomic<int> wait_kind{wait_scope::running};
    std::atomic<const void*> wait_object{nullptr};
    std::atomic<std::int64_t> wait_until{0};
    // A `mutex` wait for a shared hold, which waits for exclusive holders only.
    std::atomic<bool> wait_shared{false};
    std::atomic<std::uint32_t> wait_serial{0};
    std::atomic<bool> wait_timed{false};
    thread_state* prev QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
    thread_state* next QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
};

namespace {

thread_state* first_state QEN_KELVO_GUARDED_BY(engine_mutex) = nullptr;
pthread_key_t state_key;
bool state_key_made = false;
// The calling thread's state lives in its own thread-local storage, made in
// place on first need, so that a thread start allocates nothing for it; it
// is destroyed when the thread's record is done with (library threads) or
// by the key's destructor at the thread's end (every other thread).
//
// The pointer has the initial-exec model: every lock in checked mode reads
// it, and the model makes that one load from the thread pointer instead of
// a call into the dynamic linker (it takes 8 bytes of the static TLS that
// the C library keeps for objects loaded later, too).
thread_local thread_state* current __attribute__((tls_model("initial-exec"))) = nullptr;
alignas(thread_state) thread_local unsigned char current_storage[sizeof(thread_state)];

void link_locked(thread_state* s) QEN_KELVO_REQUIRES(engine_mutex) {
    s->next = first_state;
    if (first_state != nullptr) first_state->prev = s;
    first_state = s;
}

void unlink_locked(thread_state* s) QEN_KELVO_REQUIRES(engine_mutex) {
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (first_state == s) first_state = s->next;
    s->prev = s->next = nullptr;
}

// The holds of a state that goes away are left to the library to release,
// as a handed-over hold is, so that a later unlock on another thread is no
// stray unlock and no node points to a freed state.
// Another thread's holds as they are now (copied with the engine's mutex
// held): none when they belong to an earlier epoch, and without those of
// destroyed mutexes that the thread has yet to drop.
void view_holds_locked(const thread_state* s, std::vector<hold_view>& out) QEN_KELVO_REQUIRES(engine_mutex) {
    if (s->epoch.load(std::memory_order_relaxed) != holds_epoch.load(std::memory_order_relaxed)) {
        out.clear();
        return;
    }
    s->holds.copy_to(out);
    std::size_t kept = 0;
    for (const hold_view& h : out) {
        if (std::find(s->purges.begin(), s->purges.end(), h.mutex) == s->purges.end()) out[kept++] = h;
    }
    out.resize(kept);
}

void drop_holds_locked(thread_state* s) QEN_KELVO_REQUIRES(engine_mutex) {
    std::vector<hold_view> held;
    try {
        view_holds_locked(s, held);
    } catch (const std::bad_alloc&) {
        held.clear();  // their later releases are then stray unlocks
    }
    for (const hold_view& h : held) {
        try {
            handed_over().insert(h.mutex);
        } catch (const std::bad_alloc&) {
            // Its later release is then a stray unlock.
        }
    }
    s->holds.clear();
    s->purges.clear();
    s->purge_pending.store(false, std::memory_order_relaxed);
}

// Runs on the state's own thread (or, after a fork, on the only thread left).
extern "C" {
static void free_thread_state(void* p);
}
void free_thread_state(void* p) {
    thread_state* const s = static_cast<thread_state*>(p);
    {
        engine_lock lock;
        drop_holds_locked(s);
        unlink_locked(s);
    }
    if (current == s) current = nullptr;
    s->~thread_state();
}

// The calling thread's state; made on first need. `at_thread_end`: the
// key's destructor frees it when the thread ends (not needed where the
// library itself ends the state, as for its own threads).
thread_state* self_state(bool at_thread_end = true) noexcept {
    thread_state* s = current;
    if (s == nullptr) {
        s = new (current_storage) thread_state;
        s->tid = static_cast<pid_t>(gettid());
        {
            engine_lock lock;
            link_locked(s);
        }
        current = s;
    }
    if (at_thread_end && !s->freed_at_thread_end && state_key_made) {
        s->freed_at_thread_end = pthread_setspecific(state_key, s) == 0;
    }
    return s;
}

// The calling thread's own holds, brought up to date: emptied when the
// checks were switched on since its last look, and without the holds of
// mutexes destroyed meanwhile. Two loads when nothing changed.
void sync_holds(thread_state* s) noexcept {
    const std::uint64_t epoch = holds_epoch.load(std::memory_order_acquire);
    if (s->epoch.load(std::memory_order_relaxed) != epoch) {
        s->holds.clear();
        s->untracked_holds = 0;
        s->epoch.store(epoch, std::memory_order_relaxed);
    }
    if (s->purge_pending.load(std::memory_order_acquire)) {
        engine_lock lock;
        for (const void* m : s->purges) {
            if (hold* const h = s->holds.find(m)) s->holds.remove(h);
        }
        s->purges.clear();
        s->purge_pending.store(false, std::memory_order_relaxed);
    }
}

bool aborting() noexcept {
    return checks_mode.load(std::memory_order_relaxed) == static_cast<int>(diagnostics::checks::abort);
}

// Prints a finding; in abort mode, ends the process.
void emit(const std::string& text) noexcept {
    print_finding(text);
    if (aborting()) std::abort();
}

// What the engine knows of the calling thread, for a finding's text.
acquisition this_acquisition(thread_state* s) {
    acquisition a;
    a.tid = s->tid;
    if (!s->name_known) {
        s->name = current_thread_name();
        s->name_known = true;
    }
    a.name = s->name;
    capture_stack(a.stack, 2);
    return a;
}

// Adds the edges from every mutex the thread holds to `m` and returns the
// text of the first new cycle they close, or an empty text.
std::string add_order_edges_locked(thread_state* s, const void* m) QEN_KELVO_REQUIRES(engine_mutex) {
    lock_order_graph& g = graph();
    std::string finding;
    bool have_acquisition = false;
    acquisition mine;
    g.node(m);
    for (std::size_t i = 0; i < s->holds.size(); ++i) {
        const hold& h = s->holds[i];
        const void* const held = h.mutex.load(std::memory_order_relaxed);
        if (held == m || g.has_edge(held, m)) continue;
        if (!have_acquisition) {
            mine = this_acquisition(s);
            have_acquisition = true;
        }
        mine.held_site = h.site;
        if (finding.empty()) {
            // The cycle: h -> m (this acquisition), then m -> ... -> h.
            const std::vector<const void*> path = g.new_cycle(held, m);
            if (!path.empty()) {
                std::vector<cycle_edge> edges;
                edges.push_back(cycle_edge{held, m, &mine});
                for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                    edges.push_back(cycle_edge{path[i], path[i + 1], &g.edge(path[i], path[i + 1])});
                }
                finding = lock_order_text(edges);
            }
        }
        g.add_edge(held, m, mine);
    }
    // Every order of this acquisition is in the graph now.
    const std::uint64_t generation = graph_generation.load(std::memory_order_relaxed);
    try {
        if (!s->known_edges.made() || s->known_generation != generation) {
            s->known_generation = 0;
            s->known_edges.reset();
        }
        s->known_generation = generation;
        for (std::size_t i = 0; i < s->holds.size(); ++i) {
            const void* const held = s->holds[i].mutex.load(std::memory_order_relaxed);
            if (held != m) s->known_edges.learn(held, m);
        }
    } catch (const std::bad_alloc&) {
        // The orders not learnt take the engine's mutex again next time.
    }
    return finding;
}

// Who holds `m` now, as a finding about `self` (or about no thread) says it.
std::string holder_text_locked(const void* m, thread_state* self) QEN_KELVO_REQUIRES(engine_mutex) {
    pid_t owner = 0;
    int shared_holders = 0;
    std::vector<hold_view> held;
    for (thread_state* t = first_state; t != nullptr; t = t->next) {
        view_holds_locked(t, held);
        for (const hold_view& h : held) {
            if (h.mutex != m) continue;
            if (h.shared) {
                ++shared_holders;
            } else if (t != self) {
                owner = t->tid;
            }
        }
    }
    if (owner != 0) return "held by " + thread_text(owner);
    if (shared_holders > 0) return "held shared by " + std::to_string(shared_holders) + " holds";
    if (handed_over().count(m) != 0) return "handed over to the library";
    return "not held";
}

// Switching on starts with no holds known: holds taken while the checks
// were off were never seen, and their releases will not be.
void forget_holds_locked() QEN_KELVO_REQUIRES(engine_mutex) {
    holds_epoch.fetch_add(1, std::memory_order_release);
    for (thread_state* s = first_state; s != nullptr; s = s->next) {
        s->purges.clear();
        s->purge_pending.store(false, std::memory_order_relaxed);
    }
    handed_over().clear();
}

// A fork happens with the engine's mutex held, so that the child's copy
// of the engine is consistent.
void before_fork() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS { engine_mutex.lock(); }
void after_fork_in_parent() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS { engine_mutex.unlock(); }

// After a fork only the forking thread exists: the others' states go, and
// with them their holds and waits.
// The forking thread still holds the engine's mutex (before_fork), and is
// the child's only thread: it drops the others' states and releases it.
void after_fork_in_child() QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    thread_state* s = first_state;
    while (s != nullptr) {
        thread_state* const next = s->next;
        if (s != current) {
            drop_holds_locked(s);
            unlink_locked(s);
            s->~thread_state();
        }
        s = next;
    }
    engine_mutex.unlock();
}

diagnostics::checks checks_from_environment() {
    const char* const value = std::getenv("QEN_KELVO_CHECKS");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "off") == 0) return diagnostics::checks::off;
    if (std::strcmp(value, "report") == 0) return diagnostics::checks::report;
    if (std::strcmp(value, "abort") == 0) return diagnostics::checks::abort;
    print_finding(std::string("QEN_KELVO_CHECKS=") + value +
                  " is none of report, abort, off: the checks stay off\n");
    return diagnostics::checks::off;
}

// Read once, when the library is loaded; before any code of the program
// can lock a library mutex.
struct load_time_setup {
    load_time_setup() {
        state_key_made = pthread_key_create(&state_key, free_thread_state) == 0;
        (void)pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        const diagnostics::checks mode = checks_from_environment();
        if (mode != diagnostics::checks::off) diagnostics::set_checks(mode);
        start_hang_watch_from_environment();
    }
} setup;

}  // namespace

// ---- thread records and waits -----------------------------------------------

void thread_attached(thread_data_base* record) noexcept {
    thread_state* const s = self_state(false);
    s->record_known = true;
    engine_lock lock;
    s->record = record->weak_from_this();
    s->record_id = record;
}

void thread_detached() noexcept {
    thread_state* const s = current;
    if (s == nullptr) return;
    if (s->freed_at_thread_end) (void)pthread_setspecific(state_key, nullptr);
    free_thread_state(s);
}

namespace {

// The calling thread's state, with its record looked up once.
thread_state* waiting_state() noexcept {
    thread_state* const s = self_state();
    if (!s->record_known) {
        thread_data_base* const record = get_current_thread_data();
        if (record != nullptr) thread_attached(record);
    }
    return s;
}

bool show_wait(thread_state* s, int kind, const void* what, std::int64_t until, bool timed = false) noexcept {
    if (s->wait_kind.load(std::memory_order_relaxed) != wait_scope::running) {
        // A deadline inside the shown wait (a timed join's wait) bounds it.
        if (timed) s->wait_timed.store(true, std::memory_order_relaxed);
        return false;
    }
    s->wait_object.store(what, std::memory_order_relaxed);
    s->wait_until.store(until, std::memory_order_relaxed);
    s->wait_timed.store(timed, std::memory_order_relaxed);
    s->wait_serial.store(s->wait_serial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s->wait_kind.store(kind, std::memory_order_release);
    return true;
}

}  // namespace

wait_scope::wait_scope(kind_type kind, const void* what, bool timed) noexcept
    : shown(show_wait(waiting_state(), kind, what, 0, timed)) {}

wait_scope::wait_scope(const timespec& deadline) noexcept
    : shown(show_wait(waiting_state(), sleeping, nullptr,
                      static_cast<std::int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec, true)) {}

wait_scope::~wait_scope() {
    if (shown) runtime::end_shown_wait();
}

// ---- the wait-for graph ----------------------------------------------------------

namespace {

// Waits that the wait-for graph watches right now: joins, waits for a
// future, and blocking locks taken while the thread holds another mutex.
// While there are none, a blocking lock by a thread that holds nothing
// looks at nothing; a thread that holds a mutex and will block looks when
// another such wait is under way (every thread of a cycle of locks holds
// one while it waits, so the second to block of any two finds the cycle:
// each counts itself in before it reads the count).
std::atomic<int> watched_waits{0};

// The holds of `u` that it keeps while it waits: for a joiner or a waiter
// on a future, those it took before its wait began (the wait's own lock,
// given back by its condition wait, is left out); for any other thread, all.
void held_while_waiting_locked(const thread_state* u, std::vector<hold_view>& out) QEN_KELVO_REQUIRES(engine_mutex) {
    view_holds_locked(u, out);
    if ((u->joining != nullptr || u->future_wait != nullptr) && out.size() > u->holds_before_wait) {
        out.resize(u->holds_before_wait);
    }
}

// Whether a hold blocks a lock of its mutex: an exclusive lock waits for
// every hold, a shared one for exclusive holds only.
bool blocks(const hold_view& h, const void* m, bool shared) noexcept { return h.mutex == m && !(shared && h.shared); }

// The threads, other than `self`, whose holds block a lock of `m`.
void holders_locked(const thread_state* self, const void* m, bool shared, std::vector<thread_state*>& out)
    QEN_KELVO_REQUIRES(engine_mutex) {
    std::vector<hold_view> held;
    for (thread_state* u = first_state; u != nullptr; u = u->next) {
        if (u == self) continue;
        held_while_waiting_locked(u, held);
        if (std::any_of(held.begin(), held.end(), [&](const hold_view& h) { return blocks(h, m, shared); })) {
            out.push_back(u);
        }
    }
}

// What thread `t` waits for, as the wait-for graph follows it: the thread
// it joins, the thread that runs the task of the future it waits for, or
// every other thread whose hold blocks the lock it waits for.
void waited_for_locked(thread_state* t, std::vector<thread_state*>& out) QEN_KELVO_REQUIRES(engine_mutex) {
    out.clear();
    if (t->joining != nullptr) {
        for (thread_state* u = first_state; u != nullptr; u = u->next) {
            if (u->record_id == t->joining) out.push_back(u);
        }
        return;
    }
    if (t->future_wait != nullptr) {
        for (thread_state* u = first_state; u != nullptr; u = u->next) {
            if (u->producing == t->future_wait) out.push_back(u);
        }
        return;
    }
    if (t->wait_kind.load(std::memory_order_relaxed) != wait_scope::mutex) return;
    holders_locked(t, t->wait_object.load(std::memory_order_relaxed), t->wait_shared.load(std::memory_order_relaxed),
                   out);
}

// A path of waits from `at` back to `self` (the threads from `at` on, `self`
// not included), found depth-first; false when there is none.
bool wait_path_locked(thread_state* self, thread_state* at, std::vector<thread_state*>& path,
                      std::vector<thread_state*>& seen) QEN_KELVO_REQUIRES(engine_mutex) {
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) return false;
    seen.push_back(at);
    path.push_back(at);
    std::vector<thread_state*> next;
    waited_for_locked(at, next);
    for (thread_state* n : next) {
        if (n == self) return true;
        if (wait_path_locked(self, n, path, seen)) return true;
    }
    path.pop_back();
    return false;
}

// One thread of a cycle, as the finding shows it.
wait_cycle_member member_locked(thread_state* t) QEN_KELVO_REQUIRES(engine_mutex) {
    wait_cycle_member w;
    w.tid = t->tid;
    if (t->joining != nullptr) {
        w.joins = true;
        for (thread_state* u = first_state; u != nullptr; u = u->next) {
            if (u->record_id == t->joining) w.joined_tid = u->tid;
        }
    } else if (t->future_wait != nullptr) {
        w.future = t->future_wait;
    } else {
        w.mutex = t->wait_object.load(std::memory_order_relaxed);
    }
    std::vector<hold_view> held;
    held_while_waiting_locked(t, held);
    for (const hold_view& h : held) w.holds.push_back(thread_snapshot::held{h.mutex, h.shared});
    return w;
}

// The text of the cycle `self`, then `path`, when `path` leads back to
// `self`; `self` is taking `taking`, or (null) joins as its state says.
std::string wait_cycle_locked(thread_state* self, const std::vector<thread_state*>& path, const void* taking)
    QEN_KELVO_REQUIRES(engine_mutex) {
    std::vector<wait_cycle_member> members{member_locked(self)};
    if (taking != nullptr) {
        members.front().joins = false;
        members.front().future = nullptr;
        members.front().mutex = taking;
    }
    bool only_joins = members.front().joins;
    for (thread_state* t : path) {
        members.push_back(member_locked(t));
        only_joins = only_joins && members.back().joins;
    }
    if (only_joins) {
        std::vector<pid_t> tids;
        for (const wait_cycle_member& w : members) tids.push_back(w.tid);
        return join_cycle_text(tids);
    }
    return wait_cycle_text(members);
}

}  // namespace

// ---- joins --------------------------------------------------------------------

void join_beginning(const thread_data_base* target) {
    if (!lock_checks_on()) return;
    thread_state* const s = waiting_state();
    sync_holds(s);
    std::string finding;
    s->join_registered = true;
    watched_waits.fetch_add(1);
    try {
        engine_lock lock;
        s->joining = target;
        s->holds_before_wait = s->holds.size();
        // Follow the waits from the target (its joins and the holders of
        // the mutexes it waits for): a path back to this thread is a cycle.
        std::vector<thread_state*> targets;
        waited_for_locked(s, targets);
        std::vector<thread_state*> path;
        std::vector<thread_state*> seen{s};
        for (thread_state* t : targets) {
            if (t == s || wait_path_locked(s, t, path, seen)) {
                finding = wait_cycle_locked(s, path, nullptr);
                break;
            }
        }
        if (!finding.empty()) s->joining = nullptr;
    } catch (const std::bad_alloc&) {
        // The join goes unchecked.
    }
    if (finding.empty()) return;
    s->join_registered = false;
    watched_waits.fetch_sub(1);
    emit(finding);
    throw_exception(thread_resource_error(EDEADLK, "qen_kelvo::thread::join would close a cycle of joins"));
}

void join_ended() noexcept {
    thread_state* const s = current;
    if (s == nullptr || !s->join_registered) return;
    s->join_registered = false;
    watched_waits.fetch_sub(1);
    engine_lock lock;
    s->joining = nullptr;
}

// ---- futures whose task runs on a known thread ------------------------------------
//
// A future's producer is known while a thread runs the state's task: a
// packaged task's function, an async task's, a pool task's (on its worker)
// or a spawned future's. A wait without a deadline on that state waits for
// that thread; the wait-for graph follows it as it follows a join. A state
// made ready by whoever holds its promise has no known producer, and a wait
// on it is an edge to nothing.

namespace {

const void* producing_begun(const void* state) noexcept {
    thread_state* const s = waiting_state();
    engine_lock lock;
    const void* const previous = s->producing;
    s->producing = state;
    return previous;
}

void producing_ended(const void* previous) noexcept {
    thread_state* const s = current;
    if (s == nullptr) return;
    engine_lock lock;
    s->producing = previous;
}

// Registers the calling thread's wait on `state`, whose lock `own_lock` it
// holds now, and returns the text of the cycle of waits that it closes, or
// an empty text (the wait is then registered).
std::string future_wait_registered_locked(thread_state* s, const void* state, const void* own_lock)
    QEN_KELVO_REQUIRES(engine_mutex) {
    s->future_wait = state;
    s->holds_before_wait = s->holds.size();
    for (std::size_t i = 0; i < s->holds.size(); ++i) {
        if (s->holds[i].mutex.load(std::memory_order_relaxed) == own_lock) {
            s->holds_before_wait = i;
            break;
        }
    }
    std::vector<thread_state*> producers;
    waited_for_locked(s, producers);
    std::vector<thread_state*> path;
    std::vector<thread_state*> seen{s};
    for (thread_state* t : producers) {
        // A task that waits for its own future waits for itself.
        if (t == s || wait_path_locked(s, t, path, seen)) return wait_cycle_locked(s, path, nullptr);
    }
    return {};
}

}  // namespace

void future_wait_end() noexcept {
    thread_state* const s = current;
    if (s == nullptr || !s->future_registered) return;
    s->future_registered = false;
    watched_waits.fetch_sub(1);
    engine_lock lock;
    s->future_wait = nullptr;
}

// ---- pools whose workers wait on their own pool ---------------------------------

std::string pool_wait_beginning(const pool_view& pool, const void* task) {
    thread_state* const s = waiting_state();
    std::vector<pool_waiter> waiters;
    engine_lock lock;
    // Every other worker must wait on this pool already: on a task that is
    // not over, or for room while the queue is full. A worker the engine
    // has not met waits on nothing.
    bool every_worker = true;
    for (const std::shared_ptr<thread_data_base>& worker : pool.workers) {
        if (worker.get() == s->record_id) continue;
        thread_state* t = first_state;
        while (t != nullptr && t->record_id != worker.get()) t = t->next;
        if (t == nullptr || t->pool_wait != pool.id ||
            !(t->pool_task != nullptr ? t->pool_task_live : pool.queue_full)) {
            every_worker = false;
            break;
        }
        waiters.push_back(pool_waiter{t->tid, t->pool_task});
    }
    if (!every_worker) {
        s->pool_wait = pool.id;
        s->pool_name = &pool.name;
        s->pool_task = task;
        s->pool_task_live = true;
        return {};
    }
    waiters.push_back(pool_waiter{s->tid, task});
    return pool_self_wait_text(pool.name, waiters);
}

void pool_wait_ended() noexcept {
    thread_state* const s = current;
    if (s == nullptr) return;
    engine_lock lock;
    s->pool_wait = nullptr;
    s->pool_name = nullptr;
    s->pool_task = nullptr;
    s->pool_task_live = false;
}

void pool_task_over(const void* pool, const void* task) noexcept {
    engine_lock lock;
    for (thread_state* t = first_state; t != nullptr; t = t->next) {
        if (t->pool_wait == pool && t->pool_task == task) t->pool_task_live = false;
    }
}

void report_finding(const std::string& text) noexcept { emit(text); }

void condition_destroyed_with_waiters(const void* cond, unsigned waiters) noexcept {
    if (!lock_checks_on()) return;
    std::string finding;
    try {
        std::vector<pid_t> shown;
        {
            engine_lock lock;
            for (thread_state* t = first_state; t != nullptr; t = t->next) {
                if (t->wait_kind.load(std::memory_order_relaxed) == wait_scope::condition &&
                    t->wait_object.load(std::memory_order_relaxed) == cond) {
                    shown.push_back(t->tid);
                }
            }
        }
        finding = condition_destroyed_text(cond, waiters, shown);
    } catch (const std::bad_alloc&) {
        return;  // the message that follows still says it
    }
    emit(finding);
}

// ---- conditions, hand-overs and once regions -----------------------------------

void condition_wait_check(const void* cond, const void* m) {
    if (!lock_checks_on()) return;
    thread_state* const s = self_state();
    std::string finding;
    sync_holds(s);
    const hold* const h = s->holds.find(m);
    if (h != nullptr && !h->shared.load(std::memory_order_relaxed)) return;
    {
        engine_lock lock;
        finding = condition_text(s->tid, cond, m, holder_text_locked(m, s));
    }
    emit(finding);
    throw_exception(lock_error(EPERM, "qen_kelvo::condition_variable::wait without holding its mutex"));
}

void lock_handed_over(const void* m) noexcept {
    if (!lock_checks_on()) return;
    thread_state* const s = self_state();
    sync_holds(s);
    hold* const h = s->holds.find(m);
    if (h == nullptr) return;
    s->holds.remove(h);
    engine_lock lock;
    try {
        handed_over().insert(m);
    } catch (const std::bad_alloc&) {
        // Its later release is then a stray unlock.
    }
}

void once_entering(const void* flag) {
    if (!lock_checks_on()) return;
    thread_state* const s = self_state();
    if (std::find(s->once_regions.begin(), s->once_regions.end(), flag) == s->once_regions.end()) return;
    emit(once_text(s->tid, flag));
    throw_exception(lock_error(EDEADLK, "qen_kelvo::call_once entered again by its own initialiser"));
}

void once_claimed(const void* flag) noexcept {
    if (!lock_checks_on()) return;
    thread_state* const s = self_state();
    try {
        s->once_regions.push_back(flag);
    } catch (const std::bad_alloc&) {
        // The region goes unchecked.
    }
}

void once_finished(const void* flag) noexcept {
    thread_state* const s = current;
    if (s == nullptr) return;
    const auto it = std::find(s->once_regions.begin(), s->once_regions.end(), flag);
    if (it != s->once_regions.end()) s->once_regions.erase(it);
}

// ---- the report's view ---------------------------------------------------------

std::vector<thread_snapshot> snapshot_threads() {
    std::vector<thread_snapshot> all;
    const bool checking = lock_checks_on();
    engine_lock lock;
    for (thread_state* s = first_state; s != nullptr; s = s->next) {
        thread_snapshot t;
        t.tid = s->tid;
        t.record = s->record.lock();
        t.wait_kind = s->wait_kind.load(std::memory_order_acquire);
        t.wait_serial = s->wait_serial.load(std::memory_order_relaxed);
        t.wait_timed = s->wait_timed.load(std::memory_order_relaxed);
        // A thread without a record shows while it waits in the library
        // (and, in checked mode, always).
        if (!t.record && !checking && t.wait_kind == wait_scope::running) continue;
        t.wait_object = s->wait_object.load(std::memory_order_relaxed);
        t.wait_until = s->wait_until.load(std::memory_order_relaxed);
        if (t.wait_kind == wait_scope::joining) {
            for (thread_state* u = first_state; u != nullptr; u = u->next) {
                if (u->record_id == t.wait_object) t.joining_tid = u->tid;
            }
            if (t.joining_tid != 0) t.waits_for.push_back(t.joining_tid);
        } else if (checking && t.wait_kind == wait_scope::mutex) {
            std::vector<thread_state*> holders;
            waited_for_locked(s, holders);
            for (const thread_state* u : holders) t.waits_for.push_back(u->tid);
        }
        if (checking) {
            std::vector<hold_view> held;
            view_holds_locked(s, held);
            for (const hold_view& h : held) t.holds.push_back(thread_snapshot::held{h.mutex, h.shared});
        }
        if (s->pool_wait != nullptr) {
            t.pool_waiting = true;
            t.pool_room = s->pool_task == nullptr;
            t.pool_name = *s->pool_name;
        }
        all.push_back(std::move(t));
    }
    return all;
}

}  // namespace diag

// ---- the checked locks and unlocks of the pthread mutex kinds and read-write locks

}  // namespace detail

namespace runtime {
// lock_check_acquired for a blocking lock, with `site`, the return address
// of the lock call, kept as where the hold was taken.
void lock_checks_held_at(const void* m, detail::lock_kind kind, void* site) noexcept;
// lock_check_acquire, returning the calling thread's state, or null for a
// recursive lock that the thread holds already (which will not block).
detail::diag::thread_state* lock_check_begin(const void* m, detail::lock_kind kind);
// Checked mode, a blocking lock of `m` by `s` that will block: throws
// lock_error EDEADLK (after the report) when the wait closes a cycle of
// waits. True when the wait was counted in the watched waits, which the
// caller then leaves once the native lock has returned.
bool lock_check_will_block(detail::diag::thread_state* s, const void* m, bool shared);
// The blocking lock of `m` by `s` failed: the wait that it showed is over.
void lock_check_failed(detail::diag::thread_state* s, const void* m) noexcept;
}  // namespace runtime

namespace detail {

// Whether the native lock looks taken now: the C library's own word for
// it, read without a call (so that the checks make no native call that the
// program does not make). Only a hint for whether a lock will block: who
// holds the mutex is what the holds say.
inline bool natively_taken(pthread_mutex_t* m) noexcept {
#if defined(__GLIBC__)
    return __atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) != 0;
#else
    (void)m;
    return true;
#endif
}
inline bool natively_taken(pthread_rwlock_t* m) noexcept {
#if defined(__GLIBC__)
    return __atomic_load_n(&m->__data.__readers, __ATOMIC_RELAXED) != 0 ||
           __atomic_load_n(&m->__data.__cur_writer, __ATOMIC_RELAXED) != 0;
#else
    (void)m;
    return true;
#endif
}

namespace {

// A blocking lock through `Native` (a pthread mutex or read-write lock),
// watched as a hold of `Kind`.
template <class Handle, int (*Native)(Handle*), lock_kind Kind>
int checked_lock(Handle* m) {
    diag::thread_state* const s = runtime::lock_check_begin(m, Kind);
    // Only a lock that will block can close a cycle of waits: one whose
    // mutex is free now looks at nothing more.
    const bool counted = s != nullptr && natively_taken(m) && runtime::lock_check_will_block(s, m, Kind == lock_shared);
    const int r = Native(m);
    if (counted) diag::watched_waits.fetch_sub(1);
    // A lock that failed waits no more.
    if (r != 0 && s != nullptr) runtime::lock_check_failed(s, m);
    // The caller of this checked form is the program's own call of lock().
    if (r == 0) runtime::lock_checks_held_at(m, Kind, __builtin_return_address(0));
    return r;
}

// A native unlock that fails leaves the mutex held: the hold is given back.
template <class Handle, int (*Native)(Handle*), lock_kind Kind>
int checked_unlock(Handle* m) {
    const bool tracked = runtime::lock_check_release(m, Kind);
    const int r = Native(m);
    if (r != 0 && tracked) runtime::lock_check_acquired(m, Kind, false);
    return r;
}

// Points one pair of calls at the checked forms or back at the native ones.
template <class Handle, int (*Lock)(Handle*), int (*Unlock)(Handle*), lock_kind Kind, class Calls>
void switch_calls(Calls& calls, bool on) noexcept {
    __atomic_store_n(&calls.lock, on ? &checked_lock<Handle, Lock, Kind> : Lock, __ATOMIC_RELAXED);
    __atomic_store_n(&calls.unlock, on ? &checked_unlock<Handle, Unlock, Kind> : Unlock, __ATOMIC_RELAXED);
}

}  // namespace

}  // namespace detail

namespace runtime {

namespace diag = detail::diag;
using detail::lock_recursive;
using detail::lock_shared;

// The native calls while the checks are off, in place before any code runs
// (constant initialisation), so that a mutex locked by a static
// constructor of any unit goes to the native call.
[[gnu::used]] lock_switch_table lock_switch = {
    {{&pthread_mutex_lock, &pthread_mutex_unlock}, {&pthread_mutex_lock, &pthread_mutex_unlock}},
    {{&pthread_rwlock_wrlock, &pthread_rwlock_unlock}, {&pthread_rwlock_rdlock, &pthread_rwlock_unlock}},
    false,
};

// ---- waits shown from headers ---------------------------------------------------

bool show_condition_wait(const void* cond) noexcept {
    return diag::show_wait(diag::waiting_state(), diag::wait_scope::condition, cond, 0);
}

// Called only after a wait was shown, so the calling thread has its state.
void end_shown_wait() noexcept { diag::current->wait_kind.store(diag::wait_scope::running, std::memory_order_relaxed); }

// ---- futures ---------------------------------------------------------------------

const void* future_producing(const void* state) noexcept { return diag::producing_begun(state); }

void future_produced(const void* previous) noexcept { diag::producing_ended(previous); }

bool future_wait_beginning(const void* state, const void* own_lock, bool refusable) {
    diag::thread_state* const s = diag::waiting_state();
    diag::sync_holds(s);
    s->future_registered = true;
    diag::watched_waits.fetch_add(1);
    std::string finding;
    try {
        diag::engine_lock lock;
        finding = diag::future_wait_registered_locked(s, state, own_lock);
        if (!finding.empty() && refusable) s->future_wait = nullptr;
    } catch (const std::bad_alloc&) {
        // The wait goes unchecked, and stays registered.
    }
    if (finding.empty()) return true;
    diag::emit(finding);
    // A wait that cannot be refused (a destructor's) stays in the graph.
    if (!refusable) return true;
    s->future_registered = false;
    diag::watched_waits.fetch_sub(1);
    throw_exception(thread_resource_error(EDEADLK, "qen_kelvo::future::wait would close a cycle of waits"));
}

void future_wait_ended() noexcept { diag::future_wait_end(); }

// ---- the hooks of the mutex kinds ----------------------------------------------

using diag::engine_lock;
using diag::thread_state;

void lock_check_acquire(const void* m, lock_kind kind) { (void)lock_check_begin(m, kind); }

thread_state* lock_check_begin(const void* m, lock_kind kind) {
    thread_state* const s = diag::self_state();
    diag::sync_holds(s);
    s->wait_shared.store((kind & lock_shared) != 0, std::memory_order_relaxed);
    // Nothing held: no order to add and no relock to refuse.
    if (s->holds.size() == 0) {
        diag::show_wait(s, diag::wait_scope::mutex, m, 0);
        return s;
    }
    std::string finding;
    bool self_deadlock = false;
    bool held_shared = false;
    // Whether every order of this acquisition is in the graph already: then
    // the graph has nothing to learn and the engine's mutex is not taken.
    bool known = s->known_edges.made() &&
                 s->known_generation == diag::graph_generation.load(std::memory_order_acquire);
    const diag::hold* const h = s->holds.find(m);
    if (h != nullptr) {
        if ((kind & lock_recursive) != 0) return nullptr;
        held_shared = h->shared.load(std::memory_order_relaxed);
        self_deadlock = true;
    }
    for (std::size_t i = 0; known && !self_deadlock && i < s->holds.size(); ++i) {
        const void* const held = s->holds[i].mutex.load(std::memory_order_relaxed);
        known = s->known_edges.knows(held, m);
    }
    if (self_deadlock) {
        finding = diag::self_deadlock_text(s->tid, m, (kind & lock_shared) != 0, held_shared);
    } else if (!known) {
        engine_lock lock;
        try {
            finding = diag::add_order_edges_locked(s, m);
        } catch (const std::bad_alloc&) {
            // The graph misses these edges; the lock goes on.
        }
    }
    if (!finding.empty()) diag::emit(finding);
    if (self_deadlock) {
        throw_exception(lock_error(EDEADLK, "qen_kelvo::lock checks: lock of a mutex that the calling thread holds"));
    }
    diag::show_wait(s, diag::wait_scope::mutex, m, 0);
    return s;
}

bool lock_check_will_block(thread_state* s, const void* m, bool shared) {
    // A thread that holds nothing closes a cycle only through a join or a
    // future's wait; one that holds a mutex counts itself in first.
    bool counted = false;
    if (s->holds.size() != 0) {
        counted = true;
        if (diag::watched_waits.fetch_add(1) == 0) return true;
    } else if (diag::watched_waits.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    std::string finding;
    try {
        engine_lock lock;
        // The holders of `m`, and from each the waits on: a path back to
        // this thread is a deadlock that no wake-up can end.
        std::vector<thread_state*> holders;
        diag::holders_locked(s, m, shared, holders);
        std::vector<thread_state*> path;
        std::vector<thread_state*> seen{s};
        for (thread_state* t : holders) {
            if (diag::wait_path_locked(s, t, path, seen)) {
                finding = diag::wait_cycle_locked(s, path, m);
                break;
            }
        }
        // The wait that lock_check_begin showed is not made: taken back
        // before another thread looks, so that one cycle is one finding.
        if (!finding.empty() && s->wait_kind.load(std::memory_order_relaxed) == diag::wait_scope::mutex &&
            s->wait_object.load(std::memory_order_relaxed) == m) {
            s->wait_kind.store(diag::wait_scope::running, std::memory_order_relaxed);
        }
    } catch (const std::bad_alloc&) {
        // The lock goes unchecked.
    }
    if (finding.empty()) return counted;
    if (counted) diag::watched_waits.fetch_sub(1);
    diag::emit(finding);
    throw_exception(lock_error(EDEADLK, "qen_kelvo::lock checks: a lock that closes a cycle of waits"));
}

void lock_check_failed(thread_state* s, const void* m) noexcept {
    if (s->wait_kind.load(std::memory_order_relaxed) == diag::wait_scope::mutex &&
        s->wait_object.load(std::memory_order_relaxed) == m) {
        s->wait_kind.store(diag::wait_scope::running, std::memory_order_relaxed);
    }
}

namespace {

// lock_check_acquired, with the return address of the lock call.
void acquired_at(const void* m, lock_kind kind, bool blocking, void* site) noexcept {
    thread_state* const s = diag::self_state();
    diag::sync_holds(s);
    if (blocking && s->wait_kind.load(std::memory_order_relaxed) == diag::wait_scope::mutex &&
        s->wait_object.load(std::memory_order_relaxed) == m) {
        s->wait_kind.store(diag::wait_scope::running, std::memory_order_relaxed);
    }
    const bool shared = (kind & lock_shared) != 0;
    diag::hold* const h = s->holds.find(m);
    if (h != nullptr && (kind & lock_recursive) != 0) {
        ++h->depth;
        return;
    }
    try {
        s->holds.reserve_one();
        s->holds.add(m, shared, site);
    } catch (const std::bad_alloc&) {
        // The hold goes unrecorded; one release of an unknown hold by this
        // thread is then let through unchecked.
        ++s->untracked_holds;
    }
}

}  // namespace

void lock_check_acquired(const void* m, lock_kind kind, bool blocking) noexcept {
    acquired_at(m, kind, blocking, __builtin_return_address(0));
}

void lock_checks_held_at(const void* m, lock_kind kind, void* site) noexcept { acquired_at(m, kind, true, site); }

bool lock_check_release(const void* m, lock_kind kind) {
    thread_state* const s = diag::self_state();
    const bool shared = (kind & lock_shared) != 0;
    diag::sync_holds(s);
    for (std::size_t i = 0; i < s->holds.size(); ++i) {
        diag::hold& h = s->holds[i];
        if (h.mutex.load(std::memory_order_relaxed) != m || h.shared.load(std::memory_order_relaxed) != shared) {
            continue;
        }
        if (--h.depth > 0) return true;
        s->holds.remove(&h);
        return true;
    }
    std::string finding;
    {
        engine_lock lock;
        if (diag::handed_over().erase(m) != 0) return false;
        // A recursive mutex refuses a foreign unlock by itself.
        if ((kind & lock_recursive) != 0) return false;
        if (s->untracked_holds > 0) {
            --s->untracked_holds;
            return false;
        }
        finding = diag::stray_unlock_text(s->tid, m, shared, diag::holder_text_locked(m, s));
    }
    diag::emit(finding);
    throw_exception(
        lock_error(EPERM, "qen_kelvo::lock checks: unlock of a mutex that the calling thread does not hold"));
}

void lock_check_destroyed(const void* m) noexcept {
    std::string finding;
    thread_state* const self = diag::current;
    if (self != nullptr) diag::sync_holds(self);
    try {
        engine_lock lock;
        // The threads that hold `m`: the caller drops its own holds now,
        // every other holder at its next lock or unlock.
        bool held = diag::handed_over().count(m) != 0;
        std::vector<thread_state*> holders;
        std::vector<diag::hold_view> views;
        for (thread_state* s = diag::first_state; s != nullptr; s = s->next) {
            diag::view_holds_locked(s, views);
            if (std::any_of(views.begin(), views.end(), [m](const diag::hold_view& h) { return h.mutex == m; })) {
                held = true;
                holders.push_back(s);
            }
        }
        if (held) {
            // The threads shown blocked in a lock of `m`.
            std::size_t waiters = 0;
            for (thread_state* s = diag::first_state; s != nullptr; s = s->next) {
                if (s != self && s->wait_kind.load(std::memory_order_relaxed) == diag::wait_scope::mutex &&
                    s->wait_object.load(std::memory_order_relaxed) == m) {
                    ++waiters;
                }
            }
            finding = diag::destroyed_text(m, diag::holder_text_locked(m, nullptr), waiters);
            for (thread_state* s : holders) {
                if (s == self) {
                    while (diag::hold* const h = s->holds.find(m)) s->holds.remove(h);
                } else {
                    s->purges.push_back(m);
                    s->purge_pending.store(true, std::memory_order_release);
                }
            }
            diag::handed_over().erase(m);
        }
        diag::lock_order_graph& g = diag::graph();
        if (g.find(m) != nullptr) {
            g.erase(m);
            // Edges are gone: what threads know of the graph is void.
            diag::graph_generation.fetch_add(1, std::memory_order_release);
        }
    } catch (const std::bad_alloc&) {
        // No memory to look: the finding is not made.
    }
    diag::forget_mutex_name(m);
    if (!finding.empty()) diag::emit(finding);
}

void name_mutex(const void* m, const char* text) noexcept {
    try {
        diag::set_mutex_name(m, text);
    } catch (const std::bad_alloc&) {
        // The mutex stays unnamed.
    }
}

}  // namespace runtime

namespace diagnostics {

void set_checks(checks mode) noexcept {
    using detail::diag::engine_lock;
    if (mode != checks::off) detail::diag::prepare_stack_capture();
    engine_lock lock;
    runtime::lock_switch_table& table = runtime::lock_switch;
    const bool was_on = __atomic_load_n(&table.checks_active, __ATOMIC_RELAXED);
    const bool on = mode != checks::off;
    if (on && !was_on) detail::diag::forget_holds_locked();
    detail::diag::checks_mode.store(static_cast<int>(mode), std::memory_order_relaxed);
    __atomic_store_n(&table.checks_active, on, __ATOMIC_RELAXED);
    using detail::switch_calls;
    switch_calls<pthread_mutex_t, &pthread_mutex_lock, &pthread_mutex_unlock, detail::lock_plain>(
        table.mutex[detail::lock_plain], on);
    switch_calls<pthread_mutex_t, &pthread_mutex_lock, &pthread_mutex_unlock, detail::lock_recursive>(
        table.mutex[detail::lock_recursive], on);
    switch_calls<pthread_rwlock_t, &pthread_rwlock_wrlock, &pthread_rwlock_unlock, detail::lock_plain>(
        table.rwlock[0], on);
    switch_calls<pthread_rwlock_t, &pthread_rwlock_rdlock, &pthread_rwlock_unlock, detail::lock_shared>(
        table.rwlock[1], on);
}

checks current_checks() noexcept {
    return static_cast<checks>(detail::diag::checks_mode.load(std::memory_order_relaxed));
}

}  // namespace diagnostics
}  // namespace qen_kelvo
