// Construction faults: every pthread_mutex_init and pthread_cond_init made
// while the library builds something is made to fail in turn (the 1st, the
// 2nd, ... call of the building thread, through skip(n)), until a run makes
// no further call.
//
// What is built: the record of a thread the library starts; the record of a
// thread it did not start, made on first need by an exit callback, by a
// storage value and by a future made ready at thread exit; the state of a
// promise and of a packaged task; a mutex and a condition variable.
//
// Each fault must be reported as documented: thread_resource_error carrying
// the injected number in the system category and the fixed text of the
// member whose initialisation failed, in declaration order (a record is a
// mutex, a condition, a mutex, a condition; a condition is its inner mutex,
// then its native condition; a future's state is a mutex and a condition).
// Nothing may survive the failure: every mutex and condition initialised
// before it is destroyed once (and the failed one is not destroyed), every
// captured object is destroyed, nothing is registered, and memory is freed
// (ASan/LSan and valgrind runs check that). Afterwards the same operation
// succeeds, and a new thread starts and is joined.
#include "fault_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_fault::capture;
using qk_fault::function;

const char* const mutex_text = "qen_kelvo:: mutex constructor failed in pthread_mutex_init";
const char* const cv_mutex_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
const char* const cv_cond_text =
    "qen_kelvo::condition_variable::condition_variable() constructor failed in pthread_cond_init";

const int numbers[] = {EAGAIN, ENOMEM, EPERM, EBUSY, EINVAL};

struct scenario {
    const char* name;
    // The texts of the failing member, per initialisation in call order.
    std::vector<const char*> mutex_sites;
    std::vector<const char*> cond_sites;
    // On a thread of its own (the operation makes that thread's record)?
    bool own_thread;
    // The operation; it throws on a fault and otherwise completes (and
    // cleans up after itself).
    std::function<void()> op;
    // After a fault: what must (not) have been left behind; then the
    // operation once more, which must succeed.
    std::function<void()> after_fault;
};

void no_record_left(const char* what) {
    QK_CHECK(qk::detail::get_current_thread_data() == nullptr, "%s: a record was registered after a failure", what);
}

qk::thread_specific_ptr<capture> slot;

std::vector<scenario> scenarios() {
    const std::vector<const char*> record_mutexes = {mutex_text, cv_mutex_text, mutex_text, cv_mutex_text};
    const std::vector<const char*> record_conds = {cv_cond_text, cv_cond_text};
    std::vector<scenario> s;

    s.push_back({"the record of a library thread", record_mutexes, record_conds, false,
                 [] {
                     qk::thread t([c = capture()] { (void)c; });
                     t.join();
                 },
                 [] {}});

    s.push_back({"the record of a library thread started with attributes", record_mutexes, record_conds, false,
                 [] {
                     qk::thread_attributes attributes;
                     qk::thread t(attributes, [c = capture()] { (void)c; });
                     t.join();
                 },
                 [] {}});

    // Threads that the library did not start: the record is made on first
    // need, and a later call tries again from the start.
    s.push_back({"an external thread's record, for an exit callback", record_mutexes, record_conds, true,
                 [] { qk::this_thread::at_thread_exit([c = capture()] { (void)c; }); },
                 [] {
                     no_record_left("at_thread_exit");
                     qk::this_thread::at_thread_exit([c = capture()] { (void)c; });
                     QK_CHECK(qk::detail::get_current_thread_data() != nullptr);
                 }});

    s.push_back({"an external thread's record, for a storage value", record_mutexes, record_conds, true,
                 [] {
                     capture* const value = new capture;
                     try {
                         slot.reset(value);
                     } catch (...) {
                         // The value was not stored: it is still the caller's.
                         QK_CHECK(slot.get() == nullptr);
                         delete value;
                         throw;
                     }
                 },
                 [] {
                     no_record_left("thread_specific_ptr::reset");
                     slot.reset(new capture);
                     QK_CHECK(slot.get() != nullptr);
                 }});

    // The promise's own state comes first.
    s.push_back({"an external thread's record, for a future made ready at exit",
                 {mutex_text, cv_mutex_text, mutex_text, cv_mutex_text, mutex_text, cv_mutex_text},
                 {cv_cond_text, cv_cond_text, cv_cond_text},
                 true,
                 [] {
                     qk::promise<int> p;
                     qk::future<int> f = p.get_future();
                     try {
                         p.set_value_at_thread_exit(7);
                     } catch (...) {
                         // The state is as before: no outcome, not ready.
                         QK_CHECK(f.wait_for(std::chrono::seconds(0)) == qk::future_status::timeout);
                         p.set_value(8);
                         QK_CHECK(f.get() == 8);
                         throw;
                     }
                 },
                 [] {
                     no_record_left("promise::set_value_at_thread_exit");
                     qk::promise<int> p;
                     p.set_value_at_thread_exit(9);
                     QK_CHECK(qk::detail::get_current_thread_data() != nullptr);
                 }});

    s.push_back({"the state of a promise", {mutex_text, cv_mutex_text}, {cv_cond_text}, false,
                 [] {
                     qk::promise<capture> p;
                     qk::future<capture> f = p.get_future();
                     p.set_value(capture());
                     (void)f.get();
                 },
                 [] {}});

    s.push_back({"the state of a packaged task", {mutex_text, cv_mutex_text}, {cv_cond_text}, false,
                 [] {
                     qk::packaged_task<int(int)> task([c = capture()](int x) { return x + 1; });
                     qk::future<int> f = task.get_future();
                     task(1);
                     QK_CHECK(f.get() == 2);
                 },
                 [] {}});

    s.push_back({"a mutex", {mutex_text}, {}, false, [] { qk::mutex m; }, [] {}});
    s.push_back({"a condition variable", {cv_mutex_text}, {cv_cond_text}, false, [] { qk::condition_variable cv; },
                 [] {}});
    return s;
}

