// The exception classes: their texts, how what() builds and keeps its text,
// and how the wrapped exceptions that the library throws can be caught,
// copied and thrown again.
#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/system/error_code.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

namespace qk = qen_kelvo;
namespace qs = qen_kelvo::system;
using qk::exception_detail::clone_base;
using qk::exception_detail::clone_impl;
using qk::exception_detail::error_info_injector;

template <class E>
using thrown_type = clone_impl<error_info_injector<E>>;

std::string system_message(int ev) { return qs::system_category().message(ev); }

// ---- Class tree -----------------------------------------------------------------

static_assert(std::is_base_of<qs::system_error, qk::thread_exception>::value);
static_assert(std::is_base_of<std::runtime_error, qs::system_error>::value);
static_assert(std::is_base_of<qk::thread_exception, qk::lock_error>::value);
static_assert(std::is_base_of<qk::thread_exception, qk::thread_resource_error>::value);
static_assert(std::is_base_of<qs::system_error, qk::condition_error>::value);
static_assert(!std::is_base_of<qk::thread_exception, qk::condition_error>::value);
static_assert(std::is_empty<qk::thread_interrupted>::value);
static_assert(!std::is_polymorphic<qk::thread_interrupted>::value);
static_assert(!std::is_base_of<std::exception, qk::thread_interrupted>::value);

// ---- what() -------------------------------------------------------------------------

// Each class, built with a number and a text, yields the text, ": " and the
// system category's message, and carries the number in the system category.
template <class E>
void expect_full_text(int ev, const char* text) {
    const E e(ev, text);
    EXPECT_EQ(std::string(e.what()), std::string(text) + ": " + system_message(ev));
    EXPECT_EQ(e.code().value(), ev);
    EXPECT_EQ(&e.code().category(), &qs::system_category());
}

TEST(ExceptionText, IsConstructionTextSeparatorAndSystemMessage) {
    expect_full_text<qk::lock_error>(EDEADLK, "kelvo unique_lock owns already the mutex");
    expect_full_text<qk::lock_error>(EPERM, "kelvo unique_lock has no mutex");
    expect_full_text<qk::thread_resource_error>(
        EAGAIN, "qen_kelvo:: mutex constructor failed in pthread_mutex_init");
    expect_full_text<qk::thread_exception>(ENOMEM, "some operation failed");
    expect_full_text<qk::condition_error>(EINVAL,
                                         "qen_kelvo::condition_variable::wait failed in pthread_cond_wait");
    // Numbers the system has no name for still get a text.
    expect_full_text<qk::lock_error>(100000, "kelvo: mutex lock failed in pthread_mutex_lock");
    expect_full_text<qk::lock_error>(-1, "kelvo: mutex unlock failed in pthread_mutex_unlock");
}

TEST(ExceptionText, EmptyConstructionTextGivesTheMessageAlone) {
    const qk::lock_error e(EDEADLK, "");
    EXPECT_EQ(std::string(e.what()), system_message(EDEADLK));
    const qk::condition_error c(EINTR, "");
    EXPECT_EQ(std::string(c.what()), system_message(EINTR));
}

// A category that counts how often its message is asked for and can be told
// to fail or to give an empty text.
class counting_category : public qs::error_category {
public:
    const char* name() const noexcept override { return "counting"; }
    std::string message(int ev) const override {
        ++asked;
        if (throws) throw std::bad_alloc();
        if (empty) return std::string();
        return "message " + std::to_string(ev);
    }

    mutable int asked = 0;
    bool throws = false;
    bool empty = false;
};

TEST(ExceptionText, CategoryIsAskedOnlyOnTheFirstCall) {
    counting_category cat;
    const qs::system_error e(qs::error_code(7, cat), "context");
    EXPECT_EQ(cat.asked, 0) << "construction does not build the text";
    const char* first = e.what();
    EXPECT_STREQ(first, "context: message 7");
    const char* second = e.what();
    EXPECT_STREQ(second, "context: message 7");
    EXPECT_EQ(first, second) << "the built text is kept and reused";
    EXPECT_EQ(cat.asked, 1);

    // A copy made after the first call carries the built text.
    const qs::system_error copy_after(e);
    EXPECT_STREQ(copy_after.what(), "context: message 7");
    EXPECT_EQ(cat.asked, 1);
}

