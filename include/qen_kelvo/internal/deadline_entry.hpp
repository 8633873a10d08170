// qen_kelvo/internal/deadline_entry.hpp
//
// The process's one deadline thread, as its users see it: within()
// (qen_kelvo/future_compose.hpp) and a thread_scope with a deadline hand it
// an entry each, and it fires every entry once that entry's clock has
// reached its time point. Not an interface of its own: its names are in
// `runtime`. The thread is started on the first schedule_deadline() and then
// lives as long as the process (src/thread/deadline_thread.cpp), so that no
// user of a deadline starts a thread of its own.
#ifndef QEN_KELVO_INTERNAL_DEADLINE_ENTRY_HPP
#define QEN_KELVO_INTERNAL_DEADLINE_ENTRY_HPP

#include <qen_kelvo/condition_variable.hpp>
#include <qen_kelvo/detail/config.hpp>
#include <qen_kelvo/mutex.hpp>

#include <chrono>
#include <memory>

namespace qen_kelvo {
namespace runtime {

// A deadline kept by the process's one deadline thread (started on the
// first schedule_deadline()). The thread holds the entry from
// schedule_deadline() until it fired it, or until unschedule_deadline()
// took it back.
class QEN_KELVO_API deadline_entry {
public:
    virtual ~deadline_entry();
    // Whether the deadline has come, on its own clock.
    virtual bool due() const = 0;
    // How long is left, measured now, in steady-clock units: only to choose
    // which entry to wait for first.
    virtual std::chrono::steady_clock::duration left() const = 0;
    // Waits on `cond` until woken or the deadline (on its own clock).
    virtual void wait_on(condition_variable& cond, unique_lock<mutex>& lock) const = 0;
    // Run once, on the deadline thread without its lock, after due().
    virtual void fire() noexcept = 0;
};

// Hands `entry` to the deadline thread; throws thread_resource_error when
// the thread cannot be started (the entry is then not kept), std::bad_alloc.
QEN_KELVO_API void schedule_deadline(std::shared_ptr<deadline_entry> entry);

// Takes `entry` back before it fired; false when it has fired or is firing.
QEN_KELVO_API bool unschedule_deadline(const deadline_entry* entry) noexcept;

}  // namespace runtime
}  // namespace qen_kelvo

#endif
