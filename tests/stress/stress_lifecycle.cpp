// Many threads through their whole life at once.
//
// Each round starts a set of worker threads (some of them with detached
// attributes) whose bodies walk through random steps until the round is
// released: interruptible sleeps, condition waits (untimed and timed),
// runs of explicit interruption points, joins of child threads and of other
// workers, waits on a future, and regions with interruption disabled and
// restored. Several reaper threads, each with handles of its own to the same
// records, interrupt the workers at random moments and then join, time-join
// (with short deadlines, again and again) or detach them, all at once. Every
// body registers an exit callback, two storage values (deleted and cleaned
// up by a function), an at-exit notification and a future made ready at
// thread exit. A few threads that the library did not start register the
// same hooks.
//
// About a third of the workers are targets: the main thread makes exactly
// one interruption request to each, at a random moment, and nothing else
// interrupts them. A target runs until its request is delivered, release or
// not, and in half of its steps blocks in a wait that only an interruption
// can end. The round's condition is notified only by the release, and its
// future made ready only then: nothing else ends a wait on them.
//
// Checked, whatever the schedule:
//   * every request to a target is delivered, once (requests == deliveries
//     for the targets of each round; a target that is never woken fails the
//     round's phase);
//   * every sleep, timed wait and timed join that ends without being woken
//     ends neither before its deadline nor long after it;
//   * every worker record is destroyed exactly once, after its thread
//     finished and was joined or detached, with its exit work drained;
//   * every exit callback (and the callback it registers, when it does) and
//     every storage cleanup ran exactly once;
//   * every at-exit notification fired: its mutex was locked and unlocked
//     exactly once each and can be taken again; every future made ready at
//     thread exit is ready with its thread's value; every record made its
//     states ready before it let go of them;
//   * every object captured by a body, a callback or a child is destroyed;
//   * every native thread was created once and reaped exactly once
//     (pthread_join or pthread_detach), except those started detached,
//     which are reaped by nobody;
//   * no handle is left joinable (a joinable handle ends the program);
//   * a handle joined after its thread was reaped through another handle,
//     by a thread started only then, joins without error.
// The counts of calls come from the test-only POSIX interposer; where it is
// not in effect (under some sanitizers) those checks are left out and the
// program says so.
//
// `stress_lifecycle join_cycles` instead makes cycles of two and three
// library threads that join each other, and breaks each with interrupt():
// interrupt() returns, every join ends and every member is joined.
#include "posix_interposer.hpp"
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The mutex handed over with an at-exit notification is unlocked by the
// thread that destroys the record, in general not the one that locked it.
// POSIX default mutexes allow that on this platform and the library relies
// on it, but ThreadSanitizer reports every unlock by another thread. Its runs
// suppress exactly those reports, made from a record's destructor. The
// suppressions name the destructor, also under the name of the derived
// destructor that shares its code (clang), and the worker records' own
// destruction (named in the deleter's frame when the destructors are inlined):
// records destroyed on another thread than their own are worker records here.
QK_TSAN_SUPPRESSIONS(
    "mutex:qen_kelvo::detail::thread_data_base::~thread_data_base\n"
    "mutex:qen_kelvo::detail::externally_launched_thread::~externally_launched_thread\n"
    "mutex:worker_record\n")

namespace {

namespace qk = qen_kelvo;
using qk_stress::chance;
using qk_stress::pick;
using qk_test::function;
using std::chrono::microseconds;

constexpr unsigned max_workers = 16;
constexpr unsigned external_threads = 2;
constexpr unsigned max_ids = max_workers + external_threads;
constexpr unsigned reapers = 4;

// Where a body was when its interruption was delivered.
enum class step : unsigned {
    sleep_for,
    sleep_until,
    wait,
    wait_for,
    wait_until,
    points,
    join_child,
    join_peer,
    future_wait,
    restored,
    count
};
constexpr unsigned step_count = static_cast<unsigned>(step::count);
const char* const step_names[step_count] = {
    "interrupted in sleep_for",   "interrupted in sleep_until", "interrupted in wait",
    "interrupted in wait_for",    "interrupted in wait_until",  "interrupted at explicit point",
    "interrupted in child join",  "interrupted in peer join",   "interrupted in future wait",
    "interrupted on re-enabling",
};

struct figures_t {
    std::atomic<unsigned long long> threads_started{0};
    std::atomic<unsigned long long> workers{0};
    std::atomic<unsigned long long> children{0};
    std::atomic<unsigned long long> external{0};
    std::atomic<unsigned long long> detached_starts{0};
    std::atomic<unsigned> live{0};
    std::atomic<unsigned> max_live{0};
    std::atomic<unsigned long long> steps{0};
    std::atomic<unsigned long long> interrupts{0};
    std::atomic<unsigned long long> target_requests{0};
    std::atomic<unsigned long long> delivered[step_count]{};
    std::atomic<unsigned long long> joins{0};
    std::atomic<unsigned long long> timed_joins{0};
    std::atomic<unsigned long long> timed_join_timeouts{0};
    std::atomic<unsigned long long> detaches{0};
    std::atomic<unsigned long long> peer_joins{0};
    std::atomic<unsigned long long> late_joins{0};
    std::atomic<unsigned long long> destroyed_elsewhere{0};
    std::atomic<unsigned long long> reaping_checks{0};
} figures;

// Objects captured by bodies, callbacks and children: every copy made is
// destroyed.
std::atomic<long> live_captures{0};
struct capture {
    capture() noexcept { ++live_captures; }
    capture(const capture&) noexcept { ++live_captures; }
    capture(capture&&) noexcept { ++live_captures; }
    capture& operator=(const capture&) = default;
    ~capture() { --live_captures; }
};

struct notification_slot {
    qk::mutex m;
    qk::condition_variable cv;
    bool registered = false;
};

struct round_context {
    round_context(unsigned r, unsigned n) : round(r), workers(n), release_future(release.get_future().share()) {}

