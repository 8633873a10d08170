// Locales under which the fuzzers run the cpuinfo parser: the classic one and
// a set with chosen digit grouping and white space, including odd ones (a
// separator that is a digit, a sign or white space; group sizes of 0,
// negative and CHAR_MAX).
#ifndef QEN_KELVO_TESTS_FUZZ_FUZZ_LOCALES_HPP
#define QEN_KELVO_TESTS_FUZZ_FUZZ_LOCALES_HPP

#include <algorithm>
#include <cstddef>
#include <locale>
#include <string>
#include <vector>

#include "chosen_numpunct.hpp"

namespace qk_fuzz {

// Classic white space, and '_' as well.
class underscore_ctype : public std::ctype<char> {
public:
    underscore_ctype() : std::ctype<char>(table()) {}

private:
    static const mask* table() {
        static mask t[table_size];
        std::copy(classic_table(), classic_table() + table_size, t);
        t[static_cast<unsigned char>('_')] |= space;
        return t;
    }
};

struct fuzz_locale {
    std::locale loc;
    // Whether the separator can be told apart from digits and signs, so that
    // values can be checked against an independent reading.
    bool plain_separator;
    // Whether std::num_put groups digits as the parser reads them: not so
    // for a later group size of 0, which the parser takes as an empty group.
    bool round_trip;
};

inline std::locale with_grouping(const std::locale& base, const std::string& grouping, char separator) {
    return std::locale(base, new qk_test::chosen_numpunct(grouping, separator));
}

inline const std::vector<fuzz_locale>& fuzz_locales() {
    static const std::vector<fuzz_locale> locales = [] {
        const std::locale c = std::locale::classic();
        const std::locale underscore(c, new underscore_ctype);
        return std::vector<fuzz_locale>{
            {c, true, true},
            {with_grouping(c, "\3", ','), true, true},
            {with_grouping(c, "\3\2", ','), true, true},
            {with_grouping(c, "\1", '.'), true, true},
            {with_grouping(c, "", ','), true, true},
            {with_grouping(c, std::string("\0\3", 2), ','), true, true},
            {with_grouping(c, std::string("\2\0", 2), ' '), true, false},
            {with_grouping(c, "\3\xff", '\''), true, true},
            {with_grouping(c, "\x7f", ','), true, true},
            {with_grouping(c, "\3", '5'), false, false},
            {with_grouping(c, "\3", '-'), false, false},
            {with_grouping(underscore, "\3", '_'), true, true},
        };
    }();
    return locales;
}

inline const fuzz_locale& pick_locale(unsigned char selector) {
    const std::vector<fuzz_locale>& all = fuzz_locales();
    return all[selector % all.size()];
}

}  // namespace qk_fuzz

#endif
