// A tour of the qen_kelvo thread library: a list of short steps, each of
// which shows one feature at work, prints what it saw, and says whether the
// library behaved as documented. The program exits 0 only when every step did.
//
// Every wait is bounded. A thing that should happen gets `patience` to
// happen; a thread that does not end in time stops the tour with a failure
// (it may still be using the step's locals, so the tour cannot go on).
#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#if __cplusplus >= 202002L
#include <condition_variable>
#include <mutex>
#include <stop_token>
#endif

namespace {

using namespace std::chrono_literals;
using lock_type = qen_kelvo::unique_lock<qen_kelvo::mutex>;

// How long anything that should happen may take.
constexpr std::chrono::seconds patience{10};

// Prints one line of a step's output, indented under the step's title.
void say(const std::string& line) { std::printf("    %s\n", line.c_str()); }

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Shows a text with its control characters spelled out, so that a trailing
// newline is visible.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Stops the tour: a thread that did not end in time may still be using the
// step's locals.
[[noreturn]] void stop_tour(const std::string& what) {
    say(what + " -> FAILED");
    std::printf("tour: stopped, the library misbehaved\n");
    std::fflush(stdout);
    std::_Exit(1);
}

// Joins `t` within `patience`, or stops the tour.
void join_in_time(qen_kelvo::thread& t) {
    if (t.try_join_for(patience)) return;
    stop_tour("a thread did not end within 10 s");
}

// A count that threads raise and others wait on, with a deadline.
class event_count {
public:
    void raise() {
        {
            qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
            ++count_;
        }
        cond_.notify_all();
    }
    // Waits until the count reaches `n` or `patience` passed; returns whether it did.
    bool wait_for(int n) {
        lock_type lock(m_);
        return cond_.wait_for(lock, patience, [&] { return count_ >= n; });
    }
    int count() {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        return count_;
    }

private:
    qen_kelvo::mutex m_;
    qen_kelvo::condition_variable cond_;
    int count_ = 0;
};

// A log that several threads write to.
class event_log {
public:
    void add(const std::string& line) {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m_);
        return lines_;
    }

private:
    qen_kelvo::mutex m_;
    std::vector<std::string> lines_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : ", ") + line;
    return out;
}

// ---- threads --------------------------------------------------------------

struct start_report {
    qen_kelvo::thread::id id;
    std::string seen;
};

void report_start(int index, const std::string& name, start_report& out) {
    out.id = qen_kelvo::this_thread::get_id();
    out.seen = std::to_string(index) + ":" + name;
}

// Threads start on a function with arguments (copied into the thread, or
// passed by std::ref) and are joined.
bool threads_started() {
    const char* const names[] = {"alpha", "beta", "gamma"};
    start_report reports[3];
    std::vector<qen_kelvo::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(report_start, i, std::string(names[i]), std::ref(reports[i]));
    }
    std::vector<qen_kelvo::thread::id> handle_ids;
    for (qen_kelvo::thread& t : threads) handle_ids.push_back(t.get_id());
    for (qen_kelvo::thread& t : threads) join_in_time(t);

    bool own_arguments = true;
    bool ids_match = true;
    for (int i = 0; i < 3; ++i) {
        own_arguments = own_arguments && reports[i].seen == std::to_string(i) + ":" + names[i];
        ids_match = ids_match && reports[i].id == handle_ids[i] &&
                    reports[i].id != qen_kelvo::this_thread::get_id();
    }
    const bool distinct = reports[0].id != reports[1].id && reports[1].id != reports[2].id &&
                          reports[0].id != reports[2].id;
    bool none_joinable = true;
    for (qen_kelvo::thread& t : threads) none_joinable = none_joinable && !t.joinable();

    say("started 3 threads on report_start(index, name, std::ref(report))");
    say(std::string("each thread saw its own arguments: ") + yes_no(own_arguments));
    say(std::string("3 distinct ids, none the main thread's, each its handle's get_id(): ") +
        yes_no(distinct && ids_match));
    say(std::string("all joined; none joinable any more: ") + yes_no(none_joinable));
    return own_arguments && ids_match && distinct && none_joinable;
}

// ---- interruption ---------------------------------------------------------

