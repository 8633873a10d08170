// Feeds arbitrary text to the cpuinfo parser. The first byte chooses the
// locale; the rest is the description. The result must be the fallback or a
// pair count of at least 1 and at most the number of "core id" occurrences;
// under the classic locale the call through the process-wide locale must
// agree with the call given the locale.
#include "fuzz_locales.hpp"
#include "thread/cpuinfo_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

constexpr unsigned fallback = 0xfa11bacu;

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const qk_fuzz::fuzz_locale& chosen = qk_fuzz::pick_locale(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::istringstream in(text);
    const unsigned count = qen_kelvo::detail::count_physical_cores(in, fallback, chosen.loc);
    if (count != fallback && (count == 0 || count > occurrences(text, "core id"))) std::abort();

    if (chosen.loc == std::locale::classic()) {
        std::istringstream again(text);
        if (qen_kelvo::detail::count_physical_cores(again, fallback) != count) std::abort();
    }
    return 0;
}
