// The cpuinfo parser on text: line handling, keys, number conversion with
// and without digit grouping, and the locale it consults.
#include "thread/cpuinfo_parser.hpp"

#include <qen_kelvo/exception.hpp>

#include <gtest/gtest.h>

#include "chosen_numpunct.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using qen_kelvo::detail::bad_lexical_cast;
using qen_kelvo::detail::count_physical_cores;
using qen_kelvo::detail::parse_cpuinfo_number;
using namespace std::string_literals;

// No description in these tests has this many pairs.
constexpr unsigned fallback = 777;

// The stream is built here, so it takes whatever locale is global at the time of the call. Tests
// that need a stream older than the locale change build their own instead.
unsigned count_text(const std::string& text) {
    std::istringstream in(text);
    return count_physical_cores(in, fallback);
}

std::locale grouping_locale(const std::string& grouping, char separator) {
    return std::locale(std::locale::classic(), new qk_test::chosen_numpunct(grouping, separator));
}

// A ctype facet that classifies '_' as white space and, if asked, no longer
// classifies ' ' as white space.
class underscore_ctype : public std::ctype<char> {
public:
    // The table pointer is passed without asking the facet to delete it, since it points to static
    // storage. The reference count stays at its default of 0, so the locale that receives the
    // facet deletes it.
    explicit underscore_ctype(bool blank_is_space) : std::ctype<char>(table(blank_is_space)) {}

private:
    // Runs before the base class is constructed, which is why it is static. The base keeps only
    // the pointer, so the tables must outlive every facet; one per variant lets both kinds exist
    // at once. Each call refills its table with the same contents.
    static const mask* table(bool blank_is_space) {
        static mask with_blank[table_size];
        static mask without_blank[table_size];
        mask* t = blank_is_space ? with_blank : without_blank;
        std::copy(classic_table(), classic_table() + table_size, t);
        t[static_cast<unsigned char>('_')] |= space;
        // The complement may be computed as int, so it is cast back to the mask type. Only the
        // space bit goes; the blank's other classifications stay.
        if (!blank_is_space) t[static_cast<unsigned char>(' ')] &= static_cast<mask>(~space);
        return t;
    }
};

// Installs a process-wide locale for the scope of one test and puts the
// previous one back, also when the test fails.
class global_locale_scope {
public:
    // std::locale::global installs the new locale and returns the one it replaced, so one
    // initializer both switches and saves. Streams that already exist keep the locale they were
    // built with.
    explicit global_locale_scope(const std::locale& loc) : saved_(std::locale::global(loc)) {}
    ~global_locale_scope() { std::locale::global(saved_); }
    // A copy would put the saved locale back when it ended, while the original scope was still
    // meant to be in force.
    global_locale_scope(const global_locale_scope&) = delete;
    global_locale_scope& operator=(const global_locale_scope&) = delete;

private:
    std::locale saved_;
};

// Two packages of four cores, each core listed by two logical processors.
std::string two_packages_text() {
    std::string text;
    int processor = 0;
    for (int package = 0; package < 2; ++package) {
        // The sibling loop encloses the core loop, so a repeated pair comes four blocks after its
        // first appearance, not right behind it. Sixteen blocks thus give eight distinct pairs,
        // and comparing neighbouring blocks alone would count too many.
        for (int sibling = 0; sibling < 2; ++sibling) {
            for (int core = 0; core < 4; ++core) {
                text += "processor\t: " + std::to_string(processor++) + "\n";
                text += "vendor_id\t: GenuineIntel\n";
                text += "physical id\t: " + std::to_string(package) + "\n";
                text += "siblings\t: 8\n";
                text += "core id\t\t: " + std::to_string(core) + "\n";
                text += "cpu cores\t: 4\n";
                text += "flags\t\t: fpu vme de pse\n";
                text += "\n";
            }
        }
    }
    return text;
}

// The text is a std::string so that a row can hold a NUL byte. The expected value is the number of
// distinct pairs of physical id and core id, or the fallback.
struct count_case {
    const char* name;
    std::string text;
    unsigned expected;
};

