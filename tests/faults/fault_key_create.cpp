// The registry's key cannot be created: pthread_key_create fails at the
// first lookup of the current thread's record, made (one per process, the
// site named on the command line) by:
//   thread         the start of a library thread (its registration);
//   exit_callback  this_thread::at_thread_exit on the initial thread;
//   storage        thread_specific_ptr::reset on the initial thread;
//   future         promise::set_value_at_thread_exit on the initial thread;
//   interruption   this_thread::interruption_point on the initial thread.
//
// Documented outcome: the failure is remembered, not retried; every lookup
// finds no record; the operations that must make a record throw
// thread_resource_error carrying the number that pthread_key_create
// returned, with "qen_kelvo::detail::make_external_thread_data failed in
// pthread_key_create", and leave nothing registered; everything else keeps
// working: threads start, run and are joined (interruption is off on every
// thread, as on threads without a record), mutexes, conditions, once
// regions, futures and sleeps work.
#include "fault_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace qk = qen_kelvo;
using qk_fault::capture;
using qk_fault::function;
using std::chrono::milliseconds;

const char* const key_text = "qen_kelvo::detail::make_external_thread_data failed in pthread_key_create";
int number = 0;

qk::thread_specific_ptr<capture> slot;

// The operations that must make a record: each throws, registers nothing
// and leaves the caller's objects to the caller.
void record_making_operations_fail(const std::string& on) {
    qk_fault::expect_error<qk::thread_resource_error>(
        [] { qk::this_thread::at_thread_exit([c = capture()] { (void)c; }); }, number, key_text,
        "at_thread_exit" + on);
    capture* const value = new capture;
    qk_fault::expect_error<qk::thread_resource_error>([value] { slot.reset(value); }, number, key_text,
                                                      "thread_specific_ptr::reset" + on);
    QK_CHECK(slot.get() == nullptr);
    delete value;
    qk::promise<int> p;
    qk::future<int> f = p.get_future();
    qk_fault::expect_error<qk::thread_resource_error>([&p] { p.set_value_at_thread_exit(1); }, number, key_text,
                                                      "promise::set_value_at_thread_exit" + on);
    QK_CHECK(f.wait_for(milliseconds(0)) == qk::future_status::timeout, "a failed registration satisfied the state");
    p.set_value(2);
    QK_CHECK(f.get() == 2);
    QK_CHECK(qk::detail::get_current_thread_data() == nullptr, "a record was registered%s", on.c_str());
    QK_CHECK(qk_fault::live_captures == 0, "captured objects left%s", on.c_str());
}

void first_lookup(const std::string& site) {
    if (site == "thread") {
        std::atomic<bool> ran{false};
        qk::thread t([&ran] {
            QK_CHECK(qk::detail::get_current_thread_data() == nullptr, "a library thread found its record");
            ran = true;
        });
        t.join();
        QK_CHECK(ran);
    } else if (site == "exit_callback") {
        qk_fault::expect_error<qk::thread_resource_error>(
            [] { qk::this_thread::at_thread_exit([c = capture()] { (void)c; }); }, number, key_text,
            "the first at_thread_exit");
    } else if (site == "storage") {
        capture* const value = new capture;
        qk_fault::expect_error<qk::thread_resource_error>([value] { slot.reset(value); }, number, key_text,
                                                          "the first thread_specific_ptr::reset");
        delete value;
    } else if (site == "future") {
        qk::promise<int> p;
        qk_fault::expect_error<qk::thread_resource_error>([&p] { p.set_value_at_thread_exit(1); }, number, key_text,
                                                          "the first set_value_at_thread_exit");
    } else if (site == "interruption") {
        qk::this_thread::interruption_point();
        QK_CHECK(!qk::this_thread::interruption_requested() && !qk::this_thread::interruption_enabled());
    } else {
        std::fprintf(stderr, "fault_key_create: unknown site %s\n", site.c_str());
        std::exit(2);
    }
}

void still_works() {
    record_making_operations_fail(" (initial thread)");
    // Library threads run without a record: interruption is off, their
    // sleeps are plain ones, and they still start, finish and are joined.
    std::atomic<int> ran{0};
    qk::thread t([&ran] {
        QK_CHECK(!qk::this_thread::interruption_enabled());
        record_making_operations_fail(" (library thread)");
        qk::this_thread::sleep_for(milliseconds(1));
        qk::mutex m;
        qk::condition_variable cv;
        qk::unique_lock<qk::mutex> lock(m);
        QK_CHECK(cv.wait_for(lock, milliseconds(1)) == qk::cv_status::timeout);
        ++ran;
    });
    t.interrupt();  // recorded, never delivered
    const bool joined = t.try_join_for(qk_stress::phase_limit);
    QK_CHECK(joined && ran == 1, "a library thread did not run to its end");
    // Once regions, futures across threads, detached threads.
    qk::once_flag flag;
    int runs = 0;
    qk::call_once(flag, [&runs] { ++runs; });
    qk::call_once(flag, [&runs] { ++runs; });
    QK_CHECK(runs == 1);
    qk::promise<int> p;
    qk::future<int> f = p.get_future();
    qk::thread setter([&p] { p.set_value(42); });
    QK_CHECK(f.get() == 42);
    setter.join();
    qk_stress::latch detached_done(1);
    {
        qk::thread_attributes attributes;
        attributes.set_detached(true);
        qk::thread d(attributes, [&detached_done] { detached_done.count_down(); });
        QK_CHECK(!d.joinable());
    }
    detached_done.wait();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fault_key_create thread|exit_callback|storage|future|interruption\n");
        return 2;
    }
    const std::string site = argv[1];
    if (!qk_fault::need({function::pthread_key_create}, "fault_key_create")) return qk_stress::skip_exit_code;
    qk_stress::watchdog dog;
    dog.arm("fault_key_create " + site, qk_stress::phase_limit);
    number = site == "thread" ? EAGAIN : ENOMEM;
    qk_test::reset();
    qk_test::script(function::pthread_key_create, {number});
    first_lookup(site);
    QK_CHECK(qk_test::unused(function::pthread_key_create) == 0, "the first lookup did not create the key");
    ++qk_fault::faults_injected;
    still_works();
    QK_CHECK(qk_test::calls(function::pthread_key_create) == 1, "the key was created %zu times",
             qk_test::calls(function::pthread_key_create));
    dog.disarm();
    std::printf("fault_key_create %s: passed, %lu fault injected (pthread_key_create -> %s)\n", site.c_str(),
                qk_fault::faults_injected.load(), std::strerror(number));
    return 0;
}
