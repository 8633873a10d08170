// thread::hardware_concurrency() and thread::physical_concurrency(): the
// sysconf result rules, the fallbacks of the processor description, the real
// description of this machine, and calls from several threads.
#include <qen_kelvo/thread.hpp>

#include "posix_interposer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qen_kelvo::thread;
namespace qt = qk_test;

// The script matches only _SC_NPROCESSORS_ONLN queries made by the calling thread, so this has to
// run on the same thread as the call under test.
void script_sysconf(qt::result r) {
    // Several copies, so that the result holds however often the call under
    // test asks; reset() disarms what is left.
    qt::script(qt::function::sysconf, {r, r, r, r},
               qt::options().on_value(_SC_NPROCESSORS_ONLN).from_this_thread());
}

class ProcessorCount : public ::testing::Test {
protected:
    // Resetting on both sides keeps an unused scripted result of one test from answering a query
    // in the next.
    void SetUp() override { qt::reset(); }
    void TearDown() override { qt::reset(); }

    void require_sysconf_interposer() {
        if (!qt::active(qt::function::sysconf)) GTEST_SKIP() << "sysconf is not interposed in this build";
    }
};

TEST_F(ProcessorCount, HardwareConcurrencyTakesTheLow32BitsAsSigned) {
    require_sysconf_interposer();
    struct sysconf_case {
        qt::result result;
        unsigned expected;
    };
    // The wide values need a 64-bit long. For example, -0x100000000 + 3 is negative as a long, but
    // its low 32 bits are 3, so 3 is expected; testing the sign before narrowing would give 0
    // instead.
    const sysconf_case cases[] = {
        {qt::fail(-1, EINVAL), 0u},
        {qt::result(0), 0u},
        {qt::result(6), 6u},
        {qt::result(0x7fffffffL), 0x7fffffffu},
        {qt::result(0x80000000L), 0u},           // negative in 32 bits
        {qt::result(0x100000004L), 4u},          // high bits dropped
        {qt::result(-0x100000000L + 3), 3u},     // negative long, positive low half
    };
    for (const sysconf_case& c : cases) {
        SCOPED_TRACE("sysconf result " + std::to_string(c.result.value));
        // Each round uses one of the four scripted copies, so the other three must go before the
        // next value is armed. The count checked below also has to start from zero.
        qt::reset();
        script_sysconf(c.result);
        EXPECT_EQ(thread::hardware_concurrency(), c.expected);
        // A second query would get the same scripted result and return the same number, so only
        // this count shows that one call makes one query.
        EXPECT_EQ(qt::calls_on_value(qt::function::sysconf, _SC_NPROCESSORS_ONLN), 1u);
    }
}

// ---- physical_concurrency() on chosen descriptions ---------------------------
//
// The description file cannot be replaced for this process, so a child
// process gets a private mount namespace in which a file of the test is
// bind-mounted over "/proc/cpuinfo". Needs the privilege to create mount
// namespaces; the test skips without it.

struct description_case {
    const char* name;
    const char* text;
    // What the online-processor query yields if the function falls back to the logical count. With
    // a failing result the fallback gives 0, so a non-zero answer can only come from the pairs.
    qt::result sysconf_result;
    unsigned expected;
};

// In the first case the current physical id is 0 for cores 0 and 1 and then 1 for core 0, which
// gives (0,0), (0,1) and (1,0), so 3. In the two-colon cases the first line alone would give one
// pair, but the malformed line discards the whole description: the answer is the fallback, 0 or 6,
// and not 1.
const description_case description_cases[] = {
    {"pairs, sysconf failing", "physical id : 0\ncore id : 0\ncore id : 1\nphysical id : 1\ncore id : 0\n",
     qt::fail(-1, EINVAL), 3u},
    {"no pair, sysconf failing", "processor : 0\nmodel name : x\n\n", qt::fail(-1, EINVAL), 0u},
    {"two colons, sysconf failing", "core id : 0\nmodel name : a:b\n", qt::fail(-1, EINVAL), 0u},
    {"two colons", "core id : 0\nmodel name : a:b\n", qt::result(6), 6u},
    {"bad value", "core id : x\n", qt::result(5), 5u},
    {"empty file, sysconf failing", "", qt::fail(-1, EINVAL), 0u},
    {"last line without newline", "core id : 0\ncore id : 1", qt::real, 2u},
};
// Sizes the result arrays of both child and parent, so the raw bytes sent through the pipe line up
// index by index with the table.
constexpr std::size_t description_case_count = sizeof(description_cases) / sizeof(description_cases[0]);

