// Thread names, read back through the kernel's /proc/self/task/<tid>/comm
// (what debuggers show), on every kind of thread; the cut of long names; the
// refusal of null characters; the name read through a thread's handle;
// failures of the native calls.
#include <qen_kelvo/thread.hpp>
#include <qen_kelvo/thread_name.hpp>

#include "posix_interposer.hpp"
#include "wait_test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace qk_unit;
using namespace std::string_literals;

// The calling thread's name as the kernel shows it.
std::string comm_of_this_thread() {
    const long tid = syscall(SYS_gettid);
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

struct name_case {
    const char* label;
    std::string given;
    std::string kept;
};

// Names of up to 15 bytes are kept whole; longer ones are cut at 15 bytes,
// or before a UTF-8 character that would be split.
const name_case name_cases[] = {
    {"short", "worker-1", "worker-1"},
    {"empty", "", ""},
    {"exactly 15", "abcdefghijklmno", "abcdefghijklmno"},
    {"16 ascii", "abcdefghijklmnop", "abcdefghijklmno"},
    {"two-byte character across the cut", "abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
    {"three-byte character across the cut", "abcdefghijklm\xe2\x82\xac!", "abcdefghijklm"},
    {"character ending at the cut", "abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},
    {"not UTF-8", "abcdefghijklmn\x80\x80\x80", "abcdefghijklmn\x80"},
};

void check_set_name_here() {
    for (const name_case& c : name_cases) {
        SCOPED_TRACE(c.label);
        qen_kelvo::this_thread::set_name(c.given);
        EXPECT_EQ(qen_kelvo::this_thread::get_name(), c.kept);
        EXPECT_EQ(comm_of_this_thread(), c.kept);
    }
}

TEST(thread_name, set_name_on_every_kind_of_thread) {
    ASSERT_TRUE(run_on_library_thread(check_set_name_here));
    ASSERT_TRUE(run_on_std_thread(check_set_name_here));
    // A raw POSIX thread.
    pthread_t raw;
    ASSERT_EQ(pthread_create(&raw, nullptr, [](void*) -> void* {
        check_set_name_here();
        return nullptr;
    }, nullptr), 0);
    pthread_join(raw, nullptr);
    // The main thread (the test runs on it); its name is restored after.
    const std::string before = qen_kelvo::this_thread::get_name();
    check_set_name_here();
    qen_kelvo::this_thread::set_name(before);
}

TEST(thread_name, null_characters_are_refused_and_change_nothing) {
    ASSERT_TRUE(run_on_std_thread([] {
        qen_kelvo::this_thread::set_name("kept");
        try {
            qen_kelvo::this_thread::set_name("bad\0name"s);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "qen_kelvo::this_thread::set_name with a name that holds a null character");
        }
        EXPECT_EQ(comm_of_this_thread(), "kept");
    }));
    qen_kelvo::thread_attributes attributes;
    attributes.set_name("kept");
    try {
        attributes.set_name("\0"s);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "qen_kelvo::thread_attributes::set_name with a name that holds a null character");
    }
    EXPECT_EQ(attributes.get_name(), "kept");
}

// A thread started with named attributes carries the name from its first
// step, joinable or detached; unnamed attributes leave the inherited name.
TEST(thread_name, attributes_name_the_started_thread_before_its_body) {
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "joinable");
        qen_kelvo::thread_attributes attributes;
        attributes.set_name("a-very-long-thread-name");
        EXPECT_EQ(attributes.get_name(), "a-very-long-thr");
        attributes.set_detached(detached);
        auto seen = std::make_shared<std::string>();
        auto done = std::make_shared<event>();
        qen_kelvo::thread t(attributes, [seen, done](int x) {
            *seen = comm_of_this_thread() + std::to_string(x);
            done->set();
        }, 7);
        ASSERT_TRUE(done->wait());
        EXPECT_EQ(*seen, "a-very-long-thr7");
        if (!detached) t.join();
    }
    qen_kelvo::this_thread::set_name("parent-name");
    qen_kelvo::thread_attributes plain;
    std::string inherited;
    qen_kelvo::thread t(plain, [&] { inherited = comm_of_this_thread(); });
    t.join();
    EXPECT_EQ(inherited, "parent-name");
}

