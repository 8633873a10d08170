// The number conversion of the cpuinfo parser on arbitrary text. The first
// byte chooses the locale; the rest is the text. Checks:
//  * only bad_lexical_cast is thrown;
//  * an accepted text holds only a leading sign, digits and separators,
//    starts (after the sign) and ends with a digit, and its value is that of
//    its digits (negated modulo 2^32 after '-');
//  * a sign and plain digits of at most 4294967295 are always accepted;
//  * a value written by std::num_put under the same locale (which groups the
//    digits as the locale says) reads back as itself, with either sign.
//    Locales whose separator is a digit or a sign are left out, and so is a
//    later group size of 0 (libstdc++'s num_put repeats the previous size).
#include "fuzz_locales.hpp"
#include "thread/cpuinfo_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using qen_kelvo::detail::bad_lexical_cast;
using qen_kelvo::detail::parse_cpuinfo_number;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of the digits of `text` (sign and separators dropped), or false
// when it exceeds 4294967295.
bool digits_value(const std::string& text, char separator, bool grouped, bool& negative, std::uint32_t& value) {
    std::size_t begin = 0;
    negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        begin = 1;
    }
    // The first character after the sign and the last one are digits.
    if (begin >= text.size() || !digit(text[begin]) || !digit(text.back())) std::abort();
    std::uint64_t v = 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (grouped && c == separator) continue;
        if (!digit(c)) std::abort();  // accepted text with a stray character
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 4294967295u) return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool accepts(const std::string& text, const std::locale& loc, std::uint32_t& value) {
    try {
        value = parse_cpuinfo_number(text, loc);
        return true;
    } catch (const bad_lexical_cast&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const qk_fuzz::fuzz_locale& chosen = qk_fuzz::pick_locale(data[0]);
    const std::locale& loc = chosen.loc;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool classic = loc == std::locale::classic();
    const std::numpunct<char>& punct = std::use_facet<std::numpunct<char>>(loc);
    const std::string grouping = punct.grouping();
    const bool grouped = !classic && !grouping.empty() && static_cast<int>(grouping[0]) > 0;

    std::uint32_t value = 0;
    const bool ok = accepts(text, loc, value);

    if (ok && chosen.plain_separator) {
        bool negative = false;
        std::uint32_t expected = 0;
        if (!digits_value(text, punct.thousands_sep(), grouped, negative, expected)) std::abort();
        if (negative) expected = static_cast<std::uint32_t>(0u - expected);
        if (value != expected) std::abort();
    }

    if (chosen.plain_separator) {
        const std::size_t begin = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        bool plain = begin < text.size();
        for (std::size_t i = begin; i < text.size() && plain; ++i) plain = digit(text[i]);
        bool negative = false;
        std::uint32_t expected = 0;
        if (plain && digits_value(text, 0, false, negative, expected) && !ok) std::abort();
    }

    // Round trip of a value formatted under the locale.
    if (chosen.round_trip && size >= 5) {
        std::uint32_t v = 0;
        std::memcpy(&v, data + 1, sizeof v);
        std::ostringstream out;
        out.imbue(loc);
        out << v;
        std::uint32_t back = 0;
        if (!accepts(out.str(), loc, back) || back != v) std::abort();
        if (!accepts("+" + out.str(), loc, back) || back != v) std::abort();
        if (!accepts("-" + out.str(), loc, back) || back != static_cast<std::uint32_t>(0u - v)) std::abort();
    }
    return 0;
}