bool write_file(const std::string& path, const char* text) {
    // There is no O_CREAT, so the file must exist already. Truncating in place keeps the same
    // inode, which is what the bind mount refers to; replacing the file by a rename would leave
    // the mount showing the old text.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    const std::size_t size = std::strlen(text);
    // An empty text writes zero bytes and still counts as success, which the empty-file case
    // relies on.
    const bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    // Inserting an empty buffer sets the fail bit of `out`, but str() still returns an empty
    // string, so an empty file compares equal to "". A file that cannot be opened also reads as
    // empty.
    out << in.rdbuf();
    return out.str();
}

// Exit codes of the child. The first makes the parent skip the test, the second makes it fail; 0
// means that the results were written.
constexpr int child_no_namespace = 42;
constexpr int child_setup_failed = 43;

// In the child: replaces "/proc/cpuinfo" and reports one result per case
// through `out`.
[[noreturn]] void run_description_cases(const std::string& path, int out) {
    // Has to precede both mounts, or they would act on the namespace shared with the rest of the
    // system. Every way out of this function is _exit(), so the child neither runs the exit
    // handlers inherited from the test program nor flushes its copied stdio buffers.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(child_no_namespace);
    // Private, so that the bind mount below stays inside this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(child_no_namespace);
    // From here on, opening "/proc/cpuinfo" in this process reads the file at `path`, so the loop
    // changes the description by rewriting that file, without mounting again.
    if (::mount(path.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0) ::_exit(child_no_namespace);
    unsigned results[description_case_count];
    for (std::size_t i = 0; i < description_case_count; ++i) {
        const description_case& c = description_cases[i];
        // Reading the text back through the mounted name proves that the mount is in effect.
        // Otherwise a count of the real machine could be taken for a result of the case.
        if (!write_file(path, c.text) || read_file("/proc/cpuinfo") != c.text) ::_exit(child_setup_failed);
        qt::reset();
        script_sysconf(c.sysconf_result);
        results[i] = thread::physical_concurrency();
        qt::reset();
    }
    // The seven unsigned values fit in the pipe's buffer, so this write completes even though the
    // parent may not be reading yet.
    const bool ok = ::write(out, results, sizeof results) == static_cast<ssize_t>(sizeof results);
    ::_exit(ok ? 0 : child_setup_failed);
}

TEST_F(ProcessorCount, PhysicalConcurrencyFallsBackToTheLogicalCount) {
    require_sysconf_interposer();
    // mkstemp() overwrites the X characters with the chosen name, so this must be a writable array
    // and not a pointer to a literal.
    char path_template[] = "/tmp/qk_cpuinfo_XXXXXX";
    const int fd = ::mkstemp(path_template);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string path = path_template;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Does not return, so the child never reaches the parent's assertions below.
        run_description_cases(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now. If it were still open, the read below
    // would block forever when the child exits without writing.
    unsigned results[description_case_count] = {};
    const ssize_t got = ::read(pipe_fds[0], results, sizeof results);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unlink(path.c_str());

    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    // Tested before the byte count, because a child that leaves with this code has written nothing
    // and `got` is 0.
    if (WEXITSTATUS(status) == child_no_namespace) {
        GTEST_SKIP() << "cannot bind-mount over /proc/cpuinfo in a private mount namespace here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof results));
    for (std::size_t i = 0; i < description_case_count; ++i) {
        SCOPED_TRACE(description_cases[i].name);
        EXPECT_EQ(results[i], description_cases[i].expected);
    }
}

// ---- this machine -------------------------------------------------------------

// The pairs of this machine's description, counted without the library: a
// line-by-line scan with the classic white space, or 0 when the description
// is not usable (a line of non-zero length without exactly one colon, a
// value that is not a plain number).
unsigned independent_pair_count() {
    std::ifstream in("/proc/cpuinfo");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. If the file cannot be opened the string is empty, and the function ends with 0
    // pairs.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* const blanks = " \t\n\v\f\r";
    const auto trim = [blanks](const std::string& s) {
        const std::size_t b = s.find_first_not_of(blanks);
        // Without this check an all-blank string would make substr() throw, as its start would be
        // npos.
        if (b == std::string::npos) return std::string();
        return s.substr(b, s.find_last_not_of(blanks) - b + 1);
    };
    const auto number = [](const std::string& s, unsigned long& v) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
        // Skips leading zeros but keeps at least one digit: "007" starts at index 2 and gives "7",
        // while "000" has no other digit, so the minimum picks index 2 and gives "0".
        const std::size_t first = std::min(s.find_first_not_of('0'), s.size() - 1);
        // 4294967295 has ten digits, so anything longer is out of range. Refusing it here also
        // keeps std::stoul from throwing; a ten-digit value such as 4294967296 is caught by the
        // comparison below.
        if (s.size() - first > 10) return false;
        v = std::stoul(s.substr(first));
        return v <= 4294967295ul;
    };
    // A set, because logical processors of one core repeat the same pair and must count once.
    std::set<std::pair<unsigned long, unsigned long>> pairs;
    // Carries over from line to line, so a core id is paired with the latest physical id seen, or
    // with 0 if none came before it.
    unsigned long physical = 0;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        // Only truly empty lines are skipped; a line holding just blanks has no colon and makes
        // the description unusable.
        if (line.empty()) continue;
        const auto colons = std::count(line.begin(), line.end(), ':');
        if (colons != 1) return 0;
        const std::size_t colon = line.find(':');
        const std::string key = trim(line.substr(0, colon));
        unsigned long value = 0;
        if (key == "physical id" || key == "core id") {
            if (!number(trim(line.substr(colon + 1)), value)) return 0;
            if (key == "physical id") physical = value;
            else pairs.insert({physical, value});
        }
    }
    return static_cast<unsigned>(pairs.size());
}

TEST_F(ProcessorCount, MatchesThisMachine) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(online, 0);
    EXPECT_EQ(thread::hardware_concurrency(), static_cast<unsigned>(online));
    EXPECT_EQ(thread::hardware_concurrency(), std::thread::hardware_concurrency());

    const unsigned pairs = independent_pair_count();
    // Repeats the library's fallback rule: the pairs if there are any, else the logical count.
    const unsigned expected = pairs != 0 ? pairs : thread::hardware_concurrency();
    EXPECT_EQ(thread::physical_concurrency(), expected);
    EXPECT_GE(thread::physical_concurrency(), 1u);
}