// A request reaches a thread blocked in a condition wait: the wait ends with
// thread_interrupted, the lock is held again, and the thread ends normally.
bool interrupted_in_condition_wait() {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable changed;
    bool waiting = false;
    bool released = false;  // never set: only an interruption ends the wait
    bool interrupted = false;
    bool held_lock = false;

    qen_kelvo::thread worker([&] {
        lock_type lock(m);
        waiting = true;
        changed.notify_all();
        try {
            changed.wait(lock, [&] { return released; });
        } catch (const qen_kelvo::thread_interrupted&) {
            interrupted = true;
            held_lock = lock.owns_lock();
            throw;  // leaving the body, it ends the thread normally
        }
    });

    bool blocked = false;
    {
        lock_type lock(m);
        // The worker gives `m` up only inside its wait, so once this lock is
        // held with `waiting` set, the worker is blocked in the wait.
        blocked = changed.wait_for(lock, patience, [&] { return waiting; });
    }
    say(std::string("the worker is blocked in condition_variable::wait: ") + yes_no(blocked));
    worker.interrupt();
    join_in_time(worker);
    say(std::string("interrupt(): the wait ended with thread_interrupted: ") + yes_no(interrupted));
    say(std::string("the worker's lock held its mutex again: ") + yes_no(held_lock));
    say("the exception left the body and the thread ended normally (joined)");
    return blocked && interrupted && held_lock;
}

// A request ends an interruptible sleep early.
bool interrupted_in_sleep() {
    constexpr std::chrono::seconds nap{30};
    event_count started;
    bool interrupted = false;
    std::chrono::steady_clock::duration slept{};

    qen_kelvo::thread sleeper([&] {
        started.raise();
        const auto begin = std::chrono::steady_clock::now();
        try {
            qen_kelvo::this_thread::sleep_for(nap);
        } catch (const qen_kelvo::thread_interrupted&) {
            interrupted = true;
            slept = std::chrono::steady_clock::now() - begin;
            throw;
        }
    });

    const bool began = started.wait_for(1);
    say("the worker starts this_thread::sleep_for(30s)");
    sleeper.interrupt();
    // The sleep ends by itself after 30 s: waiting that long is bounded too.
    if (!sleeper.try_join_for(patience)) {
        say("the sleep was not interrupted");
        sleeper.join();
        return false;
    }
    const bool early = interrupted && slept < patience;
    say(std::string("interrupt(): the sleep ended early with thread_interrupted: ") + yes_no(early));
    return began && early;
}

// ---- joining with a deadline ----------------------------------------------

bool timed_join() {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable gate_opened;
    bool open = false;
    qen_kelvo::thread worker([&] {
        lock_type lock(m);
        gate_opened.wait(lock, [&] { return open; });
    });

    const bool early = worker.try_join_for(100ms);
    say(std::string("try_join_for(100ms) while the worker waits at a gate: ") +
        (early ? "joined" : "timed out") + "; joinable: " + yes_no(worker.joinable()));
    const bool first_ok = !early && worker.joinable();

    {
        qen_kelvo::lock_guard<qen_kelvo::mutex> guard(m);
        open = true;
    }
    gate_opened.notify_all();
    const bool later = worker.try_join_for(patience);
    say(std::string("gate opened; try_join_for(10s): ") + (later ? "joined" : "timed out") +
        "; joinable: " + yes_no(worker.joinable()));
    if (worker.joinable()) {
        worker.interrupt();
        join_in_time(worker);
    }
    return first_ok && later;
}

// ---- per-thread storage ---------------------------------------------------

std::atomic<int> tracked_deleted{0};

struct tracked {
    ~tracked() { tracked_deleted.fetch_add(1); }
};

event_count* custom_cleanups = nullptr;  // set for the length of the storage step

void custom_cleanup(int* value) {
    delete value;
    custom_cleanups->raise();
}

