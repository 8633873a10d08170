// qen_kelvo/internal/thread_data.hpp
//
// The per-thread record and the machinery that the public declarations call.
//
// `thread_data_base` is the one record the library keeps for each native
// thread it knows of. It is shared, by reference counting, between the
// thread handles, the native thread itself (its entry routine) and handle
// operations that hold a reference for one call. It is destroyed on
// whichever thread releases the last reference; its destructor first fires
// the exit notifications (unlock the handed-over mutex, then notify the
// condition) and then makes the registered future states ready, each in
// order of registration, and only then destroys its primitives.
//
// Locking: each field that more than one thread touches says beside its
// declaration which lock guards it, in Clang's thread-safety attributes
// where the analysis can check it (qen_kelvo/thread_safety.hpp). In short,
// `state_mutex` guards `finished`, the join flags, `interrupt_pending` (an
// atomic that interruption_point() may first look at without the lock) and
// the wait pointers (a condition wait's and a park's), and `native_thread` is read under it.
// `interrupt_allowed`, the exit callbacks, the storage map and both exit
// lists are touched only by the record's own thread (and by the thread that
// destroys the record), without a lock. Lock order: a caller's unique_lock
// mutex, then the waiting thread's own `state_mutex`, then a condition's
// inner mutex. A join, whose wait needs the joined record's `state_mutex`
// and its own, takes the two in the order of their addresses, then the
// inner mutex of `finish_condition`.
//
// A record for a thread that the library did not start
// (`externally_launched_thread`) owns itself through `keep_alive` until its
// thread exits; its exit notifications and ready states fire then, as for
// any other record.
#ifndef QEN_KELVO_INTERNAL_THREAD_DATA_HPP
#define QEN_KELVO_INTERNAL_THREAD_DATA_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/config.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

#include <qen_kelvo/detail/atomic.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <pthread.h>
#include <utility>
#include <vector>

namespace qen_kelvo {

class condition_variable;
class thread;

namespace detail {

// Something to do once a state is ready (a continuation of a future): run
// exactly once, by the thread that made the state ready, after it released
// the state's ready_mutex, so that it may take any lock (that state's too).
// It owns whatever it needs; the state forgets it once it ran.
class ready_callback {
public:
    virtual void on_ready() noexcept = 0;

    ready_callback* next = nullptr;  // guarded by the state's ready_mutex while registered

protected:
    ready_callback() = default;
    ~ready_callback() = default;
    ready_callback(const ready_callback&) = delete;
    ready_callback& operator=(const ready_callback&) = delete;
};

// The part of a future's shared state that a record touches when it makes
// the state ready at thread exit: under `ready_mutex`, it sets `ready`,
// notifies `ready_waiters` and then every element of `extra_waiters` in
// list order; then, without the lock, it runs the ready callbacks
// (internal/make_ready_locked.hpp). No operation of the state is called.
struct shared_state_base {
    shared_state_base() : ready(false) {}
    virtual ~shared_state_base() {}

    shared_state_base(const shared_state_base&) = delete;
    shared_state_base& operator=(const shared_state_base&) = delete;

    mutex ready_mutex;
    bool ready QEN_KELVO_GUARDED_BY(ready_mutex);
    condition_variable ready_waiters;  // waited on with ready_mutex
    std::list<condition_variable*> extra_waiters QEN_KELVO_GUARDED_BY(ready_mutex);
    // The callbacks registered while the state was not ready, newest first.
    ready_callback* ready_callbacks QEN_KELVO_GUARDED_BY(ready_mutex) = nullptr;

    // Registers `cb` to run when the state becomes ready and returns true;
    // returns false, registering nothing, when the state is ready already
    // (the caller then runs it itself).
    bool add_ready_callback(ready_callback& cb) {
        lock_guard<mutex> guard(ready_mutex);
        if (ready) return false;
        cb.next = ready_callbacks;
        ready_callbacks = &cb;
        return true;
    }
};

// A storage cleanup function; called with the stored value.
class QEN_KELVO_API tss_cleanup_function {
public:
    virtual ~tss_cleanup_function() {}
    virtual void operator()(void* data) = 0;
};

// One entry of a thread's storage map.
struct tss_data_node {
    std::shared_ptr<tss_cleanup_function> cleanup;
    void* value;

