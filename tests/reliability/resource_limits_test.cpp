// Thread creation against real resource exhaustion.
//
// In a child process, a process limit is lowered (RLIMIT_NPROC, the number
// of threads of the user, or RLIMIT_AS, the address space, which thread
// stacks fill), and threads are started, in turn through the three ways of
// starting one, while the ones already started stay blocked in a condition
// wait. The system must refuse a start before long, and each refusal must
// be the library's documented failure report: the constructors throw
// thread_resource_error with EAGAIN in the system category and their fixed
// text, start_thread_noexcept returns false and leaves the record in the
// handle, ready to start again. Nothing is left behind: every callable
// copied into a record is destroyed, every started thread ends and is
// joined, the process is back to the threads it had, and the library works
// afterwards (a thread starts and is joined, a condition wait is notified,
// a once region runs).
#include "reliability_support.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace qk = qen_kelvo;

std::atomic<long> live_callables{0};
struct counted {
    counted() noexcept { ++live_callables; }
    counted(const counted&) noexcept { ++live_callables; }
    counted(counted&&) noexcept { ++live_callables; }
    ~counted() { --live_callables; }
};

// The threads of this process, from /proc/self/task.
int thread_count() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// The thread count once it has settled: a thread whose join has returned
// may still be listed in /proc/self/task for a moment (the kernel releases
// the entry after it has woken the joiner), so the count is read until it
// has stayed the same for 50 ms (or, given `expected`, until that count is
// seen), for 5 s at most.
int settled_thread_count(int expected = -1) {
    int last = thread_count();
    int same = 0;
    for (int i = 0; i < 500 && last != expected && (expected != -1 || same < 5); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = thread_count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

struct gate {
    qk::mutex m;
    qk::condition_variable cv;
    bool open = false;
};

struct blocked_body {
    gate* g;
    counted c;
    void operator()() const {
        qk::unique_lock<qk::mutex> lock(g->m);
        g->cv.wait(lock, [this] { return g->open; });
    }
};

std::string expected_what(const char* text) {
    return std::string(text) + ": " + qk::system::system_category().message(EAGAIN);
}

// Starts blocked threads until the system refuses `refusals` starts (or
// `attempts` run out), then releases and joins them all and checks that the
// library is still usable. Returns the child's exit status.
int exhaust(const char* limit, unsigned attempts, unsigned refusals_wanted) {
    // One thread after a fork, and the threads of a sanitizer runtime, if
    // any (which it may start with the first thread of the process).
    qk::thread([] {}).join();
    const int threads_before = settled_thread_count();
    gate g;
    std::vector<qk::thread> started;
    std::vector<qk::thread> refused;  // handles whose start_thread_noexcept failed
    unsigned refusals = 0, bad_allocs = 0;
    for (unsigned i = 0; i < attempts && refusals < refusals_wanted; ++i) {
        const unsigned form = i % 3;
        try {
            if (form == 0) {
                started.emplace_back(blocked_body{&g, counted()});
            } else if (form == 1) {
                qk::thread_attributes attributes;
                started.emplace_back(attributes, blocked_body{&g, counted()});
            } else {
                std::shared_ptr<qk::detail::thread_data_base> record(
                    new qk::detail::thread_data<blocked_body>(blocked_body{&g, counted()}));
                qk::thread t(qk::detail::adopt_record, record);
                if (t.start_thread_noexcept()) {
                    started.push_back(std::move(t));
                } else {
                    ++refusals;
                    QK_CHILD_CHECK(t.joinable() && t.get_thread_info() == record && !record->keep_alive,
                                   "%s: a refused start_thread_noexcept must leave the record in the handle", limit);
                    // Started again once there is room.
                    refused.push_back(std::move(t));
                }
            }
        } catch (const qk::thread_resource_error& e) {
            ++refusals;
            const char* text = form == 0 ? "qen_kelvo::thread::thread() failed in pthread_create"
                                         : "qen_kelvo::thread::thread(thread_attributes const&) failed in "
                                           "pthread_attr_getdetachstate or pthread_create";
            QK_CHILD_CHECK(e.code().value() == EAGAIN && e.code().category() == qk::system::system_category(),
                           "%s: error %d in category %s", limit, e.code().value(), e.code().category().name());
            QK_CHILD_CHECK(std::string(e.what()) == expected_what(text), "%s: what() is \"%s\"", limit, e.what());
        } catch (const std::bad_alloc&) {
            // The address-space limit may refuse the record's memory itself.
            ++bad_allocs;
            ++refusals;
        }
    }
    std::printf("child (%s): %zu threads started, %u starts refused (%u by bad_alloc)\n", limit, started.size(),
                refusals, bad_allocs);
    QK_CHILD_CHECK(refusals >= refusals_wanted, "%s: %zu threads started and no start refused", limit,
                   started.size());
    QK_CHILD_CHECK(bad_allocs < refusals || refusals == 0, "%s: every refusal was a bad_alloc", limit);
    {
        qk::unique_lock<qk::mutex> lock(g.m);
        g.open = true;
    }
    g.cv.notify_all();
    for (qk::thread& t : started) t.join();
    started.clear();
    for (qk::thread& t : refused) {
        QK_CHILD_CHECK(t.start_thread_noexcept(), "%s: a refused record does not start once there is room", limit);
        t.join();
    }
    refused.clear();
    QK_CHILD_CHECK(live_callables == 0, "%s: %ld callables of refused or ended threads not destroyed", limit,
                   live_callables.load());
    const int threads_after = settled_thread_count(threads_before);
    QK_CHILD_CHECK(threads_after == threads_before, "%s: %d threads in the process, %d before", limit,
                   threads_after, threads_before);

    // Still usable, under the same limit.
    qk::mutex m;
    qk::condition_variable cv;
    bool done = false;
    qk::thread t([&] {
        qk::unique_lock<qk::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    {
        qk::unique_lock<qk::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    t.join();
    qk::once_flag flag;
    int runs = 0;
    qk::call_once(flag, [&] { ++runs; });
    qk::call_once(flag, [&] { ++runs; });
    QK_CHILD_CHECK(runs == 1, "a once region ran %d times", runs);
    return 0;
}

TEST(ResourceLimits, FewerThreadsAllowedThanAsked) {
    const int status = qk_reliability::run_in_child("RLIMIT_NPROC", qk_stress::phase_limit, [] {
        // The limit counts the threads of the real user, and does not bind
        // a privileged one: as root the child becomes an unprivileged user.
        if (geteuid() == 0) {
            QK_CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0, "cannot drop privileges: %s",
                           std::strerror(errno));
        }
        const rlimit low{8, 8};
        QK_CHILD_CHECK(setrlimit(RLIMIT_NPROC, &low) == 0, "setrlimit: %s", std::strerror(errno));
        return exhaust("RLIMIT_NPROC", 200, 6);
    });
    EXPECT_EQ(status, 0);
}

TEST(ResourceLimits, AddressSpaceTooSmallForMoreStacks) {
    if (qk_stress::sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
    const int status = qk_reliability::run_in_child("RLIMIT_AS", qk_stress::phase_limit, [] {
        // Room for a few thread stacks (8 MiB each by default) beyond what
        // the process maps now.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        QK_CHILD_CHECK(pages > 0, "cannot read /proc/self/statm");
        const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
        const rlimit low{size, size};
        QK_CHILD_CHECK(setrlimit(RLIMIT_AS, &low) == 0, "setrlimit: %s", std::strerror(errno));
        return exhaust("RLIMIT_AS", 200, 6);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
