// qen_kelvo/detail/spin_wait.hpp
//
// A short, bounded spin before a coordination object blocks: a hand-over
// between running threads (a barrier's other party arriving, a permit coming
// back) often completes within a few microseconds, and waiting for it on the
// processor saves the two trips through the kernel that blocking and waking
// cost. The spin takes no lock, calls no interruption point and gives up
// after a fixed number of rounds (a few pauses, then a few yields), after
// which the caller blocks in an interruptible wait.
#ifndef QEN_KELVO_DETAIL_SPIN_WAIT_HPP
#define QEN_KELVO_DETAIL_SPIN_WAIT_HPP

#include <sched.h>

namespace qen_kelvo {
namespace detail {

// The rounds of the spin: pauses first, then yields of the processor.
inline constexpr int spin_pause_rounds = 16;
inline constexpr int spin_yield_rounds = 12;

// True as soon as done() is; false when the spin gave up.
template <class Done>
bool spin_until(Done done) noexcept {
    for (int round = 0; round < spin_pause_rounds; ++round) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (int round = 0; round < spin_yield_rounds; ++round) {
        if (done()) return true;
        (void)sched_yield();
    }
    return done();
}

}  // namespace detail
}  // namespace qen_kelvo

#endif
