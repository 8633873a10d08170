// qen_kelvo/internal/thread_set.hpp
//
// `runtime::thread_set`: the one set of library threads that thread_group,
// thread_scope and thread_pool are policies on. It owns a handle for each
// member and the member's record beside it, and gives the four things the
// three types need: add a member (start one, or adopt a handle made
// elsewhere), interrupt every member, tell whether the calling thread is a
// member, and reap (join every member and keep it, or take every member out
// and join it).
//
// Concurrency. Every member function may be called from any number of
// threads at once, members included. The set's mutex guards the list; no
// call waits for a thread with it held (a join waits on a second handle of
// the member's record, without the lock).
//
// Locks. The set's mutex is the innermost lock of the types built on it:
// a group's, scope's or pool's own mutex may be held when it is taken, never
// the other way round. Under it a thread's start, interrupt() (the member's
// record lock, then the inner mutex of the condition it waits on) and the
// join of a reaped thread (its record lock) take library locks.
//
// Failures. A start or adoption that throws leaves the set unchanged. The
// texts of the refusals are the caller's, so that each type keeps its own.
#ifndef QEN_KELVO_INTERNAL_THREAD_SET_HPP
#define QEN_KELVO_INTERNAL_THREAD_SET_HPP

#include <qen_kelvo/detail/config.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/detail/thread_safety.hpp>

#include <cstddef>
#include <list>

namespace qen_kelvo {

class thread;

namespace runtime {

class QEN_KELVO_API thread_set {
public:
    thread_set();
    // Deletes the handles the set still owns; each must be joined or
    // detached by then.
    ~thread_set();
    thread_set(const thread_set&) = delete;
    thread_set& operator=(const thread_set&) = delete;

    // Adds a member started by `start(handle)`, which move-assigns a started
    // thread into the empty `handle`. The start runs under the set's lock,
    // so that the thread is a member from its first step on (it finds itself
    // in the set, and an interrupt_all() that follows reaches it); its place
    // is made before, so that no allocation fails once a thread runs.
    // Returns the member's handle, which stays valid until the member is
    // taken out by reap() or released. Whatever `start` throws propagates,
    // with the set unchanged. The handle is kept with the member, in one
    // allocation; start_separate() allocates it on its own (with new), so
    // that release() may give it to the caller.
    template <class Start>
    thread& start(Start& start) {
        return start_member(&call<Start>, &start, false);
    }
    template <class Start>
    thread& start_separate(Start& start) {
        return start_member(&call<Start>, &start, true);
    }

    // Adds `t`, a handle made with new, which the set owns from then on.
    // Throws std::invalid_argument(`duplicate_text`) when `t` is a member
    // already, and std::bad_alloc; the caller keeps `t` on either.
    void adopt(thread* t, const char* duplicate_text);

    // Takes the member `t` out and gives its ownership to the caller; does
    // nothing for a handle that is not a member, or that start() made.
    void release(const thread* t);

    // Requests interruption of every member (a joined one ignores it).
    void interrupt_all();

    // Whether the calling thread is one of the members.
    bool holds_calling_thread() const;

    // Whether `t` is one of the members' handles.
    bool holds(const thread* t) const;

    // The number of members, joined or not.
    std::size_t size() const;

    // Joins every member, those added while it waits included, and keeps
    // them; returns when none is left unjoined. Throws thread_resource_error
    // EDEADLK `self_text`, having joined nothing, when the calling thread is
    // an unjoined member. An interruption point while it waits:
    // thread_interrupted leaves the members joined so far joined, and the
    // one it waited for reaps itself at its end (its handle stays joinable,
    // and a later join waits for that end).
    void join_all(const char* self_text);

    // Takes every member out and joins it, without the lock and with
    // interruption disabled; returns whether there was any.
    bool reap();

    // Detaches the calling thread's own handle, when it is an unjoined
    // member, so that joining the set does not wait for it.
    void detach_calling_thread();

private:
    struct member;

    template <class Start>
    static void call(thread& handle, void* start) {
        (*static_cast<Start*>(start))(handle);
    }

    thread& start_member(void (*start)(thread&, void*), void* context, bool separate);

    mutable mutex mutex_;
    std::list<member> members_ QEN_KELVO_GUARDED_BY(mutex_);
};

}  // namespace runtime
}  // namespace qen_kelvo

#endif