bool storage_cleaned_up() {
    event_count cleanups;
    custom_cleanups = &cleanups;
    tracked_deleted.store(0);
    std::atomic<int> saw_own{0};
    {
        qen_kelvo::thread_specific_ptr<tracked> by_delete;                // cleaned up by delete
        qen_kelvo::thread_specific_ptr<int> by_function(&custom_cleanup);  // cleaned up by custom_cleanup

        auto body = [&](int number) {
            const bool empty = by_delete.get() == nullptr && by_function.get() == nullptr;
            by_delete.reset(new tracked);
            by_function.reset(new int(number));
            if (empty && *by_function == number) saw_own.fetch_add(1);
        };
        qen_kelvo::thread first(body, 1);
        qen_kelvo::thread second(body, 2);
        std::thread plain(body, 3);
        join_in_time(first);
        join_in_time(second);
        // A std::thread cannot be joined with a deadline: wait for its cleanup
        // first, which runs as it exits.
        if (!cleanups.wait_for(3)) {
            say("the std::thread's value was not cleaned up -> FAILED");
            std::fflush(stdout);
            std::_Exit(1);
        }
        plain.join();

        say("2 qen_kelvo threads and 1 std::thread each stored a value in two thread_specific_ptrs");
        say("after they ended: " + std::to_string(tracked_deleted.load()) + " value(s) deleted, " +
            std::to_string(cleanups.count()) + " passed to the custom cleanup");
        say(std::string("each thread started empty and saw its own value: ") + yes_no(saw_own.load() == 3) +
            "; the main thread sees none: " +
            yes_no(by_delete.get() == nullptr && by_function.get() == nullptr));
    }
    custom_cleanups = nullptr;
    return tracked_deleted.load() == 3 && cleanups.count() == 3 && saw_own.load() == 3;
}

// ---- exit hooks -----------------------------------------------------------

event_log* exit_log = nullptr;  // set for the length of the hooks step

void log_storage_cleanup(int* value) {
    delete value;
    exit_log->add("storage cleanup");
}

bool exit_hooks_in_order() {
    event_log log;
    exit_log = &log;
    {
        qen_kelvo::thread_specific_ptr<int> storage(&log_storage_cleanup);
        qen_kelvo::thread t([&] {
            storage.reset(new int(0));
            qen_kelvo::this_thread::at_thread_exit([&] { log.add("hook 1"); });
            qen_kelvo::this_thread::at_thread_exit([&] { log.add("hook 2"); });
            qen_kelvo::this_thread::at_thread_exit([&] { log.add("hook 3"); });
            log.add("body");
        });
        join_in_time(t);
    }
    exit_log = nullptr;
    const std::vector<std::string> ran = log.lines();
    say("registered at_thread_exit hooks 1, 2, 3 and stored one thread_specific_ptr value");
    say("ran: " + joined(ran));
    return ran == std::vector<std::string>{"body", "hook 3", "hook 2", "hook 1", "storage cleanup"};
}

// The mutex and condition of a notification at thread exit are used by the
// ending thread up to its very end, so they live as long as the program.
qen_kelvo::mutex result_mutex;
qen_kelvo::condition_variable result_ready;
int result = 0;
bool result_hook_ran = false;

bool notified_at_thread_exit() {
    int seen = 0;
    bool hook_seen = false;
    bool woke = false;
    // The waiter is a thread of its own, so that the tour can give it a
    // deadline even if the mutex were never given back.
    qen_kelvo::thread waiter([&] {
        lock_type lock(result_mutex);
        woke = result_ready.wait_for(lock, patience, [] { return result != 0; });
        seen = result;
        hook_seen = result_hook_ran;
    });
    event_count detached;
    qen_kelvo::thread worker([&] {
        // Detached before it ends, the thread destroys its own record: the
        // mutex is unlocked by the thread that locked it.
        if (!detached.wait_for(1)) return;
        qen_kelvo::this_thread::at_thread_exit([] { result_hook_ran = true; });
        lock_type lock(result_mutex);
        result = 7;
        qen_kelvo::notify_all_at_thread_exit(result_ready, std::move(lock));
    });
    worker.detach();
    detached.raise();
    join_in_time(waiter);
    say("a detached thread set result 7, then handed its locked mutex to notify_all_at_thread_exit");
    say("the waiter woke and saw result " + std::to_string(seen) +
        "; the thread's exit hook had run: " + yes_no(hook_seen));
    return woke && seen == 7 && hook_seen;
}

// ---- futures --------------------------------------------------------------

bool future_ready_at_thread_exit() {
    qen_kelvo::promise<int> answer;
    qen_kelvo::future<int> f = answer.get_future();
    event_count body_done;
    qen_kelvo::thread t([&] {
        answer.set_value_at_thread_exit(42);
        qen_kelvo::this_thread::at_thread_exit([&] { body_done.raise(); });
    });

    const bool ran = body_done.wait_for(1);
    const bool ready_early = f.wait_for(100ms) == qen_kelvo::future_status::ready;
    say("the thread called set_value_at_thread_exit(42) and ran to its end");
    say(std::string("ready while its handle still holds the record: ") + yes_no(ready_early));
    join_in_time(t);
    const bool ready = f.wait_for(patience) == qen_kelvo::future_status::ready;
    const int value = ready ? f.get() : -1;
    say(std::string("ready after join(): ") + yes_no(ready) + "; get() = " + std::to_string(value));
    return ran && !ready_early && ready && value == 42;
}

