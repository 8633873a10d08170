// The error-code library: the system and generic categories, their texts,
// and the value types that name an error by number and category.
#include <qen_kelvo/system/error_code.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace qs = qen_kelvo::system;

// The addresses are checked as well as the names because codes and conditions refer to their
// category by object, so a second copy of a category would make otherwise equal codes differ.
TEST(ErrorCategories, HaveTheirNamesAndAreOneObjectEach) {
    EXPECT_STREQ(qs::system_category().name(), "system");
    EXPECT_STREQ(qs::generic_category().name(), "generic");
    EXPECT_EQ(&qs::system_category(), &qs::system_category());
    EXPECT_EQ(&qs::generic_category(), &qs::generic_category());
    EXPECT_NE(&qs::system_category(), &qs::generic_category());
    EXPECT_TRUE(qs::system_category() == qs::system_category());
    EXPECT_TRUE(qs::system_category() != qs::generic_category());
}

// Categories are ordered by address, as std::less orders pointers, and codes
// by category first, then by value.
TEST(ErrorCategories, AreOrderedByAddressAndCodesByCategoryThenValue) {
    const qs::error_category& sys = qs::system_category();
    const qs::error_category& gen = qs::generic_category();
    // Which category comes first depends on where the two objects lie in memory, so the test works
    // it out at run time. std::less gives a total order even for pointers to unrelated objects,
    // which the built-in < does not promise.
    const bool sys_first = std::less<const qs::error_category*>()(&sys, &gen);
    EXPECT_EQ(sys < gen, sys_first);
    EXPECT_EQ(gen < sys, !sys_first);
    EXPECT_FALSE(sys < sys);
    const qs::error_category& low = sys_first ? sys : gen;
    const qs::error_category& high = sys_first ? gen : sys;
    // The values run against the category order: 9 in the lower category must sort before 1 in the
    // higher one, which a comparison by value first would get wrong.
    EXPECT_TRUE(qs::error_code(9, low) < qs::error_code(1, high));
    EXPECT_TRUE(qs::error_code(1, low) < qs::error_code(2, low));
    EXPECT_FALSE(qs::error_code(2, low) < qs::error_code(2, low));
    EXPECT_TRUE(qs::error_condition(9, low) < qs::error_condition(1, high));
}

TEST(ErrorCategories, KnownNumbersGetTheSystemText) {
    for (int ev : {EPERM, EINTR, EAGAIN, ENOMEM, EBUSY, EINVAL, EDEADLK, ETIMEDOUT}) {
        // The expected text is taken from the standard library at run time, so the test does not
        // depend on the platform's wording.
        const std::string expected = std::system_category().message(ev);
        EXPECT_EQ(qs::system_category().message(ev), expected) << ev;
        EXPECT_EQ(qs::generic_category().message(ev), expected) << ev;
    }
}

TEST(ErrorCategories, EveryNumberHasANonEmptyText) {
    // Zero, a negative number and both ends of int are included because a plain table lookup by
    // number would run out of range on them.
    for (int ev : {0, -1, 100000, 4096, INT_MAX, INT_MIN}) {
        EXPECT_FALSE(qs::system_category().message(ev).empty()) << ev;
        EXPECT_FALSE(qs::generic_category().message(ev).empty()) << ev;
    }
    // Unknown numbers are told apart by their texts.
    EXPECT_NE(qs::system_category().message(100000), qs::system_category().message(100001));
}

TEST(ErrorCategories, ConcurrentMessagesAreConsistent) {
    // Numbers the system knows and numbers it does not: the latter are the
    // ones whose text a non-reentrant implementation builds in shared storage.
    std::vector<int> numbers;
    // This gives 145 numbers, -5 to 139, and the next loop adds 20, so each worker makes 165 * 50
    // = 8250 calls.
    for (int ev = -5; ev < 140; ++ev) numbers.push_back(ev);
    for (int ev = 100000; ev < 100020; ++ev) numbers.push_back(ev);
    std::vector<std::string> expected;
    // The reference texts are built on one thread before any worker starts, and the workers only
    // read them. Odd workers compare the generic category with these system texts, so both must
    // agree on unknown numbers too.
    for (int ev : numbers) expected.push_back(qs::system_category().message(ev));

    constexpr int threads = 8;
    constexpr int rounds = 50;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    // Declared after everything the workers capture by reference, so it is destroyed first, and a
    // future from std::async waits for its worker in its destructor.
    std::vector<std::future<int>> mismatches;
    for (int t = 0; t < threads; ++t) {
        // launch::async forces a real thread; a deferred task would run only inside get(), one
        // after another. `t` is captured by value because the loop goes on changing it.
        mismatches.push_back(std::async(std::launch::async, [&, t] {
            go.wait();
            int bad = 0;
            const qs::error_category& cat = t % 2 == 0 ? qs::system_category() : qs::generic_category();
            for (int r = 0; r < rounds; ++r) {
                for (std::size_t i = 0; i < numbers.size(); ++i) {
                    if (cat.message(numbers[i]) != expected[i]) ++bad;
                }
            }
            return bad;
        }));
    }
    start.set_value();
    for (auto& m : mismatches) {
        ASSERT_EQ(m.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "message() stalled";
        EXPECT_EQ(m.get(), 0);
    }
}

TEST(ErrorCode, DefaultIsZeroInTheSystemCategory) {
    const qs::error_code ec;
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(&ec.category(), &qs::system_category());
    EXPECT_FALSE(ec);
    const qs::error_condition cond;
    EXPECT_EQ(cond.value(), 0);
    EXPECT_EQ(&cond.category(), &qs::generic_category());
    EXPECT_FALSE(cond);
}

TEST(ErrorCode, ComparesByValueAndCategoryObject) {
    const qs::error_code a(EINTR, qs::system_category());
    EXPECT_TRUE(a);
    EXPECT_EQ(a.message(), qs::system_category().message(EINTR));
    EXPECT_EQ(a, qs::error_code(EINTR, qs::system_category()));
    // The category alone makes these differ, although both give the same message for EINTR.
    EXPECT_NE(a, qs::error_code(EINTR, qs::generic_category()));
    EXPECT_NE(a, qs::error_code(EAGAIN, qs::system_category()));

    // Starts with another number and another category, so assign() has to replace both for the
    // comparison to hold.
    qs::error_code b(EAGAIN, qs::generic_category());
    b.assign(EINTR, qs::system_category());
    EXPECT_EQ(a, b);
    b.clear();
    EXPECT_EQ(b, qs::error_code());
    const std::hash<qs::error_code> hash;
    // Equal codes must hash equally to work as keys in unordered containers; unequal codes may
    // collide, so that is not checked.
    EXPECT_EQ(hash(a), hash(qs::error_code(EINTR, qs::system_category())));

    std::ostringstream out;
    out << a;
    EXPECT_EQ(out.str(), "system:" + std::to_string(EINTR));
}

TEST(ErrorCode, CodeEqualsTheConditionOfItsNumberInItsCategory) {
    const qs::error_code code(ENOMEM, qs::generic_category());
    EXPECT_EQ(code.default_error_condition(), qs::error_condition(ENOMEM, qs::generic_category()));
    EXPECT_TRUE(code == qs::error_condition(ENOMEM, qs::generic_category()));
    // Both operand orders are checked, since code and condition are different types.
    EXPECT_TRUE(qs::error_condition(ENOMEM, qs::generic_category()) == code);
    EXPECT_FALSE(code == qs::error_condition(EAGAIN, qs::generic_category()));
    EXPECT_TRUE(code != qs::error_condition(EAGAIN, qs::generic_category()));
}

}  // namespace
