// Thread-start faults: pthread_create fails at the 1st, 2nd, ... start of a
// series made under load (other threads keep starting and joining threads
// of their own meanwhile), and pthread_attr_getdetachstate fails for a
// start with attributes.
//
// Documented outcome: a handle constructor throws thread_resource_error
// carrying EAGAIN, whatever the failed call returned, with the text of that
// constructor ("qen_kelvo::thread::thread() failed in pthread_create", or
// "qen_kelvo::thread::thread(thread_attributes const&) failed in
// pthread_attr_getdetachstate or pthread_create"), and its record
// (with everything the body captured) is gone; start_thread_noexcept()
// returns false and leaves the handle holding the record, which can be
// started again. When the detach state cannot be read no thread is created
// at all. The threads started before and after the failed one run and are
// joined, and a new thread starts afterwards.
#include "fault_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace qk = qen_kelvo;
using qk_fault::capture;
using qk_fault::function;
using std::chrono::microseconds;

const char* const create_text = "qen_kelvo::thread::thread() failed in pthread_create";
const char* const create_with_attributes_text =
    "qen_kelvo::thread::thread(thread_attributes const&) failed in pthread_attr_getdetachstate or pthread_create";
const int numbers[] = {EAGAIN, EPERM, EINVAL, ENOMEM};

// Other threads starting and joining threads while the faults strike.
class load {
public:
    explicit load(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                while (!stop_) {
                    qk::thread child([] { qk::this_thread::sleep_for(microseconds(100)); });
                    child.join();
                    ++starts;
                }
            });
        }
    }
    ~load() {
        stop_ = true;
        for (qk::thread& t : threads_) t.join();
    }
    std::atomic<unsigned long> starts{0};

private:
    std::atomic<bool> stop_{false};
    std::vector<qk::thread> threads_;
};

struct record_of_a_body final : qk::detail::thread_data_base {
    explicit record_of_a_body(std::atomic<int>& ran) : ran_(ran) {}
    void run() override { ++ran_; }
    std::atomic<int>& ran_;
    capture c;
};

// The ways of starting a thread, in turn.
enum class start_form { constructor, constructor_with_attributes, detached_constructor, adopted, adopted_with_attributes };
constexpr unsigned form_count = 5;

const char* form_name(start_form f) {
    switch (f) {
    case start_form::constructor: return "thread(f)";
    case start_form::constructor_with_attributes: return "thread(attributes, f)";
    case start_form::detached_constructor: return "thread(detached attributes, f)";
    case start_form::adopted: return "start_thread_noexcept()";
    case start_form::adopted_with_attributes: return "start_thread_noexcept(attributes)";
    }
    return "";
}

// Starts one thread the given way. Returns false, having checked the
// documented report, when the start failed; the thread is then not running.
bool start_one(start_form form, std::vector<qk::thread>& joinable, std::atomic<int>& ran, const std::string& where) {
    qk::thread_attributes attributes;
    if (form == start_form::detached_constructor) attributes.set_detached(true);
    switch (form) {
    case start_form::constructor:
    case start_form::constructor_with_attributes:
    case start_form::detached_constructor:
        try {
            if (form == start_form::constructor) {
                joinable.emplace_back([&ran, c = capture()] { ++ran; });
            } else {
                qk::thread t(attributes, [&ran, c = capture()] { ++ran; });
                if (t.joinable()) joinable.push_back(std::move(t));
            }
        } catch (const qk::thread_resource_error& e) {
            qk_fault::check_error(e, EAGAIN, form == start_form::constructor ? create_text : create_with_attributes_text,
                                  where);
            return false;
        }
        return true;
    case start_form::adopted:
    case start_form::adopted_with_attributes: {
        std::shared_ptr<qk::detail::thread_data_base> record(new record_of_a_body(ran));
        qk::thread t(qk::detail::adopt_record, record);
        const bool started =
            form == start_form::adopted ? t.start_thread_noexcept() : t.start_thread_noexcept(attributes);
        if (!started) {
            // The handle still holds the record, which can start again.
            QK_CHECK(t.get_thread_info() == record, "%s: the handle gave up its record", where.c_str());
            QK_CHECK(!record->keep_alive && !record->finished, "%s: the record was left handed over", where.c_str());
            const bool again =
                form == start_form::adopted ? t.start_thread_noexcept() : t.start_thread_noexcept(attributes);
            QK_CHECK(again, "%s: the record could not be started again", where.c_str());
            joinable.push_back(std::move(t));
            return false;
        }
        joinable.push_back(std::move(t));
        return true;
    }
    }
    return true;
}