// ---- once regions ---------------------------------------------------------

// Several threads race into one once region; the initialiser runs exactly
// once and every thread sees what it wrote.
bool once_region_raced_by_threads() {
    constexpr int thread_count = 8;
    qen_kelvo::once_flag flag;
    std::atomic<int> initialiser_runs{0};
    int value = 0;  // written by the initialiser only, read by every thread after call_once
    std::atomic<int> saw_value{0};
    std::atomic<int> arrived{0};
    const auto start_by = std::chrono::steady_clock::now() + patience;

    std::vector<qen_kelvo::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&] {
            // Start together, so that the calls really overlap.
            arrived.fetch_add(1);
            while (arrived.load() < thread_count && std::chrono::steady_clock::now() < start_by) {
                qen_kelvo::this_thread::yield();
            }
            qen_kelvo::call_once(flag, [&] {
                initialiser_runs.fetch_add(1);
                value = 42;
            });
            if (value == 42) saw_value.fetch_add(1);
        });
    }
    for (qen_kelvo::thread& t : threads) join_in_time(t);

    say(std::to_string(thread_count) + " threads called call_once on one once_flag");
    say("the initialiser ran " + std::to_string(initialiser_runs.load()) + " time(s); " +
        std::to_string(saw_value.load()) + " thread(s) saw its result");
    return initialiser_runs.load() == 1 && saw_value.load() == thread_count && flag.done();
}

// An initialiser that throws rolls its region back: the exception reaches
// the caller and the next call runs the initialiser again.
bool once_region_rolled_back() {
    qen_kelvo::once_flag flag;
    int attempts = 0;
    bool caught = false;
    try {
        qen_kelvo::call_once(flag, [&] {
            ++attempts;
            throw std::runtime_error("first attempt fails");
        });
    } catch (const std::runtime_error& e) {
        caught = true;
        say(std::string("the first initialiser threw \"") + e.what() + "\"; the region is not done");
    }
    const bool done_after_failure = flag.done();
    qen_kelvo::call_once(flag, [&] { ++attempts; });
    qen_kelvo::call_once(flag, [&] { ++attempts; });
    say("two more calls: the initialiser ran " + std::to_string(attempts) +
        " time(s) in all, and the region is " + (flag.done() ? "done" : "not done"));
    return caught && !done_after_failure && attempts == 2 && flag.done();
}

// ---- locking --------------------------------------------------------------

// A mutex held through unique_lock keeps a shared counter exact.
bool mutex_and_unique_lock() {
    constexpr int thread_count = 4;
    constexpr int increments = 10000;
    qen_kelvo::mutex m;
    long counter = 0;

    std::vector<qen_kelvo::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < increments; ++k) {
                lock_type lock(m);
                ++counter;
            }
        });
    }
    for (qen_kelvo::thread& t : threads) join_in_time(t);

    say(std::to_string(thread_count) + " threads x " + std::to_string(increments) +
        " locked increments: counter = " + std::to_string(counter));
    return counter == static_cast<long>(thread_count) * increments;
}

// A misused lock reports a lock_error with an error number and a fixed text.
bool lock_errors() {
    bool ok = true;

    lock_type without_mutex;
    try {
        without_mutex.lock();
        say("lock() on a unique_lock without a mutex did not throw");
        ok = false;
    } catch (const qen_kelvo::lock_error& e) {
        say(std::string("lock() without a mutex: lock_error \"") + e.what() + "\"");
        say("  error number " + std::to_string(e.code().value()) + " in category \"" +
            e.code().category().name() + "\"");
        ok = ok && e.code().value() == EPERM &&
             std::string(e.what()).rfind("kelvo unique_lock has no mutex", 0) == 0;
    }

    qen_kelvo::mutex m;
    lock_type owner(m);
    try {
        owner.lock();
        say("a second lock() on an owning unique_lock did not throw");
        ok = false;
    } catch (const qen_kelvo::lock_error& e) {
        say(std::string("second lock() while owning: lock_error \"") + e.what() + "\"");
        say("  error number " + std::to_string(e.code().value()) + "; the lock still owns its mutex: " +
            yes_no(owner.owns_lock()));
        ok = ok && e.code().value() == EDEADLK && owner.owns_lock();
    }
    return ok;
}