TEST(ExceptionText, CopyMadeBeforeTheFirstCallBuildsItsOwnText) {
    counting_category cat;
    const qs::system_error e(qs::error_code(3, cat), "ctx");
    const qs::system_error copy_before(e);
    EXPECT_STREQ(copy_before.what(), "ctx: message 3");
    EXPECT_STREQ(e.what(), "ctx: message 3");
    EXPECT_EQ(cat.asked, 2);
}

TEST(ExceptionText, FailingCategoryGivesTheConstructionTextAndIsAskedAgain) {
    counting_category cat;
    cat.throws = true;
    const qs::system_error e(qs::error_code(5, cat), "construction text");
    EXPECT_STREQ(e.what(), "construction text");
    EXPECT_STREQ(e.what(), "construction text");
    EXPECT_EQ(cat.asked, 2) << "a failed build is not cached";
    cat.throws = false;
    EXPECT_STREQ(e.what(), "construction text: message 5");
    EXPECT_STREQ(e.what(), "construction text: message 5");
    EXPECT_EQ(cat.asked, 3);
}

TEST(ExceptionText, EmptyBuiltTextIsBuiltAgainOnTheNextCall) {
    counting_category cat;
    cat.empty = true;
    const qs::system_error e(qs::error_code(1, cat), "");
    EXPECT_STREQ(e.what(), "");
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(cat.asked, 2);
}

// ---- Thrown exceptions ------------------------------------------------------------

// A lock_error as the library throws it: a double lock of a unique_lock.
void throw_library_lock_error() {
    qk::mutex m;
    qk::unique_lock<qk::mutex> lock(m);
    lock.lock();
}