// A handle reads its thread's name from another thread: the name the
// attributes gave, then the one the thread gave itself; empty for an empty
// handle, for a handle whose thread has finished but is not joined yet, and
// after the join.
TEST(thread_name, a_handle_reads_its_threads_name_until_the_thread_finishes) {
    qen_kelvo::thread empty;
    EXPECT_EQ(empty.get_name(), "");

    qen_kelvo::thread_attributes attributes;
    attributes.set_name("handle-named");
    event started, renamed, release_rename, release_end;
    qen_kelvo::thread t(attributes, [&] {
        started.set();
        ASSERT_TRUE(release_rename.wait());
        qen_kelvo::this_thread::set_name("self-named");
        renamed.set();
        ASSERT_TRUE(release_end.wait());
    });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(t.get_name(), "handle-named");
    release_rename.set();
    ASSERT_TRUE(renamed.wait());
    EXPECT_EQ(t.get_name(), "self-named");
    release_end.set();
    // Finished, not joined: the system keeps no name for it any more.
    // A read that throws ends the polling at once: it is the fault.
    std::string last = "not read";
    (void)eventually([&] {
        try {
            last = t.get_name();
        } catch (const qen_kelvo::thread_exception& e) {
            last = std::string("thread_exception: ") + e.what();
            return true;
        }
        return last.empty();
    });
    EXPECT_EQ(last, "");
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_EQ(t.get_name(), "");
}

// Failures of the native calls, forced on the calling thread.
TEST(thread_name, native_failures_are_thread_exceptions) {
    using qk_test::function;
    struct failing {
        function fn;
        void (*call)();
        const char* text;
    };
    const failing cases[] = {
        {function::pthread_setname_np, [] { qen_kelvo::this_thread::set_name("x"); },
         "qen_kelvo::this_thread::set_name failed in pthread_setname_np"},
        {function::pthread_getname_np, [] { (void)qen_kelvo::this_thread::get_name(); },
         "qen_kelvo::this_thread::get_name failed in pthread_getname_np"},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(qk_test::name(c.fn));
        qk_test::reset();
        if (!qk_test::active(c.fn)) GTEST_SKIP() << qk_test::name(c.fn) << " is not interposed";
        ASSERT_TRUE(run_on_std_thread([&] {
            const std::string before = comm_of_this_thread();
            qk_test::script(c.fn, {ERANGE}, qk_test::options().on_value(static_cast<unsigned long>(pthread_self())));
            try {
                c.call();
                ADD_FAILURE() << "no exception";
            } catch (const qen_kelvo::thread_exception& e) {
                EXPECT_EQ(e.code().value(), ERANGE);
                EXPECT_EQ(std::string(e.what()), what_text(c.text, ERANGE));
            }
            EXPECT_EQ(comm_of_this_thread(), before);
            EXPECT_EQ(qk_test::unused(c.fn), 0u);
        }));
    }
    qk_test::reset();
}

// A failure of the native call that reads another thread's name.
TEST(thread_name, a_handles_failed_read_is_a_thread_exception) {
    using qk_test::function;
    qk_test::reset();
    if (!qk_test::active(function::pthread_getname_np)) GTEST_SKIP() << "pthread_getname_np is not interposed";
    event release;
    qen_kelvo::thread t([&] { ASSERT_TRUE(release.wait()); });
    qk_test::script(function::pthread_getname_np, {ERANGE},
                    qk_test::options().on_value(static_cast<unsigned long>(t.native_handle())));
    try {
        (void)t.get_name();
        ADD_FAILURE() << "no exception";
    } catch (const qen_kelvo::thread_exception& e) {
        EXPECT_EQ(e.code().value(), ERANGE);
        EXPECT_EQ(std::string(e.what()), what_text("qen_kelvo::thread::get_name failed in pthread_getname_np", ERANGE));
    }
    EXPECT_EQ(qk_test::unused(function::pthread_getname_np), 0u);
    release.set();
    t.join();
    qk_test::reset();
}

}  // namespace