    const unsigned round;
    const unsigned workers;

    // The round's release: a flag, a condition notified only by the
    // release, and a future made ready by it. Nothing else wakes a wait on
    // them, so a lost notification leaves the waiter asleep.
    qk::mutex m;
    qk::condition_variable cv;
    bool released = false;
    std::atomic<bool> released_flag{false};
    qk::promise<void> release;
    qk::shared_future<void> release_future;
    // Never notified and never made ready: targets block on them until
    // they are interrupted.
    qk::condition_variable silent_cv;
    qk::promise<void> never;
    qk::shared_future<void> never_future{never.get_future().share()};

    // Targets: workers that get exactly one request each, from the main
    // thread, and keep reaching interruption points with interruption
    // enabled until it is delivered.
    std::atomic<unsigned> target_deliveries{0};

    // Per thread of the round.
    std::atomic<unsigned> destroyed[max_ids]{};
    std::atomic<bool> destroyed_well[max_ids]{};
    std::atomic<unsigned> exit_callbacks[max_ids]{};
    std::atomic<unsigned> nested_callbacks[max_ids]{};
    bool nested_expected[max_ids]{};
    std::atomic<unsigned> deleted_values[max_ids]{};
    std::atomic<unsigned> cleaned_values[max_ids]{};
    notification_slot notes[max_ids];
    std::atomic<unsigned> children{0};

    std::atomic<unsigned> released_states[max_ids]{};
    std::atomic<bool> released_ready[max_ids]{};
    std::mutex done_mutex;
    std::condition_variable done_cond;
    unsigned released_total = 0;

    void note_destroyed(unsigned id, bool well) {
        destroyed_well[id] = well;
        ++destroyed[id];
    }
    // The last work of a record's destruction that touches this context is
    // done: the context may go once every record of the round got here.
    void note_released(unsigned id, bool ready) {
        released_ready[id] = ready;
        ++released_states[id];
        std::lock_guard<std::mutex> lock(done_mutex);
        ++released_total;
        done_cond.notify_all();
    }
};

// The value of the storage slot cleaned up by delete.
struct deleted_value {
    round_context* ctx;
    unsigned id;
    capture c;
    ~deleted_value() { ++ctx->deleted_values[id]; }
};
qk::thread_specific_ptr<deleted_value> deleted_slot;

// The value of the storage slot cleaned up by a function.
struct cleaned_value {
    round_context* ctx;
    unsigned id;
};
void clean_value(cleaned_value* v) {
    ++v->ctx->cleaned_values[v->id];
    delete v;
}
qk::thread_specific_ptr<cleaned_value> cleaned_slot(&clean_value);

struct nested_callback {
    round_context* ctx;
    unsigned id;
    capture c;
    void operator()() const { ++ctx->nested_callbacks[id]; }
};

struct exit_callback {
    round_context* ctx;
    unsigned id;
    capture c;
    void operator()() const {
        ++ctx->exit_callbacks[id];
        // Registered during the drain: it runs in the same drain.
        if (ctx->nested_expected[id]) qk::this_thread::at_thread_exit(nested_callback{ctx, id, capture()});
    }
};

// The state registered last by every thread: a record fires its exit
// notifications, then makes its states ready, and only then releases them,
// so when this one goes the record is done with the round's objects. (The
// record's own destructor body runs before any of that.)
struct release_sentinel final : qk::detail::shared_state_base {
    release_sentinel(round_context& c, unsigned i) : ctx(c), id(i) {}
    ~release_sentinel() override { ctx.note_released(id, ready); }
    round_context& ctx;
    const unsigned id;
};

// The hooks every thread of a round registers, library-started or not.
void register_hooks(round_context& ctx, unsigned id, qk::promise<unsigned>& result) {
    qk::this_thread::at_thread_exit(exit_callback{&ctx, id, capture()});
    deleted_slot.reset(new deleted_value{&ctx, id, capture()});
    cleaned_slot.reset(new cleaned_value{&ctx, id});
    {
        qk::unique_lock<qk::mutex> lock(ctx.notes[id].m);
        ctx.notes[id].registered = true;
        qk::notify_all_at_thread_exit(ctx.notes[id].cv, std::move(lock));
    }
    result.set_value_at_thread_exit(id);
    qk::detail::make_ready_qen_kelvoat_thread_exit(std::make_shared<release_sentinel>(ctx, id));
}

struct child_body {
    capture c;
    unsigned sleep_us;
    void operator()() const { qk::this_thread::sleep_for(microseconds(sleep_us)); }
};

// Longer than any phase may last: a wait of this length ends only by
// notification or interruption.
constexpr std::chrono::hours forever{1};

using steady = std::chrono::steady_clock;
using system_clock = std::chrono::system_clock;

class worker_record final : public qk::detail::thread_data_base {
public:
    worker_record(round_context& ctx, unsigned id, qk::promise<unsigned> result)
        : ctx_(ctx), id_(id), result_(std::move(result)) {}

