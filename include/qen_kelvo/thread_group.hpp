// qen_kelvo/thread_group.hpp
//
// `thread_group`: a set of library threads owned together, joined together
// and interrupted together.
//
// Membership. create_thread(f, args...) starts a thread and adds its handle
// to the group (the thread is a member from its first step on), and
// create_thread(attributes, f, args...) does so with creation attributes (a
// name, a stack size); add_thread(t) adds a handle made elsewhere (with `new`) and
// takes ownership of it; remove_thread(t) takes a handle out of the group and
// gives its ownership back to the caller. The group deletes the handles it
// still owns when it is destroyed. size() counts the handles the group owns,
// joined or not.
//
// States of a member: running, finished (its body has returned), joined. A
// member stays in the group after it was joined, until remove_thread().
//
// Concurrency. Every member function may be called from any number of
// threads at once, the group's own members included: a member may add
// threads to its group, remove them, interrupt them or ask for the size
// while another thread waits in join_all(). join_all() waits without the
// group's lock held, so such calls never wait for it. A handle that the
// group owns is the group's to touch: use the pointer that create_thread()
// returned only while no other thread may call join_all(), interrupt_all()
// or the destructor (or take it out with remove_thread() first).
//
// join_all() joins every member, those added while it waits included, and
// returns when none is left unjoined. Several join_all() calls at once each
// wait for every member (one of them reaps each thread). It is an
// interruption point while it waits: thread_interrupted leaves it with the
// members joined so far joined and the others still in the group. Called by
// a member of the group, it would wait for itself: it throws
// thread_resource_error EDEADLK "qen_kelvo::thread_group::join_all called
// from a thread of the group" at once, having joined nothing.
//
// interrupt_all() requests interruption of every member not yet joined; it
// never blocks beyond the group's lock.
//
// Destruction interrupts every member still unjoined and joins them as
// join_all() does (with interruption of the destroying thread disabled for
// that wait, so a request made meanwhile stays pending for it), then deletes
// the handles. Destroyed by one of its own members, the group detaches that
// member's thread instead of waiting for itself. A join_all() that was
// interrupted leaves the thread it waited for to reap itself at its end; the
// group still counts it unjoined, and a later join waits for that end.
//
// Failures. create_thread() throws thread_resource_error (EAGAIN)
// "qen_kelvo::thread_group::create_thread failed in pthread_create" when the
// thread cannot be started, and std::bad_alloc; either way the group is
// unchanged; create_thread() with detached attributes throws
// std::invalid_argument "qen_kelvo::thread_group::create_thread with
// detached attributes" and starts nothing. add_thread() of a handle the group already owns throws
// std::invalid_argument "qen_kelvo::thread_group::add_thread of a thread
// already in the group" (an empty pointer is ignored); on std::bad_alloc the
// caller keeps the handle. remove_thread() of a handle that is not in the
// group does nothing.
//
// Locks. Under the group's mutex (its thread set's, internal/thread_set.hpp)
// only a thread's start, interrupt() and the join of a reaped thread take
// library locks (the member's record lock, then the inner mutex of the
// condition it waits on); no library lock is ever held while it is taken.
#ifndef QEN_KELVO_THREAD_GROUP_HPP
#define QEN_KELVO_THREAD_GROUP_HPP

#include <qen_kelvo/internal/thread_set.hpp>
#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qen_kelvo {

// A thin policy on detail::thread_set: the group's members are the set's,
// its handles owned and kept after their joins.
class thread_group {
public:
    thread_group() = default;
    thread_group(const thread_group&) = delete;
    thread_group& operator=(const thread_group&) = delete;

    ~thread_group() {
        interrupt_all();
        this_thread::disable_interruption no_interruption;
        members_.detach_calling_thread();
        join_all();
    }

    // Starts std::invoke(decay-copy(f), decay-copy(args)...) on a new thread
    // owned by the group; returns its handle.
    template <class F, class... Args,
              class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread_attributes>::value>>
    thread* create_thread(F&& f, Args&&... args) {
        auto start = [&](thread& handle) { handle = thread(std::forward<F>(f), std::forward<Args>(args)...); };
        return start_member(start);
    }

    // The same with creation attributes (a name, a stack size), as the thread
    // constructor with attributes takes them. A detached start is refused:
    // the group could neither join nor interrupt such a thread. Throws
    // std::invalid_argument "qen_kelvo::thread_group::create_thread with
    // detached attributes", having started nothing.
    template <class F, class... Args>
    thread* create_thread(const thread_attributes& attributes, F&& f, Args&&... args) {
        if (attributes.is_detached()) {
            throw_exception(std::invalid_argument("qen_kelvo::thread_group::create_thread with detached attributes"));
        }
        auto start = [&](thread& handle) {
            handle = thread(attributes, std::forward<F>(f), std::forward<Args>(args)...);
        };
        return start_member(start);
    }

    // Takes ownership of `t` (made with new). See the header for the errors.
    void add_thread(thread* t) {
        if (t == nullptr) return;
        members_.adopt(t, "qen_kelvo::thread_group::add_thread of a thread already in the group");
    }

    // Gives `t` back to the caller, who owns it from then on.
    void remove_thread(thread* t) { members_.release(t); }

    // Joins every member (see the header).
    void join_all() { members_.join_all("qen_kelvo::thread_group::join_all called from a thread of the group"); }

    // Requests interruption of every member not yet joined.
    void interrupt_all() { members_.interrupt_all(); }

    // The number of handles the group owns.
    std::size_t size() const { return members_.size(); }

    // Whether the calling thread is a member of the group.
    bool is_this_thread_in() const { return members_.holds_calling_thread(); }

    // Whether `t` is one of the handles the group owns.
    bool is_thread_in(const thread* t) const { return members_.holds(t); }

private:
    template <class Start>
    thread* start_member(Start& start) {
        try {
            return &members_.start_separate(start);
        } catch (const thread_resource_error& e) {
            throw_exception(thread_resource_error(
                e.code().value(), "qen_kelvo::thread_group::create_thread failed in pthread_create"));
        }
    }

    runtime::thread_set members_;
};

}  // namespace qen_kelvo

#endif