TEST(CpuinfoCount, LinesKeysAndValues) {
    // Rows that expect the fallback mostly hold good pairs as well, so a partial count would show
    // up as 1, 2 or 3 instead of 777. For the row with tabs and blanks around the keys, the pairs
    // are (1,0) and (0,0), hence 2. In the row about blocks and blank lines they are (1,0), (1,0)
    // again and (0,0), hence 2 as well.
    const std::vector<count_case> cases = {
        {"two packages, repeated pairs", two_packages_text(), 8},
        {"empty input", "", fallback},
        {"keys but no core id", "processor\t: 0\nphysical id\t: 0\nsiblings\t: 2\n\n", fallback},
        {"blank-only line", "core id : 1\n   \ncore id : 2\n", fallback},
        {"tab-only line", "core id : 1\n\t\n", fallback},
        {"lines of length 0 are skipped", "\n\ncore id : 1\n\n\n\ncore id : 2\n\n", 2},
        {"no colon", "core id : 1\nprocessor 0\ncore id : 2\n", fallback},
        {"two colons after pairs were found", "core id : 1\ncore id : 2\nmodel name : a:b\ncore id : 3\n",
         fallback},
        {"adjacent colons", "core id :: 1\n", fallback},
        {"a lone colon is an ignored key", "core id : 1\n:\ncore id : 2\n", 2},
        {"empty key and value around the colon", "core id : 1\n : \n", 1},
        {"tab before the colon, blanks around the key",
         "physical id\t: 1\n  core id  : 0\nphysical id\t\t: 0\n core id :0\n", 2},
        {"letter case of keys counts", "Core ID : 1\nPhysical Id : 5\ncore id : 2\nCORE ID : 9\n", 1},
        {"key with inner blanks differs", "core  id : 1\nphysicalid : 3\ncore id : 1\n", 1},
        {"+3 pairs 3", "core id : +3\ncore id : 3\n", 1},
        {"007 pairs 7", "core id : 007\ncore id : 7\n", 1},
        {"-1 pairs 4294967295", "core id : -1\ncore id : 4294967295\n", 1},
        {"-0 pairs 0", "core id : -0\ncore id : 0\n", 1},
        {"leading zeros past ten places", "core id : 00000000004294967295\ncore id : 4294967295\n", 1},
        {"4294967296 falls back", "core id : 1\ncore id : 4294967296\n", fallback},
        {"3a falls back", "core id : 1\ncore id : 3a\n", fallback},
        {"3 4 falls back", "core id : 1\ncore id : 3 4\n", fallback},
        {"empty value falls back", "core id : 1\ncore id :\n", fallback},
        {"blank value falls back", "core id : 1\ncore id : \t \n", fallback},
        {"sign alone falls back", "core id : 1\ncore id : -\n", fallback},
        {"bad physical id falls back", "physical id : x\ncore id : 1\n", fallback},
        {"bad value of another key is ignored", "cpu MHz : 2596.130\ncore id : 1\n", 1},
        {"core id before any physical id pairs with 0", "core id : 1\nphysical id : 0\ncore id : 1\n", 1},
        {"physical id survives blocks and blank lines",
         "physical id : 1\ncore id : 0\n\ncore id : 0\n\nphysical id : 0\ncore id : 0\n", 2},
        {"same core ids in two packages", "physical id : 0\ncore id : 5\nphysical id : 1\ncore id : 5\n", 2},
        {"last line without newline", "core id : 1\ncore id : 2", 2},
        {"CR-only line", "core id : 1\n\r\ncore id : 2\n", fallback},
        {"CRLF line ends are trimmed", "physical id : 1\r\ncore id : 1\r\ncore id : 2\r\n", 2},
        {"classic white space around the value", "core id :\t\v\f 5 \r\n", 1},
        {"NUL byte in a key", "core id\0 : 1\ncore id : 2\n"s, 1},
    };
    for (const count_case& c : cases) {
        // The row's name is attached to a failure, and EXPECT rather than ASSERT lets the
        // remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_text(c.text), c.expected);
    }
}

TEST(CpuinfoCount, LaterLinesAreNotReadAfterAMalformedOne) {
    std::istringstream in("core id : 1\nno colon here\ncore id : 2\ncore id : 3\n");
    EXPECT_EQ(count_physical_cores(in, fallback), fallback);
    // The same stream is read on from where the parser left it. Getting the third line shows that
    // the malformed line was consumed and nothing after it.
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "core id : 2");
}