    ~worker_record() override {
        const bool well = finished && join_claimed && join_completed && !keep_alive &&
                          exit_callbacks == nullptr && tss_entries.empty() && wait_cond == nullptr &&
                          (!peer || !peer->joinable());
        if (!pthread_equal(pthread_self(), native_thread)) ++figures.destroyed_elsewhere;
        ctx_.note_destroyed(id_, well);
    }

    // A handle of a worker with a higher number, or nothing.
    std::unique_ptr<qk::thread> peer;
    bool detach_peer = false;
    // A target runs until its one request is delivered, release or not.
    bool target = false;

    void run() override {
        const unsigned now_live = ++figures.live;
        qk_stress::raise_to(figures.max_live, now_live);
        struct live_guard {
            ~live_guard() { --figures.live; }
        } live;
        register_hooks(ctx_, id_, result_);
        // The peer handle is given up on every way out of the body.
        struct peer_guard {
            worker_record& r;
            ~peer_guard() {
                if (!r.peer || !r.peer->joinable()) return;
                qk::this_thread::disable_interruption no_interruption;
                if (r.detach_peer) {
                    r.peer->detach();
                    ++figures.detaches;
                } else {
                    r.peer->join();
                    ++figures.peer_joins;
                }
            }
        } peer_release{*this};

        // A shared_future object belongs to one thread at a time: each body
        // waits on its own copy.
        release_ = ctx_.release_future;
        std::mt19937 g = qk_stress::generator(ctx_.round, 1000 + id_);
        step where = step::points;
        try {
            while (target || !ctx_.released_flag.load(std::memory_order_acquire)) {
                where = static_cast<step>(pick(g, 0, step_count - 1));
                // A target blocks until it is interrupted in half of its steps.
                if (target && chance(g, 50)) {
                    block_until_interrupted(where, g);
                    QK_CHECK(false, "round %u: target %u: a wait that only an interruption can end returned",
                             ctx_.round, id_);
                }
                run_step(where, g);
                ++figures.steps;
            }
        } catch (const qk::thread_interrupted&) {
            ++figures.delivered[static_cast<unsigned>(where)];
            if (target) ++ctx_.target_deliveries;
            throw;  // ends the thread normally
        }
    }

private:
    void run_step(step where, std::mt19937& g) {
        switch (where) {
        // A sleep or a timed wait that ends without interruption must not
        // end before its deadline.
        case step::sleep_for: {
            const microseconds d(pick(g, 0, 1500));
            const auto begin = steady::now();
            qk::this_thread::sleep_for(d);
            QK_CHECK_TIMED_OUT("sleep_for", begin + d, steady::now());
            break;
        }
        case step::sleep_until:
            if (chance(g, 50)) {
                const auto tp = steady::now() + microseconds(pick(g, 0, 1500));
                qk::this_thread::sleep_until(tp);
                QK_CHECK_TIMED_OUT("sleep_until(steady_clock)", tp, steady::now());
            } else {
                const auto tp = system_clock::now() + microseconds(pick(g, 0, 1500));
                qk::this_thread::sleep_until(tp);
                QK_CHECK_TIMED_OUT("sleep_until(system_clock)", tp, system_clock::now());
            }
            break;
        case step::wait:
        case step::wait_for:
        case step::wait_until: {
            // Only the release notifies this condition: an untimed wait
            // that misses it sleeps until the watchdog fires.
            qk::unique_lock<qk::mutex> lock(ctx_.m);
            const auto released = [&] { return ctx_.released; };
            if (where == step::wait) {
                ctx_.cv.wait(lock, released);
            } else if (where == step::wait_for) {
                const microseconds d(pick(g, 0, 1500));
                const auto begin = steady::now();
                if (!ctx_.cv.wait_for(lock, d, released)) QK_CHECK_TIMED_OUT("wait_for", begin + d, steady::now());
            } else {
                const auto tp = system_clock::now() + microseconds(pick(g, 0, 1500));
                if (!ctx_.cv.wait_until(lock, tp, released)) {
                    QK_CHECK_TIMED_OUT("wait_until(system_clock)", tp, system_clock::now());
                }
            }
            break;
        }
        case step::points: {
            // Explicit points, with the processor given up now and then,
            // for up to 1.5 ms.
            const auto until = std::chrono::steady_clock::now() + microseconds(pick(g, 0, 1500));
            for (unsigned i = 1; std::chrono::steady_clock::now() < until; ++i) {
                qk::this_thread::interruption_point();
                if (i % 16 == 0) qk::this_thread::yield();
            }
            qk::this_thread::interruption_point();
            break;
        }
        case step::join_child: {
            qk::scoped_thread child(child_body{capture(), pick(g, 0, 1000)});
            ++ctx_.children;
            ++figures.children;
            if (chance(g, 50)) {
                child.join();
            } else {
                for (;;) {
                    const microseconds d(pick(g, 0, 400));
                    const auto begin = steady::now();
                    if (child.get().try_join_for(d)) break;
                    QK_CHECK_TIMED_OUT("a child's try_join_for", begin + d, steady::now());
                }
            }
            break;
        }
        case step::join_peer:
            if (peer && peer->joinable()) {
                peer->join();
                ++figures.peer_joins;
            } else {
                qk::this_thread::interruption_point();
            }
            break;
        case step::future_wait:
            if (chance(g, 30)) {
                release_.wait();
            } else {
                const microseconds d(pick(g, 0, 1500));
                const auto begin = steady::now();
                if (release_.wait_for(d) == qk::future_status::timeout) {
                    QK_CHECK_TIMED_OUT("a future's wait_for", begin + d, steady::now());
                }
            }
            break;
        case step::restored: {
            qk::this_thread::disable_interruption off;
            QK_CHECK(!qk::this_thread::interruption_enabled());
            // Neither a point nor a sleep delivers anything here.
            qk::this_thread::interruption_point();
            qk::this_thread::sleep_for(microseconds(pick(g, 0, 500)));
            {
                qk::this_thread::restore_interruption on(off);
                QK_CHECK(qk::this_thread::interruption_enabled());
                qk::this_thread::interruption_point();
            }
            QK_CHECK(!qk::this_thread::interruption_enabled());
            break;
        }
        case step::count:
            break;
        }
    }

