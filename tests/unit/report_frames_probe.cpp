// A program whose checked mode finds a lock-order cycle taken in a function
// of internal linkage, on two library threads; report_frames_test runs it
// as built with and without debug information. It prints the lines of the
// two acquisitions first ("lines=<first>,<second>"), then the finding.
#include "thread_sanitizer.hpp"

#include <qen_kelvo/diagnostics.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/thread.hpp>

#include <cstdio>

// The cycle is made on purpose; ThreadSanitizer's report of it would add
// stacks of its own to what the test reads.
QK_TSAN_SUPPRESSIONS("deadlock:report_frames_probe.cpp\ndeadlock:take_in_order\n")

namespace {

constexpr int first_line = __LINE__ + 4;
constexpr int second_line = __LINE__ + 4;
// No dynamic symbol table names it; only the program's full one does.
[[gnu::noinline]] void take_in_order(qen_kelvo::mutex& first, qen_kelvo::mutex& second) {
    qen_kelvo::lock_guard<qen_kelvo::mutex> a(first);
    qen_kelvo::lock_guard<qen_kelvo::mutex> b(second);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

}  // namespace

int main() {
    std::fprintf(stderr, "lines=%d,%d\n", first_line, second_line);
    qen_kelvo::diagnostics::set_checks(qen_kelvo::diagnostics::checks::report);
    qen_kelvo::mutex a;
    qen_kelvo::mutex b;
    qen_kelvo::thread([&] { take_in_order(a, b); }).join();
    qen_kelvo::thread([&] { take_in_order(b, a); }).join();
    return 0;
}