TEST_F(ProcessorCount, CallableFromManyThreadsAtOnceWithoutARecord) {
    // Reference values, taken before any worker exists, against which each concurrent call is
    // compared.
    const unsigned hardware = thread::hardware_concurrency();
    const unsigned physical = thread::physical_concurrency();
    constexpr int thread_count = 8;
    constexpr int rounds = 25;

    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    int done = 0;
    bool go = false;
    std::atomic<int> wrong{0};
    std::atomic<int> records{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < thread_count; ++t) {
        workers.emplace_back([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                // Waiting releases the mutex, so all workers can gather here and then start their
                // rounds together, which makes the calls overlap.
                cv.wait(lock, [&] { return go; });
            }
            for (int r = 0; r < rounds; ++r) {
                if (thread::hardware_concurrency() != hardware) ++wrong;
                if (thread::physical_concurrency() != physical) ++wrong;
            }
            // Neither call makes a record for a thread that the library
            // did not start.
            if (qen_kelvo::detail::get_current_thread_data() != nullptr) ++records;
            std::lock_guard<std::mutex> lock(m);
            ++done;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // One deadline serves both waits, so starting and finishing share the 60 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (!cv.wait_until(lock, deadline, [&] { return ready == thread_count; })) {
            std::fprintf(stderr, "workers did not start within 60 s\n");
            // Returning from the test would destroy joinable threads and the locals that they use
            // by reference, so a stuck worker ends the process.
            std::abort();
        }
        go = true;
        cv.notify_all();
        if (!cv.wait_until(lock, deadline, [&] { return done == thread_count; })) {
            std::fprintf(stderr, "processor counts did not return within 60 s\n");
            std::abort();
        }
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(records.load(), 0);
}

}  // namespace
