// Parsing of the kernel's processor description; see cpuinfo_parser.hpp.
#include "thread/cpuinfo_parser.hpp"

#include <qen_kelvo/exception_support.hpp>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

namespace qen_kelvo {
namespace detail {

bad_lexical_cast::~bad_lexical_cast() noexcept {}

const char* bad_lexical_cast::what() const noexcept {
    return "bad lexical cast: source type value could not be interpreted as target";
}

namespace {

const std::uint64_t max_value = 4294967295u;

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[noreturn]] void conversion_failed() { throw_exception(bad_lexical_cast()); }

// Validates text[begin, end) as a digit sequence that the locale's grouping
// allows, and returns its digits in order with the separators removed.
// Walks from the last character toward the first: each group takes its size
// from `grouping` (the last size repeating); once a group is complete the
// next character is either the separator, which starts the next group, or a
// digit, after which only plain digits may follow.
std::string grouped_digits(const std::string& text, std::size_t begin, std::size_t end,
                           const std::string& grouping, char separator) {
    std::string reversed_tail;  // digits of the grouped part, last digit first
    std::size_t group_index = 0;
    int group_size = static_cast<int>(grouping[0]);
    int in_group = 0;
    std::size_t i = end;
    while (i > begin) {
        const char c = text[i - 1];
        if (in_group >= group_size) {
            if (c == separator) {
                // A separator right after the sign (or at the start) has no
                // group to its left.
                if (i - 1 == begin) conversion_failed();
                if (group_index + 1 < grouping.size()) ++group_index;
                group_size = static_cast<int>(grouping[group_index]);
                in_group = 0;
                --i;
                continue;
            }
            if (!is_ascii_digit(c)) conversion_failed();
            // The rest, up to the sign, is plain digits.
            for (std::size_t j = begin; j < i; ++j) {
                if (!is_ascii_digit(text[j])) conversion_failed();
            }
            break;
        }
        // Inside a group only digits are allowed (a separator here fails).
        if (!is_ascii_digit(c)) conversion_failed();
        reversed_tail.push_back(c);
        ++in_group;
        --i;
    }
    std::string digits = text.substr(begin, i - begin);
    digits.append(reversed_tail.rbegin(), reversed_tail.rend());
    return digits;
}

}  // namespace

std::uint32_t parse_cpuinfo_number(const std::string& text, const std::locale& loc) {
    std::size_t begin = 0;
    const std::size_t end = text.size();
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) conversion_failed();

    std::string grouping;
    char separator = 0;
    if (!(loc == std::locale::classic())) {
        const std::numpunct<char>& punct = std::use_facet<std::numpunct<char>>(loc);
        grouping = punct.grouping();
        separator = punct.thousands_sep();
    }

    std::string digits;
    if (grouping.empty() || static_cast<int>(grouping[0]) <= 0) {
        for (std::size_t j = begin; j < end; ++j) {
            if (!is_ascii_digit(text[j])) conversion_failed();
        }
        digits = text.substr(begin, end - begin);
    } else {
        digits = grouped_digits(text, begin, end, grouping, separator);
    }

    // Leading zeros never overflow: the value only grows once a non-zero
    // digit has been met, and it is checked after every digit.
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max_value) conversion_failed();
    }
    std::uint32_t result = static_cast<std::uint32_t>(value);
    if (negative) result = static_cast<std::uint32_t>(0u - result);
    return result;
}

std::string trim_cpuinfo_field(const std::string& text, const std::locale& loc) {
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(loc);
    std::size_t end = text.size();
    while (end > 0 && ctype.is(std::ctype_base::space, text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && ctype.is(std::ctype_base::space, text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

unsigned count_physical_cores(std::istream& in, unsigned fallback, const std::locale& loc) noexcept {
    try {
        std::uint32_t physical_id = 0;
        std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            const std::size_t colon = line.find(':');
            // Exactly two fields: one colon, and no second one.
            if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) {
                return fallback;
            }
            const std::string key = trim_cpuinfo_field(line.substr(0, colon), loc);
            if (key == "physical id") {
                physical_id = parse_cpuinfo_number(trim_cpuinfo_field(line.substr(colon + 1), loc), loc);
            } else if (key == "core id") {
                const std::uint32_t core_id =
                    parse_cpuinfo_number(trim_cpuinfo_field(line.substr(colon + 1), loc), loc);
                pairs.insert(std::make_pair(physical_id, core_id));
            }
        }
        if (pairs.empty()) return fallback;
        return static_cast<std::uint32_t>(pairs.size());
    } catch (...) {
        return fallback;
    }
}

unsigned count_physical_cores(std::istream& in, unsigned fallback) noexcept {
    return count_physical_cores(in, fallback, std::locale());
}

}  // namespace detail
}  // namespace qen_kelvo
