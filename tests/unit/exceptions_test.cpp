// The exception classes: their texts, how what() builds and keeps its text,
// how the wrapped exceptions that the library throws can be caught, copied
// and thrown again, and that one exception can be read by many threads at
// once.
#include "thread_test_util.hpp"

#include <qen_kelvo/exceptions.hpp>
#include <qen_kelvo/future.hpp>
#include <qen_kelvo/mutex.hpp>
#include <qen_kelvo/system/error_code.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

// An exception that carries diagnostic records (the library's own carry
// none): clone() gives the copy a container of its own with the same
// records, while the copy thrown by rethrow() shares the original's.
struct with_records : std::runtime_error, qk::exception {
    with_records() : std::runtime_error("with records") {
        data_ = std::make_shared<qk::exception_detail::error_info_container>();
        data_->records.emplace_back("name", "text");
    }
};

TEST(ThrownExceptions, CloneCopiesTheDiagnosticRecordsAndRethrowSharesThem) {
    const clone_impl<with_records> original{with_records()};
    const std::unique_ptr<const clone_base> copy(original.clone());
    const auto& cloned = dynamic_cast<const qk::exception&>(*copy);
    ASSERT_NE(cloned.diagnostic_data(), nullptr);
    EXPECT_NE(cloned.diagnostic_data(), original.diagnostic_data());
    EXPECT_EQ(cloned.diagnostic_data()->records, original.diagnostic_data()->records);
    try {
        original.rethrow();
    } catch (const qk::exception& again) {
        EXPECT_EQ(again.diagnostic_data(), original.diagnostic_data());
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

// ---- Concurrent readers ---------------------------------------------------------
//
// Every reader of a shared_future whose state holds an exception, and every
// thread that rethrows one exception_ptr, handles the same exception object.
// These tests release many readers at once on a fresh exception, whose text
// nobody has built yet, and check that each of them sees the whole text
// through what() on that object, on a copy of it and on a clone of it. Under
// ThreadSanitizer they run with no suppression: a race on the text is
// reported as such.

constexpr int readers = 8;
constexpr int rounds = 25;

std::string library_lock_error_text() {
    return "kelvo unique_lock owns already the mutex: " + system_message(EDEADLK);
}

// A lock_error thrown by the library and caught at once: no what() yet.
std::exception_ptr fresh_library_lock_error() {
    try {
        throw_library_lock_error();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// What one reader saw.
struct reading {
    const std::exception* object = nullptr;  // the exception its handler caught
    const char* direct_at = nullptr;         // what() of that object...
    std::string direct;                      // ...and its text
    std::string copied;            // what() of a copy of it
    std::string cloned;            // what() of a clone() of it
};

// Reads `e` three ways, starting with a different one on each reader, so
// that first builds of the text meet copies and clones made meanwhile.
void read_exception(const std::exception& e, int reader, reading& out) {
    out.object = &e;
    const auto& error = dynamic_cast<const qk::lock_error&>(e);
    const auto& base = dynamic_cast<const clone_base&>(e);
    for (int step = 0; step < 3; ++step) {
        switch ((reader + step) % 3) {
        case 0:
            out.direct_at = e.what();
            out.direct = out.direct_at;
            break;
        case 1: {
            const qk::lock_error copy(error);
            out.copied = copy.what();
            break;
        }
        case 2: {
            const std::unique_ptr<const clone_base> clone(base.clone());
            out.cloned = dynamic_cast<const std::exception&>(*clone).what();
            break;
        }
        }
    }
}

enum class reader_threads { library, standard };

// Runs `read(i)` for i in [0, readers) on as many threads of the given kind,
// released together. Fails loudly, naming the phase, instead of hanging.
void on_reader_threads(reader_threads kind, const std::function<void(int)>& read) {
    qk_test::latch gate(readers);
    qk_test::latch finished(readers);
    auto body = [&](int i) {
        gate.count_down();
        if (gate.wait()) read(i);
        finished.count_down();
    };
    std::vector<qk::thread> library;
    std::vector<std::thread> standard;
    for (int i = 0; i < readers; ++i) {
        if (kind == reader_threads::library) {
            library.emplace_back(body, i);
        } else {
            standard.emplace_back(body, i);
        }
    }
    if (!finished.wait()) {
        std::fprintf(stderr, "FATAL: the readers of one exception did not finish within the deadline\n");
        std::abort();
    }
    for (auto& t : library) qk_test::join_or_die(t, "a reader of one exception");
    for (auto& t : standard) t.join();
}

void expect_one_object_and_whole_texts(const std::vector<reading>& seen) {
    const std::string expected = library_lock_error_text();
    // One text is kept for all readers, and it stays where it was.
    const char* const kept = seen[0].object->what();
    for (int i = 0; i < readers; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(seen[i].object, seen[0].object) << "the readers do not share one exception";
        EXPECT_EQ(seen[i].direct_at, kept);
        EXPECT_EQ(seen[i].direct, expected);
        EXPECT_EQ(seen[i].copied, expected);
        EXPECT_EQ(seen[i].cloned, expected);
    }
}

class ConcurrentReaders : public ::testing::TestWithParam<reader_threads> {};

TEST_P(ConcurrentReaders, OfOneSharedFutureSeeTheWholeText) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        qk::promise<int> p;
        const qk::shared_future<int> sf = p.get_future().share();
        p.set_exception(fresh_library_lock_error());
        std::vector<reading> seen(readers);
        on_reader_threads(GetParam(), [&](int i) {
            const qk::shared_future<int> mine = sf;
            try {
                mine.get();
            } catch (const std::exception& e) {
                read_exception(e, i, seen[i]);
            }
        });
        expect_one_object_and_whole_texts(seen);
    }
}

TEST_P(ConcurrentReaders, OfOneExceptionPtrSeeTheWholeText) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::exception_ptr stored = fresh_library_lock_error();
        std::vector<reading> seen(readers);
        on_reader_threads(GetParam(), [&](int i) {
            try {
                std::rethrow_exception(stored);
            } catch (const std::exception& e) {
                read_exception(e, i, seen[i]);
            }
        });
        expect_one_object_and_whole_texts(seen);
    }
}

INSTANTIATE_TEST_SUITE_P(OnEachKindOfThread, ConcurrentReaders,
                         ::testing::Values(reader_threads::library, reader_threads::standard),
                         [](const ::testing::TestParamInfo<reader_threads>& info) {
                             return info.param == reader_threads::library ? "library" : "standard";
                         });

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