// ---- future errors --------------------------------------------------------

// The error category of futures names each future_errc code, and a future
// error's what() is that message.
bool future_category_messages() {
    const qen_kelvo::system::error_category& category = qen_kelvo::future_category();
    say(std::string("future_category().name() = \"") + category.name() + "\"");
    bool ok = std::string(category.name()) == "future" &&
              &category == &qen_kelvo::thread_detail::future_error_category_var;

    const std::string unspecified = "unspecified future_errc value\n";
    std::vector<std::string> texts;
    for (int code = 1; code <= 4; ++code) {
        texts.push_back(category.message(code));
        say("message(" + std::to_string(code) + ") = \"" + visible(texts.back()) + "\"");
        ok = ok && !texts.back().empty() && texts.back() != unspecified;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) ok = ok && texts[i] != texts[j];
    }
    const std::string other = category.message(5);
    say("message(5) = \"" + visible(other) + "\"");
    ok = ok && other == unspecified;

    // A promise that goes away unsatisfied breaks its future.
    qen_kelvo::future<int> orphan;
    {
        qen_kelvo::promise<int> dropped;
        orphan = dropped.get_future();
    }
    try {
        (void)orphan.get();
        say("get() on a broken promise's future did not throw");
        ok = false;
    } catch (const qen_kelvo::future_error& e) {
        say(std::string("get() after the promise went away: future_error \"") + visible(e.what()) +
            "\", code " + std::to_string(e.code().value()));
        ok = ok && e.code() == qen_kelvo::make_error_code(qen_kelvo::future_errc::broken_promise) &&
             e.what() == category.message(1);
    }
    return ok;
}

// ---- processor counts -----------------------------------------------------

bool processor_counts() {
    const unsigned logical = qen_kelvo::thread::hardware_concurrency();
    const unsigned physical = qen_kelvo::thread::physical_concurrency();
    say("thread::hardware_concurrency() = " + std::to_string(logical) + " logical processor(s)");
    say("thread::physical_concurrency() = " + std::to_string(physical) + " physical core(s)");
    // A core holds one logical processor or more; an unknown count is 0 for both.
    return logical == 0 ? physical == 0 : (physical >= 1 && physical <= logical);
}

// ---- structured threads ---------------------------------------------------

// A pool's running task is cancelled: its worker is interrupted in the
// task's sleep, the task's future holds thread_interrupted, and the worker
// goes on with the next task.
bool pool_task_cancelled_while_running() {
    qen_kelvo::thread_pool_options options;
    options.name = "tour";
    qen_kelvo::thread_pool pool(2, options);
    event_count started;
    std::string worker_name;
    auto slow = pool.submit_cancellable([&] {
        worker_name = qen_kelvo::this_thread::get_name();
        started.raise();
        qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
    });
    const bool running = started.wait_for(1);
    say(std::string("a task started on worker \"") + worker_name + "\" and sleeps for an hour: " +
        yes_no(running));
    if (!running) return false;
    const bool cancelled = slow.control.cancel() == qen_kelvo::cancel_status::interrupted;
    say(std::string("task_control::cancel() interrupted the running task: ") + yes_no(cancelled));
    if (slow.result.wait_for(patience) != qen_kelvo::future_status::ready) {
        stop_tour("the cancelled task did not end within 10 s");
    }
    bool interrupted = false;
    try {
        slow.result.get();
    } catch (const qen_kelvo::thread_interrupted&) {
        interrupted = true;
    }
    say(std::string("its future holds thread_interrupted: ") + yes_no(interrupted));
    auto next = pool.submit([](int a, int b) { return a * b; }, 6, 7);
    if (next.wait_for(patience) != qen_kelvo::future_status::ready) {
        stop_tour("the next task did not end within 10 s");
    }
    const bool goes_on = next.get() == 42;
    say(std::string("the worker went on: the next task returned 6 * 7 = 42: ") + yes_no(goes_on));
    return cancelled && interrupted && goes_on;
}

