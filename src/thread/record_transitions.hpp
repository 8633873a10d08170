// The transitions of a thread's record, from its hand-over to a new native
// thread to its join or detach, each one doing its own locking.
//
//   created --hand_over--> handed over --take_self_reference--> running
//   handed over --withdraw_hand_over--> created   (no native thread made)
//   running --mark_finished--> finished
//   any --claim_join--> claimed --complete_join--> completed
//   unclaimed --detach_record / mark_detached_at_start--> completed
//
// `keep_alive` changes without a lock: the start writes it before the native
// thread exists, and pthread_create orders that write before everything the
// new thread does; after that only the record's own thread touches it. The
// finish and join flags change only under `state_mutex`, except in the start
// with detached attributes (see mark_detached_at_start).
//
// Every function here is internal to the library (hidden).
#ifndef QEN_KELVO_SRC_THREAD_RECORD_TRANSITIONS_HPP
#define QEN_KELVO_SRC_THREAD_RECORD_TRANSITIONS_HPP

#include <qen_kelvo/internal/thread_data.hpp>

#include <memory>
#include <pthread.h>
#include <utility>

namespace qen_kelvo {
namespace detail {

// Created -> handed over: the record holds itself, so that it outlives the
// handle while the new thread has not yet taken the reference over. Called
// before the native thread is created.
inline void hand_over(const std::shared_ptr<thread_data_base>& record) { record->keep_alive = record; }

// Handed over -> created, when no native thread could be made: no other
// thread has seen the record, so `keep_alive` is emptied without a lock.
inline void withdraw_hand_over(thread_data_base& record) { record.keep_alive.reset(); }

// The record's reference to itself, moved out so that `keep_alive` is empty
// before the reference is released. On a new thread this takes the
// hand-over's reference over (handed over -> running); at the end of a thread
// that the library did not start it is the record's last hold on itself.
// Called on the record's own thread only.
inline std::shared_ptr<thread_data_base> take_self_reference(thread_data_base& record) {
    return std::move(record.keep_alive);
}

// Running -> finished, after the body and the thread-end drain: joiners that
// saw `finished` false under state_mutex are waiting on finish_condition and
// are woken.
inline void mark_finished(thread_data_base& record) {
    record.state_mutex.lock();
    record.finished = true;
    record.finish_condition.notify_all();
    record.state_mutex.unlock();
}

// What a join waits for; read with state_mutex held by the caller.
inline bool is_finished(const thread_data_base& record) QEN_KELVO_REQUIRES(record.state_mutex) {
    return record.finished;
}
inline bool is_join_completed(const thread_data_base& record) QEN_KELVO_REQUIRES(record.state_mutex) {
    return record.join_completed;
}

// Unclaimed -> claimed, with `held` owning the record's state_mutex (the
// claim is the end of a wait under that lock). True when the calling thread
// made the claim and must reap the native thread itself; false when a join
// or detach had already taken charge of it.
inline bool claim_join(thread_data_base& record, const unique_lock<mutex>& held)
    QEN_KELVO_REQUIRES(record.state_mutex) {
    (void)held;
    if (record.join_claimed) return false;
    record.join_claimed = true;
    return true;
}

// Claimed -> completed, once the claimant's pthread_join has returned: the
// joiners that found the join claimed by another wake and return.
inline void complete_join(thread_data_base& record) {
    record.state_mutex.lock();
    record.join_completed = true;
    record.finish_condition.notify_all();
    record.state_mutex.unlock();
}

// Unclaimed -> completed through pthread_detach; a claimed join is left to
// its claimant.
inline void detach_record(thread_data_base& record) {
    record.state_mutex.lock();
    if (!record.join_claimed) {
        (void)pthread_detach(record.native_thread);
        record.join_claimed = true;
        record.join_completed = true;
    }
    record.state_mutex.unlock();
}

// Unclaimed -> completed for a thread created detached. Written without
// state_mutex: the flags are read only by joins and detaches made through a
// handle, and the starting handle is the only one there is and has already
// let go of the record; the new thread itself never reads them. So no other
// thread can see the flags before they are set, and a lock whose failure
// could only be reported after the thread exists is not taken. (Hence left
// out of the thread-safety analysis: the one write of the flags without
// state_mutex.)
inline void mark_detached_at_start(thread_data_base& record) QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS {
    if (!record.join_claimed) {
        record.join_claimed = true;
        record.join_completed = true;
    }
}

// The native identifier, as native_handle() reports it.
inline pthread_t read_native_thread(thread_data_base& record) {
    record.state_mutex.lock();
    const pthread_t native = record.native_thread;
    record.state_mutex.unlock();
    return native;
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