    tss_data_node(std::shared_ptr<tss_cleanup_function> c, void* v)
        : cleanup(std::move(c)), value(v) {}
};

// An exit callback; called once on the ending thread, then deleted.
class QEN_KELVO_API thread_exit_function_base {
public:
    virtual ~thread_exit_function_base() {}
    virtual void operator()() = 0;
};

// One node of a record's list of exit callbacks, newest first.
struct exit_callback_node {
    thread_exit_function_base* func;
    exit_callback_node* next;

    exit_callback_node(thread_exit_function_base* f, exit_callback_node* n) : func(f), next(n) {}
};

class QEN_KELVO_API thread_data_base : public std::enable_shared_from_this<thread_data_base> {
public:
    // Builds the fields in declaration order. Throws thread_resource_error
    // when a mutex or condition cannot be made; nothing survives then.
    thread_data_base();

    // Fires the exit notifications and ready states, then destroys the
    // members. A lock_error while firing stops the firing at that entry and
    // is swallowed: no exception leaves the destructor.
    virtual ~thread_data_base();

    // The thread body, called once by the entry routine.
    virtual void run() = 0;

    // Records (cond, m) to be fired when the record is destroyed.
    virtual void notify_all_qen_kelvoat_thread_exit(condition_variable* cond, mutex* m);

    thread_data_base(const thread_data_base&) = delete;
    thread_data_base& operator=(const thread_data_base&) = delete;

    // The fields below change only through the record's transitions (the
    // library's record_transitions unit) and the operations named beside
    // them. "Own thread" means the thread whose record this is; the thread
    // that destroys the record may touch every field, since no other thread
    // can reach it by then.

    // No lock: set by the start before pthread_create (which orders it
    // before everything the new thread does) and emptied by the new thread
    // as its first step; in a record of a thread the library did not start,
    // touched by its own thread only.
    std::shared_ptr<thread_data_base> keep_alive;
    // Read under state_mutex (native_handle, detach). Its one write, by
    // pthread_create in the start, comes before any thread but the new one,
    // which never reads it, can reach the record; it never changes after.
    // So it carries no attribute: that write is made without the lock, and
    // a read without it would be as sound.
    pthread_t native_thread;
    mutex state_mutex;
    condition_variable finish_condition;  // waited on with state_mutex
    mutex pause_mutex;
    condition_variable pause_condition;  // waited on with pause_mutex, by the own thread
    bool finished QEN_KELVO_GUARDED_BY(state_mutex);
    // Guarded by state_mutex; written without it only by the start with
    // detached attributes, before any other thread can look at the join
    // flags (mark_detached_at_start, which the analysis leaves out).
    bool join_claimed QEN_KELVO_GUARDED_BY(state_mutex);
    bool join_completed QEN_KELVO_GUARDED_BY(state_mutex);  // as join_claimed
    exit_callback_node* exit_callbacks;             // own thread only, no lock
    std::map<const void*, tss_data_node> tss_entries;  // own thread only, no lock
    pthread_mutex_t* wait_mutex QEN_KELVO_GUARDED_BY(state_mutex);
    pthread_cond_t* wait_cond QEN_KELVO_GUARDED_BY(state_mutex);
    // The word of a park (the waiting layer's light wait) while the own
    // thread is parked with interruption enabled, else null; interrupt()
    // advances and wakes it.
    detail::atomic<std::uint32_t>* park_word QEN_KELVO_GUARDED_BY(state_mutex) = nullptr;
    std::vector<std::pair<condition_variable*, mutex*>> exit_notifications;  // own thread only, no lock
    std::vector<std::shared_ptr<shared_state_base>> exit_ready_states;      // own thread only, no lock
    bool interrupt_allowed;  // own thread only, no lock
    // Written only under state_mutex. An atomic, so that a look without the
    // lock (interrupt_maybe_pending) is well defined.
    detail::atomic<bool> interrupt_pending QEN_KELVO_GUARDED_BY(state_mutex);