    // The blocking form of each step: it can end only by thread_interrupted.
    void block_until_interrupted(step where, std::mt19937& g) {
        switch (where) {
        case step::sleep_for:
            qk::this_thread::sleep_for(forever);
            break;
        case step::sleep_until:
            if (chance(g, 50)) {
                qk::this_thread::sleep_until(steady::now() + forever);
            } else {
                qk::this_thread::sleep_until(system_clock::now() + forever);
            }
            break;
        case step::wait:
        case step::wait_for:
        case step::wait_until: {
            qk::unique_lock<qk::mutex> lock(ctx_.m);
            const auto never = [] { return false; };
            if (where == step::wait) {
                ctx_.silent_cv.wait(lock, never);
            } else if (where == step::wait_for) {
                (void)ctx_.silent_cv.wait_for(lock, forever, never);
            } else {
                (void)ctx_.silent_cv.wait_until(lock, system_clock::now() + forever, never);
            }
            break;
        }
        case step::points:
            for (unsigned i = 1;; ++i) {
                qk::this_thread::interruption_point();
                if (i % 16 == 0) qk::this_thread::yield();
            }
        case step::join_child: {
            // The child runs until it is interrupted: the scoped handle
            // interrupts and joins it when the target's join is interrupted.
            qk::scoped_thread child([] { qk::this_thread::sleep_for(forever); });
            ++ctx_.children;
            ++figures.children;
            if (chance(g, 50)) {
                child.join();
            } else {
                (void)child.get().try_join_for(forever);
            }
            break;
        }
        case step::future_wait: {
            qk::shared_future<void> never = ctx_.never_future;
            if (chance(g, 50)) {
                never.wait();
            } else {
                (void)never.wait_for(forever);
            }
            break;
        }
        case step::join_peer:
        case step::restored:
        case step::count: {
            // Interruption disabled, then enabled again: the request made
            // meanwhile is delivered by the next point.
            qk::this_thread::disable_interruption off;
            qk::this_thread::sleep_for(microseconds(pick(g, 0, 300)));
            qk::this_thread::restore_interruption on(off);
            for (;;) qk::this_thread::sleep_for(forever);
        }
        }
    }

