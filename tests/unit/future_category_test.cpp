// The error category of futures: its one object, its name and texts, and the
// comparison rules it keeps from error_category.
#include <qen_kelvo/future_error.hpp>
#include <qen_kelvo/system/error_code.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>

namespace {

namespace qk = qen_kelvo;
namespace qs = qen_kelvo::system;

// The tests below identify the category by its address, so a copy would be a different category
// that has the same name and texts.
static_assert(!std::is_copy_constructible<qk::thread_detail::future_error_category>::value,
              "categories are never copied");

TEST(FutureCategory, IsTheOneExportedObject) {
    const qs::error_category& a = qk::future_category();
    const qs::error_category& b = qk::future_category();
    EXPECT_EQ(&a, &b);
    // The accessor must hand out the exported variable itself, so code that reaches the category
    // either way sees one address.
    EXPECT_EQ(&a, &qk::thread_detail::future_error_category_var);
    EXPECT_NE(&a, &qs::system_category());
    EXPECT_NE(&a, &qs::generic_category());
    EXPECT_STREQ(a.name(), "future");
}

TEST(FutureCategory, MessagesOfTheFourCodes) {
    const qs::error_category& cat = qk::future_category();
    // Literal numbers pin the values as well as the texts: renumbering the enumerators would not
    // change these four checks, only the two after them.
    EXPECT_EQ(cat.message(1),
              "The associated promise has been destructed prior to the associated state becoming ready.");
    EXPECT_EQ(cat.message(2), "The future has already been retrieved from the promise or packaged_task.");
    EXPECT_EQ(cat.message(3), "The state of the promise has already been set.");
    EXPECT_EQ(cat.message(4), "Operation not permitted on an object without an associated state.");
    // The four texts differ, so equal messages here prove that broken_promise is 1 and no_state is
    // 4.
    EXPECT_EQ(cat.message(static_cast<int>(qk::future_errc::broken_promise)), cat.message(1));
    EXPECT_EQ(cat.message(static_cast<int>(qk::future_errc::no_state)), cat.message(4));
}

TEST(FutureCategory, AnyOtherCodeIsUnspecifiedWithATrailingNewline) {
    // 0 and 5 sit just outside the valid range 1 to 4; the negative and extreme values would
    // expose a lookup that used the code as an index unchecked.
    for (int ev : {0, 5, -1, 100, INT_MAX, INT_MIN}) {
        EXPECT_EQ(qk::future_category().message(ev), "unspecified future_errc value\n") << ev;
    }
}

TEST(FutureCategory, DefaultConditionIsTheCodeInThisCategory) {
    const qs::error_condition c = qk::future_category().default_error_condition(2);
    EXPECT_EQ(c.value(), 2);
    EXPECT_EQ(&c.category(), &qk::future_category());
}

TEST(FutureCategory, EquivalentToAConditionNeedsTheSameCategoryObjectAndValue) {
    const qs::error_category& cat = qk::future_category();
    // Each refusal below changes one thing only: first the value (3 for 2), then the category with
    // the value still 2.
    EXPECT_TRUE(cat.equivalent(2, cat.default_error_condition(2)));
    EXPECT_FALSE(cat.equivalent(2, qs::error_condition(3, cat)));
    EXPECT_FALSE(cat.equivalent(2, qs::error_condition(2, qs::generic_category())));
    EXPECT_FALSE(cat.equivalent(2, qs::error_condition(2, qs::system_category())));
}

TEST(FutureCategory, EquivalentToACodeNeedsThisCategoryAndValue) {
    const qs::error_category& cat = qk::future_category();
    // The roles are swapped here: the full code comes first, and the bare 3 is a condition value
    // in this category.
    EXPECT_TRUE(cat.equivalent(qs::error_code(3, cat), 3));
    EXPECT_FALSE(cat.equivalent(qs::error_code(4, cat), 3));
    EXPECT_FALSE(cat.equivalent(qs::error_code(3, qs::system_category()), 3));
    EXPECT_FALSE(cat.equivalent(qs::error_code(3, qs::generic_category()), 3));
}

// A category derived the same way but overriding default_error_condition:
// equivalent(int, condition) must look it up through the virtual table.
class remapping_category : public qs::error_category {
public:
    const char* name() const noexcept override { return "remapping"; }
    std::string message(int) const override { return "remapped"; }
    qs::error_condition default_error_condition(int ev) const noexcept override {
        // Both parts change, so code 1 becomes condition 101 in the future category, a result the
        // inherited default cannot give.
        return qs::error_condition(ev + 100, qk::future_category());
    }
};

TEST(FutureCategory, EquivalentUsesAnOverriddenDefaultCondition) {
    const remapping_category cat;
    EXPECT_TRUE(cat.equivalent(1, qs::error_condition(101, qk::future_category())));
    // The inherited default would map 1 to exactly this condition and make the call true; false
    // shows that the override replaced it.
    EXPECT_FALSE(cat.equivalent(1, qs::error_condition(1, cat)));
}

TEST(FutureCategory, CodesOfFutureErrcCompareThroughTheCategory) {
    const qs::error_code code = qk::make_error_code(qk::future_errc::promise_already_satisfied);
    EXPECT_EQ(code.value(), 3);
    EXPECT_EQ(&code.category(), &qk::future_category());
    EXPECT_EQ(code.message(), "The state of the promise has already been set.");
    EXPECT_TRUE(code == qk::make_error_condition(qk::future_errc::promise_already_satisfied));
    EXPECT_FALSE(code == qk::make_error_condition(qk::future_errc::no_state));
    // An equal value of 3 is not enough when the condition belongs to another category.
    EXPECT_FALSE(code == qs::error_condition(3, qs::generic_category()));
}

}  // namespace
