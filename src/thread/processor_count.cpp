// The processor counts of thread: logical processors online, and distinct
// physical cores as the kernel's processor description lists them.
//
// Both ask the system afresh on every call and touch no state of the library,
// so they may be called from any thread at any time.
#include <qen_kelvo/thread_handle.hpp>

#include "thread/cpuinfo_parser.hpp"

#include <cstdint>
#include <fstream>
#include <unistd.h>

namespace qen_kelvo {

unsigned int thread::hardware_concurrency() noexcept {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // The low 32 bits, taken as a signed number; failure (-1) gives 0.
    const std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
    return low < 0 ? 0u : static_cast<unsigned int>(low);
}

unsigned int thread::physical_concurrency() noexcept {
    try {
        // A file that cannot be opened fails on its first read, which the
        // parser reports as "no pair".
        std::ifstream cpuinfo("/proc/cpuinfo");
        // A real count is at least 1, so 0 marks every case that falls back.
        const unsigned int cores = detail::count_physical_cores(cpuinfo, 0u);
        if (cores != 0) return cores;
    } catch (...) {
    }
    return hardware_concurrency();
}

}  // namespace qen_kelvo
