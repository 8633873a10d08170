// How many processors the machine has.
//
// thread::hardware_concurrency() counts the logical processors online (0 when
// the system cannot tell); thread::physical_concurrency() counts distinct
// physical cores, and gives hardware_concurrency() when it cannot count them.
// A typical use: size a pool of compute threads by the physical cores.
#include <qen_kelvo/thread.hpp>

#include <cstdio>

int main() {
    const unsigned logical = qen_kelvo::thread::hardware_concurrency();
    const unsigned physical = qen_kelvo::thread::physical_concurrency();
    std::printf("logical processors: %u\n", logical);
    std::printf("physical cores:     %u\n", physical);

    const unsigned pool_size = physical > 0 ? physical : 1;
    std::printf("a compute pool here would use %u thread(s)\n", pool_size);

    // A core holds one logical processor or more; an unknown count is 0 for both.
    const bool ok = logical == 0 ? physical == 0 : (physical >= 1 && physical <= logical);
    std::printf("%s\n", ok ? "processor_counts: ok" : "processor_counts: FAILED");
    return ok ? 0 : 1;
}