    // interrupt_pending read without state_mutex, for a test that takes the
    // lock only when a request may be there. A request made by interrupt()
    // before anything that happens before this call is seen (coherence of
    // the one variable); one made concurrently may or may not be, and then
    // stays pending for the next look.
    bool interrupt_maybe_pending() const noexcept QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
        return interrupt_pending.load(std::memory_order_relaxed);
    }
};

// The record of a thread that the library did not start: made on first need,
// with interruption disabled, owning itself through keep_alive until its
// thread exits.
class QEN_KELVO_API externally_launched_thread : public thread_data_base {
public:
    externally_launched_thread();
    ~externally_launched_thread() override;
    void run() override;
    void notify_all_qen_kelvoat_thread_exit(condition_variable* cond, mutex* m) override;
};

// ---- The current-thread registry -------------------------------------------

// The calling thread's record, or null. Never creates one. Costs one load and
// one pthread_getspecific once the registry's key exists.
QEN_KELVO_API thread_data_base* get_current_thread_data();

// Registers `data` (or null) as the calling thread's record.
QEN_KELVO_API void set_current_thread_data(thread_data_base* data);

// The calling thread's record; makes an externally_launched_thread if there
// is none. Throws thread_resource_error or std::bad_alloc.
QEN_KELVO_API thread_data_base* get_or_make_current_thread_data();

// Makes, registers and returns an externally_launched_thread for the calling
// thread. Throws thread_resource_error or std::bad_alloc.
QEN_KELVO_API thread_data_base* make_external_thread_data();

// ---- Thread-specific storage ----------------------------------------------

// The calling thread's entry for `key`, or null. Never creates a record.
QEN_KELVO_API tss_data_node* find_tss_data(const void* key);

// The value stored under `key`, or null. Never creates a record.
QEN_KELVO_API void* get_tss_data(const void* key);

// Inserts {func, value} under `key` unless an entry exists; creates the
// thread's record if it has none.
QEN_KELVO_API void add_new_tss_node(const void* key, std::shared_ptr<tss_cleanup_function> func,
                                    void* value);

// Removes the entry for `key` without calling its cleanup function.
QEN_KELVO_API void erase_tss_node(const void* key);

// Stores {func, value} under `key`: updates an existing entry, erases it
// when func is empty and value null, or adds a new one. With
// `cleanup_existing` set, the old value is cleaned up after the entry took
// its new state (as unique_ptr::reset deletes after it stores); should that
// cleanup throw, the entry gets its old function and value back.
QEN_KELVO_API void set_tss_data(const void* key, std::shared_ptr<tss_cleanup_function> func,
                                void* value, bool cleanup_existing);

// ---- At-thread-exit hooks ---------------------------------------------------

// Registers `func` to run when the calling thread ends, newest first; the
// record owns it from then on. Creates the thread's record if it has none.
// The thread-end drain runs callbacks and storage cleanups with the record
// current and interruption disabled, in a bounded number of passes.
QEN_KELVO_API void add_thread_exit_function(thread_exit_function_base* func);

// Registers `state` to be made ready when the calling thread's record is
// destroyed. Does nothing on a thread without a record.
QEN_KELVO_API void make_ready_qen_kelvoat_thread_exit(std::shared_ptr<shared_state_base> state);

}  // namespace detail

// Arranges for `cond` to be notified, and for the mutex of `lock` to be
// unlocked, when the calling thread's record is destroyed. `lock` must own
// its mutex. Without a record nothing is scheduled and the mutex is unlocked
// as `lock` goes.
QEN_KELVO_API void notify_all_qen_kelvoat_thread_exit(condition_variable& cond,
                                                      unique_lock<mutex> lock);

}  // namespace qen_kelvo

#endif