// A scope's failing child interrupts its siblings, and join() rethrows the
// failure once every child has ended. The children use the caller's locals:
// the scope joins them before it goes.
bool scope_failure_interrupts_siblings() {
    event_count waiting;
    event_count cancelled;
    std::string failure;
    qen_kelvo::thread_scope scope;
    for (int i = 0; i < 3; ++i) {
        scope.spawn([&] {
            waiting.raise();
            try {
                qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
            } catch (const qen_kelvo::thread_interrupted&) {
                cancelled.raise();
                throw;  // a cancelled child is no failure
            }
        });
    }
    const bool all_waiting = waiting.wait_for(3);
    say(std::string("3 children sleep for an hour: ") + yes_no(all_waiting));
    if (!all_waiting) return false;
    scope.spawn([] { throw std::runtime_error("no route to host"); });
    // The failure alone must end the siblings' hour-long sleeps.
    if (!cancelled.wait_for(3)) stop_tour("the siblings were not interrupted within 10 s");
    try {
        scope.join();
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    say("a fourth child throws std::runtime_error(\"no route to host\")");
    say("join() rethrew: \"" + failure + "\"");
    say("siblings interrupted by the failure: " + std::to_string(cancelled.count()) + " of 3");
    return failure == "no route to host" && cancelled.count() == 3;
}

// A pipeline of stages in a thread_group, stopped as a whole: interrupt_all()
// ends each stage at its next interruption point, join_all() waits for all.
bool group_pipeline_stopped() {
    qen_kelvo::mutex m;
    qen_kelvo::condition_variable moved;
    std::vector<int> stage_items(3, 0);  // guarded by m
    event_count stopped;
    qen_kelvo::thread_group pipeline;
    for (int stage = 0; stage < 3; ++stage) {
        pipeline.create_thread([&, stage] {
            try {
                for (;;) {
                    lock_type lock(m);
                    // The first stage makes items; each later one takes what
                    // the stage before it holds.
                    moved.wait(lock, [&] { return stage == 0 || stage_items[stage - 1] > 0; });
                    if (stage > 0) --stage_items[stage - 1];
                    ++stage_items[stage];
                    lock.unlock();
                    moved.notify_all();
                    qen_kelvo::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } catch (const qen_kelvo::thread_interrupted&) {
                stopped.raise();
                throw;
            }
        });
    }
    bool flowing = false;
    {
        lock_type lock(m);
        flowing = moved.wait_for(lock, patience, [&] { return stage_items[2] >= 3; });
    }
    say(std::string("3 stages in a thread_group; items reached the last stage: ") + yes_no(flowing));
    pipeline.interrupt_all();
    if (!stopped.wait_for(3)) stop_tour("the stages did not stop within 10 s");
    pipeline.join_all();
    say("interrupt_all() then join_all(): stages stopped by thread_interrupted: " +
        std::to_string(stopped.count()) + " of " + std::to_string(pipeline.size()));
    return flowing && stopped.count() == 3;
}

// ---- the checked mode -----------------------------------------------------

// Reads what the checked mode writes to standard error while `body` runs.
template <class Body>
std::string standard_error_of(Body body) {
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) return "";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

// Two threads take two mutexes in opposite orders, one after the other, so
// that this run never deadlocks; the checked mode reports the cycle all the
// same, naming both threads.
bool lock_order_finding() {
    const std::string report = standard_error_of([] {
        qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report);
        {
            qen_kelvo::mutex accounts;
            qen_kelvo::mutex audit_log;
            auto start = [](const char* name, std::function<void()> body) {
                qen_kelvo::thread_attributes attributes;
                attributes.set_name(name);
                return qen_kelvo::thread(attributes, std::move(body));
            };
            qen_kelvo::thread transfer = start("transfer", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
                qen_kelvo::lock_guard<qen_kelvo::mutex> b(audit_log);
            });
            join_in_time(transfer);
            qen_kelvo::thread audit = start("audit", [&] {
                qen_kelvo::lock_guard<qen_kelvo::mutex> b(audit_log);
                qen_kelvo::lock_guard<qen_kelvo::mutex> a(accounts);
            });
            join_in_time(audit);
        }  // the mutexes leave the graph while the checks are on
        qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::off);
    });
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = report.find('\n', at);
        lines.push_back(report.substr(at, end - at));
        at = end == std::string::npos ? report.size() : end + 1;
    }
    say("thread \"transfer\" took accounts, then audit_log; thread \"audit\" the other way round");
    say("QEN_KELVO_CHECKS=report (set_checks) printed, stacks left out:");
    bool cycle = false, names_audit = false, names_transfer = false;
    for (const std::string& line : lines) {
        if (line.rfind("    #", 0) == 0) continue;
        say("  " + line);
        cycle = cycle || line.rfind("qen_kelvo checks: lock-order cycle of 2 mutexes", 0) == 0;
        names_audit = names_audit || line.find("thread \"audit\"") != std::string::npos;
        names_transfer = names_transfer || line.find("thread \"transfer\"") != std::string::npos;
    }
    return cycle && names_audit && names_transfer;
}

