// parallel_for and parallel_for_chunks: every index exactly once for any
// range and grain, on any pool size and from inside the pool; failures and
// cancellation as in a task group.
#include "structured_test_support.hpp"

#include <qen_kelvo/parallel_for.hpp>
#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qen_kelvo::parallel_for;
using qen_kelvo::parallel_for_chunks;
using qen_kelvo::task_group_status;
using qen_kelvo::thread_pool;
using qk_unit::eventually;
using qk_unit::within_patience;

// The range is half-open, [first, last), so a case with last at or below first holds no indices.
// The grain is the largest chunk allowed, with 0 treated as 1.
struct loop_case {
    long first;
    long last;
    std::size_t grain;
    std::size_t workers;
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so a minus sign has
// to be spelled out: {-500, 501, 3, 4} becomes from_minus500_to_501_grain_3_workers_4. Names must
// also be unique within the suite, which holds as long as no two cases share all four fields.
std::string case_name(const testing::TestParamInfo<loop_case>& info) {
    const loop_case& c = info.param;
    auto number = [](long v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
    return "from_" + number(c.first) + "_to_" + number(c.last) + "_grain_" + std::to_string(c.grain) + "_workers_" +
           std::to_string(c.workers);
}

// Hits per index of [first, last), counted by the bodies.
class hits {
public:
    // The comparison comes before the cast because a reversed range such as 5 to 3 gives -2, which
    // would turn into a huge size; it gets no counters instead. The vector is built at its final
    // size, since atomics can be neither copied nor moved.
    explicit hits(const loop_case& c)
        : first_(c.first), counts_(c.last > c.first ? static_cast<std::size_t>(c.last - c.first) : 0) {}
    // Bodies on several workers call this at once, hence the atomic add. Slots are offset by the
    // start: with first_ = -500, index -500 lands in slot 0 and 500 in slot 1000. An index below
    // the range wraps to a huge value, so at() throws for a stray index on either side.
    void hit(long i) { counts_.at(static_cast<std::size_t>(i - first_)).fetch_add(1); }
    // Call this only after the loop has returned, when the counts no longer change. A count of 0
    // is a skipped index, 2 or more a repeated one.
    void expect_each_once() const {
        for (std::size_t k = 0; k < counts_.size(); ++k)
            ASSERT_EQ(counts_[k].load(), 1) << "index " << first_ + static_cast<long>(k);
    }

private:
    long first_;
    std::vector<std::atomic<int>> counts_;
};

class loops : public testing::TestWithParam<loop_case> {};

TEST_P(loops, EveryIndexExactlyOnceFromOutsideAndInsideThePool) {
    const loop_case c = GetParam();
    thread_pool pool(c.workers);
    {
        hits seen(c);
        EXPECT_EQ(parallel_for(pool, c.first, c.last, c.grain, [&](long i) { seen.hit(i); }),
                  task_group_status::complete);
        seen.expect_each_once();
    }
    {
        // Fresh counters are needed here; reusing the first block's would make each index count
        // twice.
        hits seen(c);
        std::atomic<bool> oversized{false};
        // The loop now starts on one of the pool's own workers. With workers = 1 that worker is
        // the only one, so the loop can finish only if its chunks still get run while the outer
        // task is waiting for them.
        auto inside = pool.submit([&] {
            return parallel_for_chunks(pool, c.first, c.last, c.grain, [&](long begin, long end) {
                // The emptiness test must come first: it keeps a negative difference from reaching
                // the unsigned cast. Shorter chunks are accepted, as 1000 indices at grain 7
                // cannot divide evenly.
                if (end <= begin || static_cast<std::size_t>(end - begin) > (c.grain == 0 ? 1 : c.grain))
                    oversized = true;
                for (long i = begin; i < end; ++i) seen.hit(i);
            });
        });
        ASSERT_EQ(inside.wait_for(qk_unit::patience), qen_kelvo::future_status::ready);
        EXPECT_EQ(inside.get(), task_group_status::complete);
        EXPECT_FALSE(oversized.load());
        seen.expect_each_once();
    }
}

INSTANTIATE_TEST_SUITE_P(ranges, loops,
                         testing::Values(loop_case{0, 0, 1, 2},         // empty
                                         loop_case{5, 3, 1, 2},         // reversed: empty
                                         loop_case{0, 1, 1, 2},         // one index
                                         loop_case{0, 1000, 1, 4},      // a task per index
                                         loop_case{0, 1000, 0, 1},      // grain 0 counts as 1
                                         loop_case{0, 1000, 7, 1},      // uneven chunks
                                         loop_case{0, 1000, 7, 8},
                                         loop_case{0, 1000, 1000, 4},   // grain = size: one chunk
                                         loop_case{0, 1000, 5000, 4},   // grain > size
                                         loop_case{-500, 501, 3, 4},    // negative indices
                                         loop_case{0, 100003, 64, 8}),  // many chunks
                         case_name);

// A body's failure is rethrown once every task has ended; it stops the loop
// and interrupts the bodies still running.
TEST(ParallelFor, AFailureIsRethrownAndStopsTheRest) {
  within_patience("AFailureIsRethrownAndStopsTheRest", [] {
    thread_pool pool(4);
    std::atomic<int> visited{0};
    try {
        parallel_for(pool, 0, 100000, 16, [&](int i) {
            ++visited;
            if (i == 37) throw std::out_of_range("index 37");
        });
        ADD_FAILURE() << "the body's failure was not rethrown";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index 37");
    }
    // The bound is loose because the number of indices visited before the loop stops depends on
    // scheduling.
    EXPECT_LT(visited.load(), 100000);

    std::atomic<int> sleeping{0};
    std::atomic<int> interrupted{0};
    EXPECT_THROW(parallel_for(pool, 0, 4, 1,
                              [&](int i) {
                                  if (i != 3) {
                                      ++sleeping;
                                      qk_unit::sleep_until_interrupted(interrupted);
                                  }
                                  // Throwing only after the other three have counted themselves in
                                  // ensures that there are running bodies to interrupt, which
                                  // makes the exact count of 3 below valid.
                                  ASSERT_TRUE(eventually([&] { return sleeping.load() == 3; }));
                                  throw std::runtime_error("last");
                              }),
                 std::runtime_error);
    EXPECT_EQ(interrupted.load(), 3);
  });
}

// The calling thread interrupted while it waits: the bodies are interrupted
// and have ended when the loop throws.
TEST(ParallelFor, InterruptedCallerEndsTheBodiesFirst) {
  within_patience("InterruptedCallerEndsTheBodiesFirst", [] {
    thread_pool pool(2);
    std::atomic<int> sleeping{0};
    std::atomic<int> interrupted{0};
    // A plain bool is enough: the caller thread writes it and the test reads it only after join().
    bool threw = false;
    qen_kelvo::thread caller([&] {
        try {
            parallel_for(pool, 0, 2, 1, [&](int) {
                ++sleeping;
                qk_unit::sleep_until_interrupted(interrupted);
            });
        } catch (const qen_kelvo::thread_interrupted&) {
            threw = true;
            // Checked inside the handler, at the moment the loop throws, so a body still running
            // then would show up as a difference between the counts.
            EXPECT_EQ(interrupted.load(), sleeping.load());
        }
    });
    // Both bodies must have started before the interrupt, otherwise the request could arrive while
    // there is nothing to interrupt.
    ASSERT_TRUE(eventually([&] { return sleeping.load() == 2; }));
    caller.interrupt();
    caller.join();
    EXPECT_TRUE(threw);
  });
}

TEST(ParallelFor, AShutDownPoolRefusesANonEmptyRange) {
    thread_pool pool(1);
    pool.shutdown();
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(pool, 0, 10, 1, [&](int) { ++ran; }), qen_kelvo::thread_pool_closed);
    // An empty range completes even on the closed pool, as there is no work to be refused.
    EXPECT_EQ(parallel_for(pool, 0, 0, 1, [&](int) { ++ran; }), task_group_status::complete);
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