    round_context& ctx_;
    const unsigned id_;
    qk::promise<unsigned> result_;
    qk::shared_future<void> release_;
};

enum class action { join, timed_join, timed_join_until, detach };

struct reaper_plan {
    struct event {
        unsigned at_us;
        std::size_t handle;
    };
    std::vector<qk::thread> handles;
    std::vector<action> actions;
    std::vector<event> interrupts;
    std::chrono::steady_clock::time_point start;  // of the interruption times
};

void run_reaper(reaper_plan& plan, qk_stress::stream from) {
    std::mt19937 g = from.generator();
    const std::chrono::steady_clock::time_point start = plan.start;
    std::sort(plan.interrupts.begin(), plan.interrupts.end(),
              [](const reaper_plan::event& a, const reaper_plan::event& b) { return a.at_us < b.at_us; });
    for (const reaper_plan::event& e : plan.interrupts) {
        std::this_thread::sleep_until(start + microseconds(e.at_us));
        plan.handles[e.handle].interrupt();
        ++figures.interrupts;
    }
    std::vector<std::size_t> order(plan.handles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), g);
    for (const std::size_t i : order) {
        qk::thread& h = plan.handles[i];
        QK_CHECK(h.joinable(), "a reaper's handle was emptied behind its back");
        switch (plan.actions[i]) {
        case action::join:
            h.join();
            ++figures.joins;
            break;
        case action::timed_join:
            for (;;) {
                const microseconds d(pick(g, 0, 3000));
                const auto begin = steady::now();
                if (h.try_join_for(d)) break;
                QK_CHECK_TIMED_OUT("try_join_for", begin + d, steady::now());
                ++figures.timed_join_timeouts;
            }
            ++figures.timed_joins;
            break;
        case action::timed_join_until:
            for (;;) {
                const auto tp = system_clock::now() + microseconds(pick(g, 0, 3000));
                if (h.try_join_until(tp)) break;
                QK_CHECK_TIMED_OUT("try_join_until(system_clock)", tp, system_clock::now());
                ++figures.timed_join_timeouts;
            }
            ++figures.timed_joins;
            break;
        case action::detach:
            h.detach();
            ++figures.detaches;
            break;
        }
        QK_CHECK(!h.joinable(), "a join or a detach leaves the handle empty");
    }
}

// Threads that the library did not start: their records are made on first
// need and destroyed when they exit.
void external_thread(round_context& ctx, unsigned id, qk::promise<unsigned>& result) {
    QK_CHECK(qk::detail::get_current_thread_data() == nullptr);
    register_hooks(ctx, id, result);
    QK_CHECK(!qk::this_thread::interruption_enabled());
}

struct interposer_view {
    bool reaping = false;  // pthread_create, pthread_join and pthread_detach are seen
    bool mutexes = false;  // pthread_mutex_lock and pthread_mutex_unlock are seen
};

void join_or_die(qk::thread& t, const char* what) {
    const bool joined = t.try_join_for(qk_stress::phase_limit);
    QK_CHECK(joined, "%s did not end within %lld s", what, static_cast<long long>(qk_stress::phase_limit.count()));
}