unsigned create_faults(unsigned series) {
    unsigned faults = 0;
    for (unsigned k = 0; k < series; ++k) {
        const int number = numbers[k % (sizeof numbers / sizeof numbers[0])];
        qk_test::reset();
        qk_test::script(function::pthread_create, {number}, qk_test::options().from_this_thread().skip(k));
        std::vector<qk::thread> joinable;
        std::atomic<int> ran{0};
        int expected_runs = 0;
        for (unsigned i = 0; i <= k; ++i) {
            const start_form form = static_cast<start_form>((k + i) % form_count);
            const std::string where = std::string("pthread_create #") + std::to_string(k + 1) + " of a series, " +
                                      form_name(form) + ", start " + std::to_string(i + 1);
            const bool started = start_one(form, joinable, ran, where);
            QK_CHECK(started == (i != k), "%s: %s", where.c_str(), started ? "no fault" : "an unexpected fault");
            // An adopted record is started again after its fault.
            if (started || form == start_form::adopted || form == start_form::adopted_with_attributes) ++expected_runs;
        }
        QK_CHECK(qk_test::unused(function::pthread_create) == 0);
        ++faults;
        ++qk_fault::faults_injected;
        for (qk::thread& t : joinable) {
            const bool joined = t.try_join_for(qk_stress::phase_limit);
            QK_CHECK(joined, "series %u: a thread did not end", k + 1);
        }
        // Detached threads end on their own: wait for their records.
        const auto deadline = std::chrono::steady_clock::now() + qk_stress::phase_limit;
        while ((ran != expected_runs || qk_fault::live_captures != 0) && std::chrono::steady_clock::now() < deadline) {
            qk::this_thread::no_interruption_point::sleep_for(microseconds(200));
        }
        QK_CHECK(ran == expected_runs, "series %u: %d bodies ran, expected %d", k + 1, ran.load(), expected_runs);
        QK_CHECK(qk_fault::live_captures == 0, "series %u: %ld captured objects left (a record survived)", k + 1,
                 qk_fault::live_captures.load());
        qk_test::reset();
        qk_fault::check_healthy("pthread_create fault #" + std::to_string(k + 1));
    }
    return faults;
}

unsigned detach_state_faults() {
    unsigned faults = 0;
    for (const start_form form : {start_form::constructor_with_attributes, start_form::detached_constructor,
                                  start_form::adopted_with_attributes}) {
        const std::string where = std::string("pthread_attr_getdetachstate, ") + form_name(form);
        qk_test::reset();
        qk_test::start_recording();
        qk_test::script(function::pthread_attr_getdetachstate, {EINVAL}, qk_test::options().from_this_thread());
        std::vector<qk::thread> joinable;
        std::atomic<int> ran{0};
        const bool started = start_one(form, joinable, ran, where);
        qk_test::stop_recording();
        QK_CHECK(!started && qk_test::unused(function::pthread_attr_getdetachstate) == 0, "%s: no fault", where.c_str());
        // No thread was created for the failed start (an adopted record
        // was started once more, after the fault).
        unsigned creates = 0;
        for (const qk_test::call_record& r : qk_test::recorded()) {
            if (r.fn == function::pthread_create && pthread_equal(r.thread, pthread_self())) ++creates;
        }
        QK_CHECK(creates == (form == start_form::adopted_with_attributes ? 1u : 0u),
                 "%s: %u threads created for a failed start", where.c_str(), creates);
        ++faults;
        ++qk_fault::faults_injected;
        for (qk::thread& t : joinable) t.join();
        QK_CHECK(qk_fault::live_captures == 0, "%s: %ld captured objects left", where.c_str(),
                 qk_fault::live_captures.load());
        qk_test::reset();
        qk_fault::check_healthy(where);
    }
    return faults;
}

}  // namespace

int main() {
    if (!qk_fault::need({function::pthread_create, function::pthread_attr_getdetachstate}, "fault_threads")) {
        return qk_stress::skip_exit_code;
    }
    qk_stress::watchdog dog;
    dog.arm("fault_threads", qk_stress::phase_limit);
    const unsigned series = qk_stress::sanitized ? 6 : 10;
    unsigned long background = 0;
    unsigned creates = 0, states = 0;
    {
        load others(4);
        creates = create_faults(series);
        states = detach_state_faults();
        background = others.starts;
    }
    dog.disarm();
    std::printf("fault_threads: passed, %lu faults injected\n", qk_fault::faults_injected.load());
    qk_stress::figure("pthread_create faults (one per series)", creates);
    qk_stress::figure("pthread_attr_getdetachstate faults", states);
    qk_stress::figure("threads started meanwhile by the load", background);
    return 0;
}
