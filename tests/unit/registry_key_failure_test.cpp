// The registry when its key cannot be created. The key is made once per
// process, by the first lookup, so this program holds one test and nothing
// in it touches the registry before that test has armed the failure.
#include "posix_interposer.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using qen_kelvo::detail::get_current_thread_data;
using qk_test::function;

constexpr const char* key_text = "qen_kelvo::detail::make_external_thread_data failed in pthread_key_create";

template <class F>
void expect_key_failure(F f, const char* what) {
    SCOPED_TRACE(what);
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const qen_kelvo::thread_resource_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
        EXPECT_EQ(e.code().category(), qen_kelvo::system::system_category());
        EXPECT_EQ(std::string(e.what()),
                  std::string(key_text) + ": " + qen_kelvo::system::system_category().message(EAGAIN));
    }
}

struct probe : qen_kelvo::detail::thread_data_base {
    void run() override {}
};

TEST(RegistryKeyFailure, LookupsFindNothingAndRecordCreationThrows) {
    if (!qk_test::active(function::pthread_key_create) || !qk_test::active(function::pthread_setspecific))
        GTEST_SKIP() << "interposer not active for pthread_key_create";
    // Under --gtest_repeat the key's one creation has already been tried.
    static bool first_run = true;
    if (!first_run) GTEST_SKIP() << "the registry's key is made once per process";
    first_run = false;
    qk_test::reset();
    qk_test::script(function::pthread_key_create, {EAGAIN});

    EXPECT_EQ(get_current_thread_data(), nullptr);
    EXPECT_EQ(qk_test::calls(function::pthread_key_create), 1u);

    // No key, so nothing is stored.
    const std::shared_ptr<qen_kelvo::detail::thread_data_base> r(new probe);
    qen_kelvo::detail::set_current_thread_data(r.get());
    EXPECT_EQ(get_current_thread_data(), nullptr);
    EXPECT_EQ(qk_test::calls(function::pthread_setspecific), 0u);

    expect_key_failure([] { (void)qen_kelvo::detail::get_or_make_current_thread_data(); },
                       "get_or_make_current_thread_data");
    expect_key_failure([] { (void)qen_kelvo::detail::make_external_thread_data(); }, "make_external_thread_data");
    // A record-making operation lets the failure through and keeps nothing.
    expect_key_failure([] { qen_kelvo::this_thread::at_thread_exit([] {}); }, "at_thread_exit");

    // Interruption is simply off, and a library-started thread still runs to
    // its end, without a current record.
    EXPECT_FALSE(qen_kelvo::this_thread::interruption_enabled());
    bool body_saw_record = true;
    qen_kelvo::thread t([&body_saw_record] { body_saw_record = get_current_thread_data() != nullptr; });
    ASSERT_TRUE(t.try_join_for(std::chrono::seconds(20)));
    EXPECT_FALSE(body_saw_record);

    // The failure is remembered, not retried.
    EXPECT_EQ(qk_test::calls(function::pthread_key_create), 1u);
}

}  // namespace
