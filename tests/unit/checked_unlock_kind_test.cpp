// The checked mode and the kind of a release: unlock_shared() of a
// read-write lock held exclusively, and unlock() of one held shared, are
// stray unlocks. Each is reported, throws lock_error EPERM and leaves the
// hold as it was, which the matching release then gives up without a
// finding.
#include "diagnostics_test_support.hpp"

#include <qen_kelvo/shared_mutex.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace qk_diag;

// What another thread's tries find: {exclusive try succeeded, shared try succeeded}.
template <class M>
std::pair<bool, bool> tries_from_another_thread(M& m) {
    std::pair<bool, bool> got{false, false};
    std::thread([&] {
        if ((got.first = m.try_lock())) m.unlock();
        if ((got.second = m.try_lock_shared())) m.unlock_shared();
    }).join();
    return got;
}

template <class M>
void wrong_kind_releases_are_stray(thread_kind kind) {
    M m;
    run_named(kind, "qk-kind", [&] {
        // Held exclusively, released as shared.
        m.lock();
        std::string report = capture([&] { expect_lock_error(EPERM, [&] { m.unlock_shared(); }); });
        EXPECT_NE(report.find("stray unlock: thread \"qk-kind\""), std::string::npos) << report;
        EXPECT_NE(report.find(" releases a shared hold of mutex " + address(m)), std::string::npos) << report;
        EXPECT_EQ(tries_from_another_thread(m), std::make_pair(false, false))
            << "unlock_shared() of an exclusive hold gave the lock up";
        EXPECT_EQ(capture([&] { m.unlock(); }), "") << "the exclusive hold was not kept";
        EXPECT_EQ(tries_from_another_thread(m), std::make_pair(true, true));

        // Held shared, released as exclusive.
        m.lock_shared();
        report = capture([&] { expect_lock_error(EPERM, [&] { m.unlock(); }); });
        EXPECT_NE(report.find("stray unlock: thread \"qk-kind\""), std::string::npos) << report;
        EXPECT_NE(report.find(" unlocks mutex " + address(m) + ", which it does not hold (held shared by 1 holds)"),
                  std::string::npos)
            << report;
        EXPECT_EQ(tries_from_another_thread(m), std::make_pair(false, true))
            << "unlock() of a shared hold gave the lock up";
        EXPECT_EQ(capture([&] { m.unlock_shared(); }), "") << "the shared hold was not kept";
        EXPECT_EQ(tries_from_another_thread(m), std::make_pair(true, true));
    });
}

class checked_release_kind : public checked_test, public ::testing::WithParamInterface<thread_kind> {};

TEST_P(checked_release_kind, a_release_of_the_other_kind_is_a_stray_unlock) {
    {
        SCOPED_TRACE("shared_mutex");
        wrong_kind_releases_are_stray<qen_kelvo::shared_mutex>(GetParam());
    }
    {
        SCOPED_TRACE("shared_timed_mutex");
        wrong_kind_releases_are_stray<qen_kelvo::shared_timed_mutex>(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, checked_release_kind, ::testing::ValuesIn(all_thread_kinds), kind_name);

}  // namespace