void run_round(unsigned round, qk_stress::watchdog& dog, const interposer_view& seen) {
    std::mt19937 g = qk_stress::generator(round, 0);
    const unsigned workers = pick(g, max_workers / 2, max_workers);
    const unsigned release_us = pick(g, 4000, 20000);
    auto ctx = std::make_unique<round_context>(round, workers);
    for (unsigned id = 0; id < workers + external_threads; ++id) ctx->nested_expected[id] = chance(g, 30);
    qk_test::reset();
    unsigned long long started = 0, detached_starts = 0;

    dog.arm("round " + std::to_string(round) + ": start", qk_stress::phase_limit);
    std::vector<std::shared_ptr<qk::detail::thread_data_base>> records;
    std::vector<qk::future<unsigned>> results;
    for (unsigned id = 0; id < workers; ++id) {
        qk::promise<unsigned> p;
        results.push_back(p.get_future());
        records.emplace_back(new worker_record(*ctx, id, std::move(p)));
    }
    // About one worker in three is a target: the main thread makes exactly
    // one request to it, at a random moment, through a handle of its own,
    // and nothing else interrupts it.
    std::vector<qk::thread> target_handles;
    std::vector<std::pair<unsigned, std::size_t>> target_requests;  // at_us, handle
    for (unsigned id = 0; id < workers; ++id) {
        if (!chance(g, 35)) continue;
        static_cast<worker_record&>(*records[id]).target = true;
        target_handles.emplace_back(qk::detail::adopt_record, records[id]);
        target_requests.emplace_back(pick(g, 0, release_us), target_handles.size() - 1);
    }
    std::sort(target_requests.begin(), target_requests.end());
    for (unsigned id = 0; id + 1 < workers; ++id) {
        if (!chance(g, 30)) continue;
        auto& r = static_cast<worker_record&>(*records[id]);
        r.peer.reset(new qk::thread(qk::detail::adopt_record, records[pick(g, id + 1, workers - 1)]));
        r.detach_peer = chance(g, 30);
    }
    // Handles: the starting one and up to two more per record, each given
    // to a reaper with an action; interruptions at random moments.
    std::array<reaper_plan, reapers> plans;
    std::vector<qk::thread> starters;
    for (unsigned id = 0; id < workers; ++id) {
        starters.emplace_back(qk::detail::adopt_record, records[id]);
        const unsigned extra = pick(g, 0, 2);
        std::vector<std::pair<unsigned, std::size_t>> mine;
        for (unsigned k = 0; k < extra; ++k) {
            reaper_plan& p = plans[pick(g, 0, reapers - 1)];
            p.handles.emplace_back(qk::detail::adopt_record, records[id]);
            p.actions.push_back(static_cast<action>(pick(g, 0, 3)));
            mine.emplace_back(static_cast<unsigned>(&p - plans.data()), p.handles.size() - 1);
        }
        const bool is_target = static_cast<worker_record&>(*records[id]).target;
        const unsigned requests = is_target || chance(g, 35) ? 0 : pick(g, 1, 2);
        for (unsigned k = 0; k < requests && !mine.empty(); ++k) {
            const auto& h = mine[pick(g, 0, static_cast<unsigned>(mine.size() - 1))];
            plans[h.first].interrupts.push_back({pick(g, 0, release_us + release_us / 3), h.second});
        }
    }
    // Started from the highest number down: a worker's peer has always been
    // started (and, when detached, its start is over) before the worker runs.
    for (unsigned id = workers; id-- > 0;) {
        bool ok;
        if (!static_cast<worker_record&>(*starters[id].get_thread_info()).target && chance(g, 15)) {
            qk::thread_attributes attributes;
            attributes.set_detached(true);
            ok = starters[id].start_thread_noexcept(attributes);
            QK_CHECK(!ok || !starters[id].joinable(), "a detached start leaves the handle empty");
            ++detached_starts;
        } else {
            ok = starters[id].start_thread_noexcept();
        }
        QK_CHECK(ok, "round %u: worker %u could not be started", round, id);
        ++started;
    }
    // The starting handles of the other workers go to the reapers too.
    for (unsigned id = 0; id < workers; ++id) {
        if (!starters[id].joinable()) continue;
        reaper_plan& p = plans[pick(g, 0, reapers - 1)];
        p.handles.push_back(std::move(starters[id]));
        p.actions.push_back(static_cast<action>(pick(g, 0, 3)));
        if (!static_cast<worker_record&>(*p.handles.back().get_thread_info()).target && chance(g, 30)) {
            p.interrupts.push_back({pick(g, 0, release_us), p.handles.size() - 1});
        }
    }
    // One more handle, joined by a thread started only after everything
    // else has joined or detached its worker: the native thread may be gone
    // by then, and its id reused by the late joiner itself.
    const unsigned late_id = pick(g, 0, workers - 1);
    qk::thread late_handle(qk::detail::adopt_record, records[late_id]);
    records.clear();  // the handles hold them now
    figures.workers += workers;
    figures.detached_starts += detached_starts;

    const auto start = std::chrono::steady_clock::now();
    std::vector<qk::thread> reaper_threads;
    for (unsigned r = 0; r < reapers; ++r) {
        plans[r].start = start;
        reaper_threads.emplace_back(run_reaper, std::ref(plans[r]), qk_stress::stream{round, 100 + r});
        ++started;
    }

    // External threads, meanwhile.
    std::vector<qk::promise<unsigned>> external_promises(external_threads);
    std::vector<qk::future<unsigned>> external_results;
    std::vector<std::thread> externals;
    for (unsigned k = 0; k < external_threads; ++k) {
        external_results.push_back(external_promises[k].get_future());
        externals.emplace_back(external_thread, std::ref(*ctx), workers + k, std::ref(external_promises[k]));
    }
    figures.external += external_threads;

    // The targets' requests, then the release. Nothing else notifies the
    // round's condition or makes its future ready.
    dog.arm("round " + std::to_string(round) + ": requests and release", qk_stress::phase_limit);
    for (const auto& request : target_requests) {
        std::this_thread::sleep_until(start + microseconds(request.first));
        target_handles[request.second].interrupt();
        ++figures.interrupts;
        ++figures.target_requests;
    }
    std::this_thread::sleep_until(start + microseconds(release_us));
    {
        qk::unique_lock<qk::mutex> lock(ctx->m);
        ctx->released = true;
        ctx->released_flag.store(true, std::memory_order_release);
        ctx->cv.notify_all();
    }
    ctx->release.set_value();

    // Every target keeps reaching interruption points with interruption
    // enabled (or blocks in a wait that only an interruption ends) until
    // its request is delivered: each of them must be delivered, once.
    dog.arm("round " + std::to_string(round) + ": " + std::to_string(target_handles.size()) +
                " interruption requests to targets delivered (a request lost, or a blocked target not woken)",
            qk_stress::phase_limit);
    for (qk::thread& t : target_handles) join_or_die(t, "a target");
    QK_CHECK(ctx->target_deliveries == target_requests.size(),
             "round %u: %zu requests made to targets, %u delivered", round, target_requests.size(),
             ctx->target_deliveries.load());

    dog.arm("round " + std::to_string(round) + ": reapers and external threads", qk_stress::phase_limit);
    for (qk::thread& t : reaper_threads) join_or_die(t, "a reaper");
    for (std::thread& t : externals) t.join();

    dog.arm("round " + std::to_string(round) + ": late joins", qk_stress::phase_limit);
    {
        // And a thread reaped just now by this thread: the C library hands
        // its stack, and with it its native id, to the next thread started.
        qk::thread short_lived([] {});
        qk::thread second_handle(qk::detail::adopt_record, short_lived.get_thread_info());
        short_lived.join();
        started += 1;
        for (qk::thread* h : {&second_handle, &late_handle}) {
            qk::thread late([h, round] {
                try {
                    h->join();
                } catch (const qk::thread_resource_error& e) {
                    QK_CHECK(false,
                             "round %u: a join through a second handle, made by a thread started after the first "
                             "handle's join had reaped the thread, failed: %s",
                             round, e.what());
                }
            });
            ++started;
            join_or_die(late, "a late joiner");
            ++figures.late_joins;
        }
    }

    dog.arm("round " + std::to_string(round) + ": destruction of every record (and release of its states)",
            qk_stress::phase_limit);
    {
        std::unique_lock<std::mutex> lock(ctx->done_mutex);
        ctx->done_cond.wait(lock, [&] { return ctx->released_total >= workers + external_threads; });
    }
    dog.arm("round " + std::to_string(round) + ": checks", qk_stress::phase_limit);
    for (unsigned id = 0; id < workers + external_threads; ++id) {
        const bool worker = id < workers;
        if (worker) {
            QK_CHECK(ctx->destroyed[id] == 1, "round %u: record %u destroyed %u times", round, id,
                     ctx->destroyed[id].load());
            QK_CHECK(ctx->destroyed_well[id],
                     "round %u: record %u destroyed before its thread was finished, reaped and drained", round, id);
        }
        QK_CHECK(ctx->released_states[id] == 1 && ctx->released_ready[id],
                 "round %u: thread %u: the record released its last state %u times (made ready: %d)", round, id,
                 ctx->released_states[id].load(), int(ctx->released_ready[id].load()));
        QK_CHECK(ctx->exit_callbacks[id] == 1, "round %u: thread %u: exit callback ran %u times", round, id,
                 ctx->exit_callbacks[id].load());
        QK_CHECK(ctx->nested_callbacks[id] == (ctx->nested_expected[id] ? 1u : 0u),
                 "round %u: thread %u: nested exit callback ran %u times", round, id, ctx->nested_callbacks[id].load());
        QK_CHECK(ctx->deleted_values[id] == 1, "round %u: thread %u: storage value deleted %u times", round, id,
                 ctx->deleted_values[id].load());
        QK_CHECK(ctx->cleaned_values[id] == 1, "round %u: thread %u: storage cleanup ran %u times", round, id,
                 ctx->cleaned_values[id].load());
        qk::future<unsigned>& f = worker ? results[id] : external_results[id - workers];
        QK_CHECK(f.wait_for(std::chrono::seconds(0)) == qk::future_status::ready,
                 "round %u: thread %u: the future made ready at thread exit is not ready", round, id);
        QK_CHECK(f.get() == id);
        notification_slot& note = ctx->notes[id];
        {
            // Blocks (and the watchdog fires) if the handed-over mutex was
            // never unlocked.
            qk::unique_lock<qk::mutex> lock(note.m);
            QK_CHECK(note.registered);
        }
        if (seen.mutexes && !qk_test::target_table_full()) {
            // Taken by the body and by this check; released by the firing
            // and by this check: once each.
            QK_CHECK(qk_test::calls(function::pthread_mutex_lock, &note.m) == 2 &&
                         qk_test::calls(function::pthread_mutex_unlock, &note.m) == 2,
                     "round %u: thread %u: notification mutex locked %zu and unlocked %zu times", round, id,
                     qk_test::calls(function::pthread_mutex_lock, &note.m),
                     qk_test::calls(function::pthread_mutex_unlock, &note.m));
        }
    }
    started += ctx->children.load();
    if (seen.reaping) {
        // Every library thread of the round was created once and reaped
        // once, except the detached starts; each external thread was
        // joined once by std::thread.
        const std::size_t creates = qk_test::calls(function::pthread_create);
        const std::size_t reaped =
            qk_test::calls(function::pthread_join) + qk_test::calls(function::pthread_detach);
        QK_CHECK(creates == started + external_threads, "round %u: %zu thread creations for %llu starts", round,
                 creates, started + external_threads);
        QK_CHECK(reaped == started - detached_starts + external_threads,
                 "round %u: %zu native threads reaped, expected %llu", round, reaped,
                 started - detached_starts + external_threads);
        ++figures.reaping_checks;
    }
    figures.threads_started += started;
    ctx.reset();
    QK_CHECK(live_captures == 0, "round %u: %ld captured objects not destroyed", round, live_captures.load());
    dog.disarm();
}