// ---- C++20 stop tokens ----------------------------------------------------

#if defined(__cpp_lib_jthread)
// interrupt() reaches standard code waiting with a std::stop_token, and a
// std::stop_source's request interrupts a library thread.
bool stop_token_bridge() {
    std::mutex m;
    std::condition_variable_any cv;
    bool callback_ran = false;
    bool wait_returned = false;
    event_count token_taken;
    qen_kelvo::thread standard_code([&] {
        std::stop_token token = qen_kelvo::this_thread::get_stop_token();
        std::stop_callback goodbye(token, [&] { callback_ran = true; });
        token_taken.raise();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, token, [] { return false; });  // ends on the stop request only
        wait_returned = true;
    });
    // The request comes after the token was taken: interrupt() itself must
    // forward it to the token.
    if (!token_taken.wait_for(1)) stop_tour("the thread did not take its stop token within 10 s");
    standard_code.interrupt();
    join_in_time(standard_code);
    say(std::string("thread::interrupt() ran a std::stop_callback: ") + yes_no(callback_ran) +
        "; ended a condition_variable_any wait on the token: " + yes_no(wait_returned));

    std::stop_source source;
    bool interrupted = false;
    qen_kelvo::thread sleeper([&] {
        try {
            qen_kelvo::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const qen_kelvo::thread_interrupted&) {
            interrupted = true;
        }
    });
    {
        qen_kelvo::interrupt_on_stop link(source.get_token(), sleeper);
        source.request_stop();
    }
    join_in_time(sleeper);
    say(std::string("std::stop_source::request_stop() interrupted a library thread's sleep: ") +
        yes_no(interrupted));
    return callback_ran && wait_returned && interrupted;
}
#else
bool stop_token_bridge() {
    say("built as C++17: the bridge is the C++20 side of the headers (std::stop_token)");
    return true;
}
#endif

struct step {
    const char* title;
    bool (*run)();
};

const step steps[] = {
    {"threads started with arguments", threads_started},
    {"a worker interrupted in a condition wait", interrupted_in_condition_wait},
    {"a worker interrupted in a sleep", interrupted_in_sleep},
    {"a timed join that times out, then one that succeeds", timed_join},
    {"per-thread storage cleaned up at thread end", storage_cleaned_up},
    {"exit hooks fire newest first, then storage cleanups", exit_hooks_in_order},
    {"a condition notified at thread exit", notified_at_thread_exit},
    {"a future made ready at thread exit", future_ready_at_thread_exit},
    {"once region raced by several threads", once_region_raced_by_threads},
    {"once region rolled back by a throwing initialiser", once_region_rolled_back},
    {"mutex and unique_lock", mutex_and_unique_lock},
    {"lock errors and their text", lock_errors},
    {"future errors and their category", future_category_messages},
    {"logical and physical processor counts", processor_counts},
    {"a pool whose running task is cancelled", pool_task_cancelled_while_running},
    {"a scope whose failing child interrupts its siblings", scope_failure_interrupts_siblings},
    {"a pipeline in a thread group, stopped as a whole", group_pipeline_stopped},
    {"a lock-order cycle found by the checked mode on a run that never deadlocks", lock_order_finding},
    {"C++20 stop tokens and interruption, both ways", stop_token_bridge},
};

}  // namespace

int main() {
    int failed = 0;
    int number = 0;
    for (const step& s : steps) {
        std::printf("%d. %s\n", ++number, s.title);
        bool ok = false;
        try {
            ok = s.run();
        } catch (const std::exception& e) {
            say(std::string("unexpected exception: ") + e.what());
        } catch (...) {
            say("unexpected exception of an unknown type");
        }
        std::printf("    -> %s\n", ok ? "ok" : "FAILED");
        if (!ok) ++failed;
    }
    std::printf("tour: %d of %d steps behaved\n", number - failed, number);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
