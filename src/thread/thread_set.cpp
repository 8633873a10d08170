// The one set of library threads behind thread_group, thread_scope and
// thread_pool (internal/thread_set.hpp).
//
// Each member keeps its thread's record beside its handle, read under the
// set's lock, so that the membership test and the joins never read a
// handle that another thread may be joining. A join waits on a second
// handle of the record, made for that wait, without the lock; the member's
// own handle is joined afterwards under the lock, where the join of a
// reaped thread returns at once.
#include <qen_kelvo/internal/thread_set.hpp>

#include <qen_kelvo/exception_support.hpp>
#include <qen_kelvo/this_thread.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qen_kelvo {
namespace runtime {

using detail::adopt_record;
using detail::get_current_thread_data;
using detail::thread_data_base;

// A member's handle lives in its list node (no allocation of its own), or,
// when it may be given away (adopted, or started separately), on its own,
// owned through `adopted`. Hidden: a member of an exported class would be
// exported with it.
struct [[gnu::visibility("hidden")]] thread_set::member {
    member() noexcept : handle(&started) {}
    member(const member&) = delete;
    member& operator=(const member&) = delete;

    thread started;                    // the handle, or empty
    std::unique_ptr<thread> adopted;  // the handle when it is not `started`
    thread* handle;                    // &started, or adopted's
    // The thread's record, kept beside the handle so that the membership
    // test and the joins need not read a handle outside the lock.
    std::shared_ptr<thread_data_base> record;
};

thread_set::thread_set() = default;

thread_set::~thread_set() = default;

thread& thread_set::start_member(void (*start)(thread&, void*), void* context, bool separate) {
    std::list<member> node;
    node.emplace_back();
    if (separate) {
        node.back().adopted.reset(new thread());
        node.back().handle = node.back().adopted.get();
    }
    thread& handle = *node.back().handle;
    lock_guard<mutex> guard(mutex_);
    start(handle, context);
    node.back().record = handle.get_thread_info();
    members_.splice(members_.end(), node);
    return handle;
}

void thread_set::adopt(thread* t, const char* duplicate_text) {
    std::list<member> node;
    node.emplace_back();  // the caller keeps `t` should this throw
    lock_guard<mutex> guard(mutex_);
    for (const member& m : members_) {
        if (m.handle == t) throw_exception(std::invalid_argument(duplicate_text));
    }
    node.back().adopted.reset(t);
    node.back().handle = t;
    node.back().record = t->get_thread_info();
    members_.splice(members_.end(), node);
}

void thread_set::release(const thread* t) {
    lock_guard<mutex> guard(mutex_);
    const auto it = std::find_if(members_.begin(), members_.end(), [t](const member& m) { return m.handle == t; });
    if (it == members_.end() || !it->adopted) return;
    (void)it->adopted.release();
    members_.erase(it);
}

void thread_set::interrupt_all() {
    lock_guard<mutex> guard(mutex_);
    for (member& m : members_) m.handle->interrupt();
}

bool thread_set::holds_calling_thread() const {
    const thread_data_base* const self = get_current_thread_data();
    if (self == nullptr) return false;
    lock_guard<mutex> guard(mutex_);
    return std::any_of(members_.begin(), members_.end(), [self](const member& m) { return m.record.get() == self; });
}

bool thread_set::holds(const thread* t) const {
    lock_guard<mutex> guard(mutex_);
    return std::any_of(members_.begin(), members_.end(), [t](const member& m) { return m.handle == t; });
}

std::size_t thread_set::size() const {
    lock_guard<mutex> guard(mutex_);
    return members_.size();
}

void thread_set::join_all(const char* self_text) {
    const thread_data_base* const self = get_current_thread_data();
    for (;;) {
        std::vector<std::shared_ptr<thread_data_base>> unjoined;
        {
            lock_guard<mutex> guard(mutex_);
            for (const member& m : members_) {
                if (!m.handle->joinable()) continue;
                if (self != nullptr && m.record.get() == self) {
                    throw_exception(thread_resource_error(EDEADLK, self_text));
                }
                unjoined.push_back(m.record);
            }
        }
        if (unjoined.empty()) return;
        for (std::shared_ptr<thread_data_base>& record : unjoined) {
            thread waiter(adopt_record, record);
            try {
                waiter.join();
            } catch (...) {
                // Interrupted: the second handle lets go of the thread,
                // which then reaps itself at its end; the member's handle
                // stays joinable, and a later join waits for that end.
                waiter.detach();
                throw;
            }
            lock_guard<mutex> guard(mutex_);
            for (member& m : members_) {
                if (m.record == record && m.handle->joinable()) {
                    this_thread::disable_interruption no_interruption;
                    m.handle->join();
                }
            }
        }
    }
}

bool thread_set::reap() {
    this_thread::disable_interruption no_interruption;
    std::list<member> taken;
    {
        lock_guard<mutex> guard(mutex_);
        taken.splice(taken.end(), members_);
    }
    for (member& m : taken) {
        if (m.handle->joinable()) m.handle->join();
    }
    return !taken.empty();
}

void thread_set::detach_calling_thread() {
    const thread_data_base* const self = get_current_thread_data();
    if (self == nullptr) return;
    lock_guard<mutex> guard(mutex_);
    for (member& m : members_) {
        if (m.record.get() == self && m.handle->joinable()) m.handle->detach();
    }
}

}  // namespace runtime
}  // namespace qen_kelvo
