// Parsing of the kernel's processor description ("/proc/cpuinfo").
//
// Internal to the thread library: nothing here is exported. The parser reads
// any std::istream, so that it can be exercised on text.
//
// The text is read line by line. A line of length 0 is skipped; every other
// line must have exactly one ':' (key before it, value after it), otherwise
// the description is taken as unusable. Key and value are trimmed of white
// space (by the locale's classification), and only the keys "physical id"
// and "core id" matter: each "core id" adds the pair (last physical id,
// core id) to a set, and the answer is the size of that set.
#ifndef QEN_KELVO_SRC_THREAD_CPUINFO_PARSER_HPP
#define QEN_KELVO_SRC_THREAD_CPUINFO_PARSER_HPP

#include <cstdint>
#include <istream>
#include <locale>
#include <string>
#include <typeinfo>

namespace qen_kelvo {
namespace detail {

// Raised (through throw_exception) when a text is not a number that
// parse_cpuinfo_number accepts.
class bad_lexical_cast : public std::bad_cast {
public:
    bad_lexical_cast() noexcept = default;
    ~bad_lexical_cast() noexcept override;
    // "bad lexical cast: source type value could not be interpreted as target"
    const char* what() const noexcept override;
};

// Converts a trimmed value to an unsigned 32-bit number: an optional '+' or
// '-', then ASCII digits (any number of leading zeros), at most 4294967295;
// '-' negates modulo 2^32. Under a locale other than the classic one, the
// thousands separator of its numpunct facet may split the digits into the
// groups that the facet's grouping describes (counted from the last digit,
// the last size repeating); a grouping that is empty or whose first size is
// not positive allows plain digits only. Throws bad_lexical_cast otherwise.
std::uint32_t parse_cpuinfo_number(const std::string& text, const std::locale& loc);

// `text` without the characters that `loc` classifies as white space, first
// at its end, then at its start.
std::string trim_cpuinfo_field(const std::string& text, const std::locale& loc);

// The number of distinct (physical id, core id) pairs described by `in`,
// using `loc` for white space and number conversion; `fallback` when there is
// no pair, when a line of non-zero length does not have exactly one colon,
// when a value is not a number, or when anything throws. Never throws.
unsigned count_physical_cores(std::istream& in, unsigned fallback, const std::locale& loc) noexcept;

// The same with the process-wide locale as it is at the time of the call.
unsigned count_physical_cores(std::istream& in, unsigned fallback) noexcept;

}  // namespace detail
}  // namespace qen_kelvo

#endif