// One run of the operation with the k-th call of `fn` failing. Returns
// whether the fault struck (false: the run made no k-th call and completed).
bool attempt(const scenario& sc, function fn, unsigned k) {
    const std::vector<const char*>& sites = fn == function::pthread_mutex_init ? sc.mutex_sites : sc.cond_sites;
    const std::string where = std::string(sc.name) + ": " + qk_test::name(fn) + " #" + std::to_string(k + 1);
    const int number = numbers[k % (sizeof numbers / sizeof numbers[0])];
    qk_test::reset();
    qk_fault::object_balance balance;
    balance.start();
    qk_test::script(fn, {number}, qk_test::options().from_this_thread().skip(k));
    bool threw = false;
    try {
        sc.op();
    } catch (const qk::thread_resource_error& e) {
        threw = true;
        QK_CHECK(k < sites.size(), "%s: a fault beyond the documented members", where.c_str());
        qk_fault::check_error(e, number, sites[k], where);
    }
    const bool struck = qk_test::unused(fn) == 0;
    if (!struck) {
        qk_test::reset();
        QK_CHECK(!threw, "%s: failed without a fault", where.c_str());
        QK_CHECK(k == sites.size(), "%s: %u calls of %s, expected %zu", where.c_str(), k, qk_test::name(fn),
                 sites.size());
        return false;
    }
    QK_CHECK(threw, "%s: the fault was not reported", where.c_str());
    ++qk_fault::faults_injected;
    balance.check(fn, k, where);
    qk_test::reset();
    sc.after_fault();
    return true;
}

// Fails the k-th call of `fn`, for k = 0, 1, ... until a run makes no k-th
// call; each run of an operation that makes the calling thread's record
// happens on a new thread that the library did not start. Returns the
// number of faults injected.
unsigned sweep(const scenario& sc, function fn) {
    for (unsigned k = 0;; ++k) {
        bool struck = false;
        if (sc.own_thread) {
            std::thread t([&] { struck = attempt(sc, fn, k); });
            t.join();
        } else {
            struck = attempt(sc, fn, k);
        }
        QK_CHECK(qk_fault::live_captures == 0, "%s: %s #%u: %ld captured objects left", sc.name, qk_test::name(fn),
                 k + 1, qk_fault::live_captures.load());
        if (!struck) return k;
        qk_fault::check_healthy(std::string(sc.name) + ": " + qk_test::name(fn) + " #" + std::to_string(k + 1));
    }
}

}  // namespace

int main() {
    if (!qk_fault::need({function::pthread_mutex_init, function::pthread_cond_init, function::pthread_mutex_destroy,
                         function::pthread_cond_destroy},
                        "fault_construction")) {
        return qk_stress::skip_exit_code;
    }
    qk_stress::watchdog dog;
    dog.arm("fault_construction", qk_stress::phase_limit);
    std::printf("fault_construction:\n");
    for (const scenario& sc : scenarios()) {
        const unsigned mutex_faults = sweep(sc, function::pthread_mutex_init);
        const unsigned cond_faults = sweep(sc, function::pthread_cond_init);
        std::printf("  %-58s %u + %u faults\n", sc.name, mutex_faults, cond_faults);
    }
    dog.disarm();
    std::printf("fault_construction: passed, %lu faults injected\n", qk_fault::faults_injected.load());
    return 0;
}
