// The process's one deadline thread: it keeps the pending deadlines of
// within() (qen_kelvo/future_compose.hpp) and of the scopes made with a
// deadline (qen_kelvo/thread_scope.hpp), and fires each once it has come.
//
// It is started, detached, by the first schedule_deadline() and then lives
// as long as the process; its list and its condition are never destroyed,
// so that no deadline can outlive them at exit. It is a std::thread: no
// handle of it exists, so nothing can interrupt it, and no library thread
// record is made for it before it first waits. `entries` and `started` are
// guarded by `lock`. The thread waits for the entry with the least time
// left, on that entry's own clock and through the library's condition (so
// a deadline is never fired before its clock has reached it); a new entry
// wakes it to choose again. Entries are fired without the lock, so that
// firing may make futures ready and run their continuations, which may
// schedule or unschedule deadlines themselves. The list is searched from
// end to end at each wake-up: a cost in the number of pending deadlines.
#include <qen_kelvo/internal/deadline_entry.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/thread_name.hpp>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace qen_kelvo {
namespace runtime {

deadline_entry::~deadline_entry() {}

namespace {

struct deadline_list {
    mutex lock;
    condition_variable changed;  // waited on by the deadline thread with `lock`
    std::vector<std::shared_ptr<deadline_entry>> entries QEN_KELVO_GUARDED_BY(lock);
    bool started QEN_KELVO_GUARDED_BY(lock) = false;

    void run() {
        try {
            this_thread::set_name("qk-deadlines");
        } catch (...) {
            // Only a name: the deadlines are kept without it.
        }
        std::vector<std::shared_ptr<deadline_entry>> due;
        unique_lock<mutex> held(lock);
        for (;;) {
            for (std::size_t i = 0; i < entries.size();) {
                if (entries[i]->due()) {
                    due.push_back(std::move(entries[i]));
                    entries[i] = std::move(entries.back());
                    entries.pop_back();
                } else {
                    ++i;
                }
            }
            if (!due.empty()) {
                held.unlock();
                for (const auto& entry : due) entry->fire();
                due.clear();
                held.lock();
                continue;
            }
            if (entries.empty()) {
                changed.wait(held);
                continue;
            }
            // Held through the wait: an unschedule may drop the list's copy.
            const std::shared_ptr<deadline_entry> next = *std::min_element(
                entries.begin(), entries.end(),
                [](const std::shared_ptr<deadline_entry>& a, const std::shared_ptr<deadline_entry>& b) {
                    return a->left() < b->left();
                });
            next->wait_on(changed, held);
        }
    }
};

// Never destroyed: the detached thread uses it until the process ends.
deadline_list& the_list() {
    static deadline_list* const list = new deadline_list;
    return *list;
}

}  // namespace

void schedule_deadline(std::shared_ptr<deadline_entry> entry) {
    deadline_list& list = the_list();
    lock_guard<mutex> guard(list.lock);
    list.entries.push_back(std::move(entry));
    if (!list.started) {
        try {
            std::thread([&list] { list.run(); }).detach();
        } catch (const std::system_error& e) {
            list.entries.pop_back();
            throw_exception(thread_resource_error(e.code().value(), "qen_kelvo::within failed in pthread_create"));
        } catch (...) {
            list.entries.pop_back();
            throw;
        }
        list.started = true;
    }
    list.changed.notify_all();
}

bool unschedule_deadline(const deadline_entry* entry) noexcept {
    deadline_list& list = the_list();
    std::shared_ptr<deadline_entry> taken;  // released after the lock
    try {
        lock_guard<mutex> guard(list.lock);
        const auto found = std::find_if(list.entries.begin(), list.entries.end(),
                                        [entry](const std::shared_ptr<deadline_entry>& e) { return e.get() == entry; });
        if (found == list.entries.end()) return false;
        taken = std::move(*found);
        *found = std::move(list.entries.back());
        list.entries.pop_back();
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace runtime
}  // namespace qen_kelvo
