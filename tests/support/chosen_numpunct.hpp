// chosen_numpunct.hpp -- a numpunct facet with a chosen digit grouping and
// thousands separator, for the tests and fuzzers of the processor-count
// parser, which reads numbers with the process-wide locale's grouping.
#ifndef QK_TEST_CHOSEN_NUMPUNCT_HPP
#define QK_TEST_CHOSEN_NUMPUNCT_HPP

#include <locale>
#include <string>
#include <utility>

namespace qk_test {

class chosen_numpunct : public std::numpunct<char> {
public:
    chosen_numpunct(std::string grouping, char separator)
        : grouping_(std::move(grouping)), separator_(separator) {}

protected:
    char do_thousands_sep() const override { return separator_; }
    std::string do_grouping() const override { return grouping_; }

private:
    std::string grouping_;
    char separator_;
};

}  // namespace qk_test

#endif