// Join cycles: each of two or three library threads joins the next, so
// that none can end. interrupt() on every member must return and break the
// cycle: each join ends by thread_interrupted, or normally once the thread it
// joins has ended (that one was interrupted first), and every member ends.
int run_join_cycles() {
    qk_stress::print_header("stress_lifecycle join_cycles");
    const unsigned rounds = qk_stress::iterations(1500, 200);
    qk_stress::watchdog dog;
    unsigned long long interrupted = 0, joined = 0;
    const auto begin = steady::now();
    for (unsigned round = 0; round < rounds; ++round) {
        const unsigned n = 2 + round % 2;
        std::mt19937 g = qk_stress::generator(round, 7);
        std::vector<std::shared_ptr<std::unique_ptr<qk::thread>>> next(n);
        for (auto& h : next) h = std::make_shared<std::unique_ptr<qk::thread>>();
        enum outcome : int { none, by_interruption, by_join };
        std::vector<std::atomic<int>> outcomes(n);
        qk_stress::latch handed(1);
        qk_stress::latch joining(static_cast<int>(n));
        std::vector<qk::thread> members;
        dog.arm("join cycle of " + std::to_string(n) + ", round " + std::to_string(round) + ": start",
                qk_stress::phase_limit);
        for (unsigned i = 0; i < n; ++i) {
            members.emplace_back([&, i] {
                handed.wait();
                joining.count_down();
                try {
                    (*next[i])->join();
                    outcomes[i] = by_join;
                } catch (const qk::thread_interrupted&) {
                    outcomes[i] = by_interruption;
                    // The handle it was joining with is left joinable: the
                    // main thread empties it below.
                }
            });
        }
        for (unsigned i = 0; i < n; ++i) {
            next[i]->reset(new qk::thread(qk::detail::adopt_record, members[(i + 1) % n].get_thread_info()));
        }
        handed.count_down();
        joining.wait();
        // Usually every member is in its join by now; the outcome must not
        // depend on it.
        if (chance(g, 80)) std::this_thread::sleep_for(microseconds(pick(g, 0, 300)));
        dog.arm("join cycle of " + std::to_string(n) + ", round " + std::to_string(round) +
                    ": interrupt() of every member returns",
                qk_stress::phase_limit);
        for (unsigned i = 0; i < n; ++i) members[(i + round) % n].interrupt();
        dog.arm("join cycle of " + std::to_string(n) + ", round " + std::to_string(round) +
                    ": every member ends after interrupt()",
                qk_stress::phase_limit);
        for (qk::thread& m : members) join_or_die(m, "a member of a join cycle");
        unsigned by_interrupt = 0;
        for (unsigned i = 0; i < n; ++i) {
            QK_CHECK(outcomes[i] != none, "join cycle round %u: member %u ended without its join ending", round, i);
            if (outcomes[i] == by_interruption) {
                ++by_interrupt;
                // Joined by nobody else: reap it here.
                if ((*next[i])->joinable()) (*next[i])->join();
            } else {
                QK_CHECK(!(*next[i])->joinable(), "join cycle round %u: member %u's join left its handle joinable",
                         round, i);
            }
        }
        QK_CHECK(by_interrupt >= 1, "join cycle round %u: no join was ended by thread_interrupted", round);
        interrupted += by_interrupt;
        joined += n - by_interrupt;
    }
    dog.disarm();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begin).count();
    std::printf("stress_lifecycle join_cycles: passed, %u rounds in %lld ms\n", rounds, static_cast<long long>(ms));
    qk_stress::figure("cycles of 2 and of 3", rounds);
    qk_stress::figure("joins ended by thread_interrupted", interrupted);
    qk_stress::figure("joins ended by the joined thread's end", joined);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "join_cycles") return run_join_cycles();
    qk_stress::print_header("stress_lifecycle");
    const unsigned rounds = qk_stress::iterations(100, 60);
    interposer_view seen;
    seen.reaping = qk_test::active(function::pthread_create) && qk_test::active(function::pthread_join) &&
                   qk_test::active(function::pthread_detach);
    seen.mutexes = qk_test::active(function::pthread_mutex_lock) && qk_test::active(function::pthread_mutex_unlock);
    qk_stress::watchdog dog;
    const auto begin = std::chrono::steady_clock::now();
    for (unsigned round = 0; round < rounds; ++round) run_round(round, dog, seen);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();

    std::printf("stress_lifecycle: passed, %u rounds in %lld ms\n", rounds, static_cast<long long>(ms));
    qk_stress::figure("rounds", rounds);
    qk_stress::figure("library threads started", figures.threads_started);
    qk_stress::figure("  workers", figures.workers);
    qk_stress::figure("  of them started detached", figures.detached_starts);
    qk_stress::figure("  child threads", figures.children);
    qk_stress::figure("external threads", figures.external);
    qk_stress::figure("most bodies running at once", figures.max_live);
    qk_stress::figure("body steps", figures.steps);
    qk_stress::figure("interruptions requested", figures.interrupts);
    qk_stress::figure("  to targets (each delivered, checked)", figures.target_requests);
    unsigned long long delivered = 0;
    for (const auto& d : figures.delivered) delivered += d;
    qk_stress::figure("interruptions delivered", delivered);
    for (unsigned s = 0; s < step_count; ++s) {
        qk_stress::figure((std::string("  ") + step_names[s]).c_str(), figures.delivered[s]);
    }
    qk_stress::figure("joins", figures.joins);
    qk_stress::figure("timed joins", figures.timed_joins);
    qk_stress::figure("timed joins that timed out first", figures.timed_join_timeouts);
    qk_stress::figure("detaches", figures.detaches);
    qk_stress::figure("joins of peer workers", figures.peer_joins);
    qk_stress::figure("late joins (after the reaping)", figures.late_joins);
    qk_stress::figure("records destroyed off their thread", figures.destroyed_elsewhere);
    if (seen.reaping) {
        qk_stress::figure("rounds with creation/reaping counts", figures.reaping_checks);
    } else {
        std::printf("  (the interposer does not see thread creation here: creation and reaping counts not checked)\n");
    }
    if (!seen.mutexes) {
        std::printf("  (the interposer does not see mutex calls here: notification unlock counts not checked)\n");
    }
    return 0;
}