TEST(CpuinfoCount, UnreadableStreamFallsBack) {
    std::ifstream missing("/nonexistent/qen_kelvo/cpuinfo");
    // If the path did exist, the next check would test the contents of some file instead of a
    // failed open.
    ASSERT_FALSE(missing.is_open());
    EXPECT_EQ(count_physical_cores(missing, fallback), fallback);

    std::istringstream broken("core id : 1\n");
    // The text alone would count as 1, so a result of 777 can come only from the stream's state.
    broken.setstate(std::ios::badbit);
    EXPECT_EQ(count_physical_cores(broken, fallback), fallback);
}

struct number_case {
    std::string text;
    std::optional<std::uint32_t> expected;  // empty: the conversion fails
};

void check_numbers(const std::vector<number_case>& cases, const std::locale& loc) {
    for (const number_case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        // This asks whether a value is present, not whether it is nonzero, so a row expecting 0
        // takes the first branch.
        if (c.expected) {
            EXPECT_EQ(parse_cpuinfo_number(c.text, loc), *c.expected);
        } else {
            EXPECT_THROW(parse_cpuinfo_number(c.text, loc), bad_lexical_cast);
        }
    }
}

const std::optional<std::uint32_t> fails;

TEST(CpuinfoNumber, PlainDigitsUnderTheClassicLocale) {
    // A minus sign wraps modulo 2^32, so -4294967295 gives 1. The range applies to the digits
    // before the sign does: -4294967296 fails although it would wrap to 0. Leading zeros do not
    // count towards the range, however many there are.
    check_numbers(
        {
            {"0", 0u},
            {"5", 5u},
            {"+3", 3u},
            {"007", 7u},
            {"-1", 4294967295u},
            {"-0", 0u},
            {"+0", 0u},
            {"-4294967295", 1u},
            {"4294967295", 4294967295u},
            {"4294967296", fails},
            {"-4294967296", fails},
            {"42949672950", fails},
            {"18446744073709551617", fails},  // 2^64 + 1 must not wrap to 1
            {"00000000004294967295", 4294967295u},
            {"000000000000000000000000000000", 0u},
            {"00000000000000000000000000000012", 12u},
            {"", fails},
            {"+", fails},
            {"-", fails},
            {"+-1", fails},
            {"--1", fails},
            {"1+", fails},
            {"1-", fails},
            {"3a", fails},
            {"3 4", fails},
            {" 3", fails},
            {"3 ", fails},
            {"0x10", fails},
            {"1e3", fails},
            {"1.0", fails},
            {"1,234", fails},
            {"\xd9\xa1", fails},  // a non-ASCII digit
            {"1\0"s, fails},
        },
        std::locale::classic());
}

TEST(CpuinfoNumber, ThousandsGroupsOfThree) {
    // Groups are counted from the right. In 1234,567 the group 567 is complete at the comma and
    // the rest may be plain digits; in 1,2345 four digits precede the comma from that side, so it
    // fails. The row for -1,234 expects 2^32 - 1234 = 4294966062.
    check_numbers(
        {
            {"1,234", 1234u},
            {"1234", 1234u},
            {"1,234,567", 1234567u},
            {"1234,567", 1234567u},   // a complete group, then plain digits
            {"+1,234", 1234u},
            {"-1,234", 4294967295u - 1234u + 1u},
            {"4,294,967,295", 4294967295u},
            {"4,294,967,296", fails},
            {"0,000,004,294,967,295", 4294967295u},
            {"12,34", fails},     // separator inside a group
            {",123", fails},      // separator first
            {"+,123", fails},     // separator first after the sign
            {"1,,234", fails},
            {"1,2345", fails},    // plain digits, then a separator
            {"123,", fails},
            {",", fails},
            {"1.234", fails},
        },
        grouping_locale("\3", ','));
}