template <class Handler, class Thrower>
bool caught_as(Thrower thrower) {
    try {
        thrower();
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

template <class E>
void expect_catchable_as_all_bases(void (*thrower)()) {
    EXPECT_TRUE(caught_as<thrown_type<E>>(thrower));
    EXPECT_TRUE(caught_as<error_info_injector<E>>(thrower));
    EXPECT_TRUE(caught_as<E>(thrower));
    EXPECT_TRUE(caught_as<qs::system_error>(thrower));
    EXPECT_TRUE(caught_as<std::runtime_error>(thrower));
    EXPECT_TRUE(caught_as<std::exception>(thrower));
    EXPECT_TRUE(caught_as<qk::exception>(thrower));
    EXPECT_TRUE(caught_as<clone_base>(thrower));
}

TEST(ThrownExceptions, LockErrorFromTheLibraryIsCaughtByEveryBase) {
    expect_catchable_as_all_bases<qk::lock_error>(throw_library_lock_error);
    EXPECT_TRUE(caught_as<qk::thread_exception>(throw_library_lock_error));
    EXPECT_FALSE(caught_as<qk::thread_resource_error>(throw_library_lock_error));
    EXPECT_FALSE(caught_as<qk::condition_error>(throw_library_lock_error));
}

TEST(ThrownExceptions, ThreadResourceErrorIsCaughtByEveryBase) {
    auto thrower = [] { qk::throw_exception(qk::thread_resource_error(EAGAIN, "resource")); };
    expect_catchable_as_all_bases<qk::thread_resource_error>(thrower);
    EXPECT_TRUE(caught_as<qk::thread_exception>(thrower));
    EXPECT_FALSE(caught_as<qk::lock_error>(thrower));
}

TEST(ThrownExceptions, ConditionErrorIsNotAThreadException) {
    auto thrower = [] { qk::throw_exception(qk::condition_error(EINVAL, "condition")); };
    expect_catchable_as_all_bases<qk::condition_error>(thrower);
    EXPECT_FALSE(caught_as<qk::thread_exception>(thrower));
}

TEST(ThrownExceptions, CarryNumberCategoryAndNoDiagnosticData) {
    try {
        throw_library_lock_error();
        FAIL() << "no exception";
    } catch (const qk::lock_error& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
        EXPECT_EQ(&e.code().category(), &qs::system_category());
        EXPECT_EQ(std::string(e.what()),
                  "kelvo unique_lock owns already the mutex: " + system_message(EDEADLK));
        const auto& wrapped = dynamic_cast<const qk::exception&>(e);
        EXPECT_EQ(wrapped.diagnostic_data(), nullptr);
        EXPECT_EQ(wrapped.throw_function(), nullptr);
        EXPECT_EQ(wrapped.throw_file(), nullptr);
        EXPECT_EQ(wrapped.throw_line(), -1);
    }
}

TEST(ThrownExceptions, CloneGivesAnEqualHeapCopyAndRethrowTheMostDerivedType) {
    try {
        throw_library_lock_error();
        FAIL() << "no exception";
    } catch (const clone_base& b) {
        const std::unique_ptr<const clone_base> copy(b.clone());
        ASSERT_NE(copy, nullptr);
        const auto* copied = dynamic_cast<const qk::lock_error*>(copy.get());
        ASSERT_NE(copied, nullptr) << "the copy is of the complete exception";
        const auto& original = dynamic_cast<const qk::lock_error&>(b);
        EXPECT_STREQ(copied->what(), original.what());
        EXPECT_EQ(copied->code(), original.code());

        // rethrow() of the original and of the copy both throw the wrapped
        // lock_error itself.
        EXPECT_TRUE(caught_as<thrown_type<qk::lock_error>>([&] { b.rethrow(); }));
        EXPECT_TRUE(caught_as<qk::lock_error>([&] { copy->rethrow(); }));
        try {
            copy->rethrow();
        } catch (const qk::lock_error& again) {
            EXPECT_STREQ(again.what(), original.what());
            EXPECT_EQ(again.code().value(), EDEADLK);
        }
    }
}

TEST(ThrownExceptions, ThrowExceptionCopiesTheBuiltText) {
    counting_category cat;
    qs::system_error local(qs::error_code(9, cat), "local");
    (void)local.what();
    try {
        qk::throw_exception(local);
    } catch (const qs::system_error& e) {
        EXPECT_STREQ(e.what(), "local: message 9");
        EXPECT_EQ(cat.asked, 1) << "the thrown copy carries the text built before";
    }
}

TEST(ThreadInterrupted, IsCaughtOnlyByItsOwnTypeOrCatchAll) {
    auto thrower = [] { throw qk::thread_interrupted(); };
    EXPECT_FALSE(caught_as<std::exception>(thrower));
    EXPECT_FALSE(caught_as<qk::exception>(thrower));
    EXPECT_FALSE(caught_as<clone_base>(thrower));
    EXPECT_TRUE(caught_as<qk::thread_interrupted>(thrower));
    bool caught_by_catch_all = false;
    try {
        thrower();
    } catch (...) {
        caught_by_catch_all = true;
    }
    EXPECT_TRUE(caught_by_catch_all);
}

// ---- Preallocated exceptions --------------------------------------------------------

TEST(StaticExceptionObjects, CarryTheirThrowSiteAndBases) {
    using qk::exception_detail::bad_alloc_;
    using qk::exception_detail::bad_exception_;
    using qk::exception_detail::exception_ptr_static_exception_object;
    const std::exception_ptr& alloc = exception_ptr_static_exception_object<bad_alloc_>::e;
    const std::exception_ptr& bad = exception_ptr_static_exception_object<bad_exception_>::e;
    ASSERT_TRUE(alloc);
    ASSERT_TRUE(bad);
    try {
        std::rethrow_exception(alloc);
    } catch (const std::bad_alloc& e) {
        const auto& wrapped = dynamic_cast<const qk::exception&>(e);
        EXPECT_STREQ(wrapped.throw_function(), "get_static_exception_object");
        EXPECT_STREQ(wrapped.throw_file(), "exception/detail/exception_ptr");
        EXPECT_EQ(wrapped.throw_line(), 128);
        EXPECT_NE(dynamic_cast<const clone_base*>(&e), nullptr);
    }
    EXPECT_TRUE(caught_as<std::bad_exception>([&] { std::rethrow_exception(bad); }));
    EXPECT_TRUE(caught_as<qk::exception>([&] { std::rethrow_exception(bad); }));
}

}  // namespace
