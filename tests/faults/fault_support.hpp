// fault_support.hpp -- what the fault programs share: checking that an
// operation failed exactly as the library documents (exception class, error
// number in the system category, text), counting the faults injected,
// checking that the OS objects made while a fault struck were all destroyed,
// and checking that the process still works afterwards.
#ifndef QK_FAULT_SUPPORT_HPP
#define QK_FAULT_SUPPORT_HPP

#include "posix_interposer.hpp"
#include "stress_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qk_fault {

namespace qk = qen_kelvo;
using qk_test::function;

inline std::atomic<unsigned long> faults_injected{0};

// The what() of a library exception: the fixed text, ": ", and the system's
// message for the number.
inline std::string expected_what(const char* text, int number) {
    return std::string(text) + ": " + qk::system::system_category().message(number);
}

// Checks an exception of class E caught from an operation.
template <class E>
void check_error(const E& e, int number, const char* text, const std::string& where) {
    QK_CHECK(e.code().value() == number, "%s: error number %d, expected %d", where.c_str(), e.code().value(), number);
    QK_CHECK(e.code().category() == qk::system::system_category(), "%s: not in the system category", where.c_str());
    const std::string what = e.what();
    QK_CHECK(what == expected_what(text, number), "%s: what() is \"%s\", expected \"%s\"", where.c_str(), what.c_str(),
             expected_what(text, number).c_str());
}

// Runs `op`, which must throw E carrying `number` and `text`.
template <class E, class Op>
void expect_error(Op&& op, int number, const char* text, const std::string& where) {
    try {
        op();
    } catch (const E& e) {
        check_error(e, number, text, where);
        return;
    } catch (const std::exception& e) {
        QK_CHECK(false, "%s: unexpected exception: %s", where.c_str(), e.what());
    } catch (const qk::thread_interrupted&) {
        QK_CHECK(false, "%s: unexpected thread_interrupted", where.c_str());
    }
    QK_CHECK(false, "%s: no exception", where.c_str());
}

// Objects captured by the bodies and callbacks under test: each copy made
// is destroyed.
inline std::atomic<long> live_captures{0};
struct capture {
    capture() noexcept { ++live_captures; }
    capture(const capture&) noexcept { ++live_captures; }
    capture(capture&&) noexcept { ++live_captures; }
    capture& operator=(const capture&) = default;
    ~capture() { --live_captures; }
};

// The process still works: a thread starts, runs its body and is joined;
// an exit callback runs at its end.
inline void check_healthy(const std::string& after) {
    std::atomic<int> ran{0};
    std::atomic<int> exit_ran{0};
    {
        qk::thread t([&ran, &exit_ran, c = capture()] {
            (void)c;
            qk::this_thread::at_thread_exit([&exit_ran] { ++exit_ran; });
            ++ran;
        });
        const bool joined = t.try_join_for(qk_stress::phase_limit);
        QK_CHECK(joined, "after %s: a new thread did not end", after.c_str());
    }
    QK_CHECK(ran == 1 && exit_ran == 1, "after %s: a new thread did not run its body and exit callback", after.c_str());
    QK_CHECK(live_captures == 0, "after %s: %ld captured objects left", after.c_str(), live_captures.load());
}

// Balance of the OS objects made between start() and check(): every mutex
// and condition that was initialised (successfully) was destroyed exactly
// once, and none that failed to initialise was destroyed. The calls of the
// calling thread only are looked at; the failed initialisation is the
// `failed_index`-th (from 0) of `failed_fn` made by that thread.
class object_balance {
public:
    void start() {
        qk_test::start_recording();
    }
    void check(function failed_fn, std::size_t failed_index, const std::string& where) {
        qk_test::stop_recording();
        const std::vector<qk_test::call_record> log = qk_test::recorded();
        QK_CHECK(log.size() < 16000, "%s: the call log overflowed", where.c_str());
        std::map<std::uintptr_t, int> mutexes, conditions;
        std::size_t index[2] = {0, 0};
        std::uintptr_t failed_target = 0;
        for (const qk_test::call_record& r : log) {
            if (!pthread_equal(r.thread, pthread_self())) continue;
            switch (r.fn) {
            case function::pthread_mutex_init:
            case function::pthread_cond_init: {
                const bool is_mutex = r.fn == function::pthread_mutex_init;
                const bool failed = r.fn == failed_fn && index[is_mutex ? 0 : 1] == failed_index;
                ++index[is_mutex ? 0 : 1];
                if (failed) {
                    failed_target = r.target;
                } else {
                    ++(is_mutex ? mutexes : conditions)[r.target];
                }
                break;
            }
            case function::pthread_mutex_destroy:
                if (r.target == failed_target && failed_fn == function::pthread_mutex_init) {
                    QK_CHECK(false, "%s: a mutex that failed to initialise was destroyed", where.c_str());
                }
                --mutexes[r.target];
                break;
            case function::pthread_cond_destroy:
                if (r.target == failed_target && failed_fn == function::pthread_cond_init) {
                    QK_CHECK(false, "%s: a condition that failed to initialise was destroyed", where.c_str());
                }
                --conditions[r.target];
                break;
            default:
                break;
            }
        }
        for (const auto& m : mutexes) {
            QK_CHECK(m.second == 0, "%s: a mutex initialised %+d times more than destroyed", where.c_str(), m.second);
        }
        for (const auto& c : conditions) {
            QK_CHECK(c.second == 0, "%s: a condition initialised %+d times more than destroyed", where.c_str(),
                     c.second);
        }
    }
};

// False, after saying so, when the interposer does not see one of `fns` in
// this build; the program then exits with 77 (skipped).
inline bool need(std::initializer_list<function> fns, const char* program) {
    for (const function fn : fns) {
        if (!qk_test::active(fn)) {
            std::printf("%s: the interposer is not in effect for %s in this build: skipped\n", program,
                        qk_test::name(fn));
            return false;
        }
    }
    return true;
}

}  // namespace qk_fault

#endif