TEST(CpuinfoNumber, LastGroupSizeRepeats) {
    // The rightmost group has three digits and each further one two: 1,23,45,678 splits into 678,
    // 45, 23 and the remainder 1. In 1,234,567 the second group has three digits where two are
    // due, so it fails.
    check_numbers(
        {
            {"12,34,567", 1234567u},
            {"1,23,45,678", 12345678u},
            {"1234,567", 1234567u},
            {"1,234,567", fails},
            {"12,345,678", fails},
        },
        grouping_locale("\3\2", ','));
    // With groups of one digit, 12.3 passes as the group 3 followed by plain digits, while 1.23
    // has two digits where the separator was due after one.
    check_numbers(
        {
            {"1.2.3", 123u},
            {"12.3", 123u},
            {"1.23", fails},
        },
        grouping_locale("\1", '.'));
}

TEST(CpuinfoNumber, GroupingWithoutAPositiveFirstSizeAllowsPlainDigitsOnly) {
    const std::vector<number_case> cases = {{"1234", 1234u}, {"1,234", fails}, {"1,2,3,4", fails}, {"1234,", fails}, {",", fails}};
    {
        SCOPED_TRACE("empty grouping");
        check_numbers(cases, grouping_locale("", ','));
    }
    {
        SCOPED_TRACE("first size 0");
        // The s suffix keeps the leading zero byte, which would otherwise end the string and
        // repeat the empty case. The 3 behind it must not be used either, or 1,234 would be
        // accepted.
        check_numbers(cases, grouping_locale("\0\3"s, ','));
    }
    {
        SCOPED_TRACE("first size negative");
        // Where char is signed, the first byte is -1.
        check_numbers(cases, grouping_locale("\xff\3", ','));
    }
}

TEST(CpuinfoNumber, FailureIsThrownThroughTheLibraryPath) {
    try {
        parse_cpuinfo_number("3a", std::locale::classic());
        // Reached only if the call returns; FAIL then leaves the test.
        FAIL() << "no exception";
    } catch (const bad_lexical_cast& e) {
        EXPECT_STREQ(e.what(), "bad lexical cast: source type value could not be interpreted as target");
        // The exception must be catchable through each of these bases, so the casts check the
        // dynamic type of the object that was caught.
        EXPECT_NE(dynamic_cast<const qen_kelvo::exception*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const qen_kelvo::exception_detail::clone_base*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const std::bad_cast*>(&e), nullptr);
    }
}

TEST(CpuinfoLocale, DigitGroupingFollowsTheGlobalLocaleAtCallTime) {
    const std::string text = "core id : 1,234\ncore id : 1234\n";
    EXPECT_EQ(count_text(text), fallback);  // classic: no separators
    {
        // This stream keeps the classic locale, under which the first line would fail. A count of
        // 1 therefore shows that the parser consults the global locale, where both lines give the
        // same pair.
        std::istringstream in(text);  // made before the locale changes
        global_locale_scope scope(grouping_locale("\3", ','));
        EXPECT_EQ(count_physical_cores(in, fallback), 1u);
    }
    EXPECT_EQ(count_text(text), fallback);
}

TEST(CpuinfoLocale, TrimmingFollowsTheGlobalLocaleAtCallTime) {
    const std::string underscored = "__core id__:__7__\n";
    const std::string blanked = "core id : 7\n";
    EXPECT_EQ(count_text(underscored), fallback);  // classic: '_' is no white space
    EXPECT_EQ(count_text(blanked), 1u);
    {
        std::istringstream in(underscored);
        // The stream again predates the change, so its own locale cannot be what trims the
        // underscores.
        global_locale_scope scope(std::locale(std::locale::classic(), new underscore_ctype(true)));
        EXPECT_EQ(count_physical_cores(in, fallback), 1u);
    }
    {
        // Both texts swap results here: underscores are trimmed, while the blank left at the end
        // of the key keeps it from matching. The blank inside "core id" is not at an edge, so the
        // underscored text still matches.
        global_locale_scope scope(std::locale(std::locale::classic(), new underscore_ctype(false)));
        EXPECT_EQ(count_text(underscored), 1u);
        EXPECT_EQ(count_text(blanked), fallback);  // ' ' is no longer white space
    }
    // Shows that the earlier locale is back once the scope has ended.
    EXPECT_EQ(count_text(blanked), 1u);
}

}  // namespace
