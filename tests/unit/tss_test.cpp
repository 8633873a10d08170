// Thread-specific storage through the detail operations: the cases of
// set_tss_data, which operations make a record, the lifetime of entries and
// their nodes, and the thread-end drain of the map, also when cleanup
// functions change the map while it is being drained or while set_tss_data
// runs them.
//
// Each test runs on fresh threads. A std::thread has no record until an
// operation makes one, so it shows which operations make records.
#include "per_thread_support.hpp"
#include "posix_interposer.hpp"

#include <qen_kelvo/thread.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qen_kelvo::detail;
using qk_unit::cleanup_action;
using qk_unit::event_log;
using qk_unit::has_record;
using qk_unit::make_cleanup;
using qk_unit::run_on;
using qk_unit::run_on_std_thread;
using qk_unit::thread_kind;

// Keys are addresses in one array, so their order is the order of the index.
char key_slots[8];
const void* key(int i) { return &key_slots[i]; }

// Values are addresses that nothing owns.
int value_slots[8];
void* value(int i) { return &value_slots[i]; }

using cleanup_ptr = std::shared_ptr<tss_cleanup_function>;

// ---- Which operations make a record ----------------------------------------

struct record_case {
    const char* name;
    std::function<void()> call;  // checks its own results
    bool makes_record;
};

TEST(TssRecords, OnlyAddingOperationsMakeARecord) {
    std::atomic<int> cleanup_calls{0};
    const auto counting = [&] { return make_cleanup([&](void*) { ++cleanup_calls; }); };

    const std::vector<record_case> cases = {
        {"find_tss_data", [] { EXPECT_EQ(find_tss_data(key(0)), nullptr); }, false},
        {"get_tss_data", [] { EXPECT_EQ(get_tss_data(key(0)), nullptr); }, false},
        {"erase_tss_node", [] { erase_tss_node(key(0)); }, false},
        {"set_tss_data with neither function nor value",
         [] {
             set_tss_data(key(0), cleanup_ptr(), nullptr, true);
             set_tss_data(key(0), cleanup_ptr(), nullptr, false);
         },
         false},
        {"set_tss_data with a value and no function",
         [] {
             set_tss_data(key(0), cleanup_ptr(), value(0), true);
             tss_data_node* const node = find_tss_data(key(0));
             ASSERT_NE(node, nullptr);
             EXPECT_FALSE(node->cleanup);
             EXPECT_EQ(node->value, value(0));
         },
         true},
        {"set_tss_data with a function and a null value",
         [&] {
             const cleanup_ptr f = counting();
             set_tss_data(key(0), f, nullptr, true);
             tss_data_node* const node = find_tss_data(key(0));
             ASSERT_NE(node, nullptr);
             EXPECT_EQ(node->cleanup, f);
             EXPECT_EQ(node->value, nullptr);
         },
         true},
        {"add_new_tss_node with neither function nor value",
         [] {
             add_new_tss_node(key(0), cleanup_ptr(), nullptr);
             tss_data_node* const node = find_tss_data(key(0));
             ASSERT_NE(node, nullptr);
             EXPECT_FALSE(node->cleanup);
             EXPECT_EQ(node->value, nullptr);
         },
         true},
    };

    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_std_thread([&] {
            ASSERT_FALSE(has_record());
            c.call();
            EXPECT_EQ(has_record(), c.makes_record);
            if (c.makes_record) {
                EXPECT_NE(dynamic_cast<externally_launched_thread*>(get_current_thread_data()), nullptr);
            }
        });
    }
    // No case left a value with a cleanup function: nothing was cleaned up
    // when those threads ended.
    EXPECT_EQ(cleanup_calls.load(), 0);
}

// A record that cannot be made leaves nothing behind; the next call tries
// again from the start.
TEST(TssRecords, FailureToMakeARecordPropagatesAndLeavesNoRecord) {
    qk_test::reset();
    if (!qk_test::active(qk_test::function::pthread_mutex_init)) {
        GTEST_SKIP() << "pthread_mutex_init cannot be interposed in this build";
    }
    run_on_std_thread([] {
        for (const bool through_add : {false, true}) {
            SCOPED_TRACE(through_add ? "add_new_tss_node" : "set_tss_data");
            ASSERT_FALSE(has_record());
            qk_test::script(qk_test::function::pthread_mutex_init, {ENOMEM},
                            qk_test::options().from_this_thread());
            try {
                if (through_add) {
                    add_new_tss_node(key(0), cleanup_ptr(), value(0));
                } else {
                    set_tss_data(key(0), cleanup_ptr(), value(0), true);
                }
                ADD_FAILURE() << "no exception";
            } catch (const qen_kelvo::thread_resource_error& e) {
                EXPECT_EQ(e.code().value(), ENOMEM);
            }
            EXPECT_FALSE(has_record());
            EXPECT_EQ(get_tss_data(key(0)), nullptr);
        }
        set_tss_data(key(0), cleanup_ptr(), value(0), true);
        EXPECT_TRUE(has_record());
        EXPECT_EQ(get_tss_data(key(0)), value(0));
    });
    qk_test::reset();
}

// ---- The cases of set_tss_data ---------------------------------------------

enum class stored { none, old_value, new_value };

struct set_case {
    const char* name;
    bool entry_before;  // an entry {old function, old value} exists
    bool new_function;  // a new function is given
    stored new_value;   // which value is given (none: null)
    bool cleanup_existing;
    bool old_cleaned_up;  // the old function is called with the old value
    bool entry_after;     // then an entry {given function, given value}
};

void PrintTo(const set_case& c, std::ostream* out) { *out << c.name; }

class SetTssData : public ::testing::TestWithParam<set_case> {};

TEST_P(SetTssData, UpdatesErasesOrAddsAsAsked) {
    const set_case c = GetParam();
    run_on_std_thread([&] {
        // Another key gives the thread its record, so that absent entries
        // are absent from an existing map.
        set_tss_data(key(7), cleanup_ptr(), value(7), false);

        const cleanup_ptr new_function = c.new_function ? make_cleanup([](void*) {}) : cleanup_ptr();
        void* const new_value = c.new_value == stored::none        ? nullptr
                                : c.new_value == stored::old_value ? value(0)
                                                                   : value(1);

        // What the old function saw while it ran: its argument, and the
        // entry as it stood then.
        std::vector<void*> seen_values;
        std::vector<void*> entry_values_during_call;
        std::vector<bool> entry_had_new_function;
        std::weak_ptr<tss_cleanup_function> old_weak;
        if (c.entry_before) {
            cleanup_ptr old_function = make_cleanup([&](void* p) {
                seen_values.push_back(p);
                tss_data_node* const node = find_tss_data(key(0));
                entry_values_during_call.push_back(node ? node->value : nullptr);
                entry_had_new_function.push_back(node == nullptr || node->cleanup == new_function);
            });
            old_weak = old_function;
            set_tss_data(key(0), std::move(old_function), value(0), false);
        }

        set_tss_data(key(0), new_function, new_value, c.cleanup_existing);

        if (c.old_cleaned_up) {
            EXPECT_EQ(seen_values, std::vector<void*>{value(0)});
            // Called once the entry held its new state (or none), as
            // unique_ptr::reset stores before it deletes.
            EXPECT_EQ(entry_values_during_call, std::vector<void*>{new_value});
            EXPECT_EQ(entry_had_new_function, std::vector<bool>{true});
        } else {
            EXPECT_TRUE(seen_values.empty());
        }
        // The map no longer holds the old function in any case.
        EXPECT_TRUE(old_weak.expired());

        tss_data_node* const node = find_tss_data(key(0));
        if (c.entry_after) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->cleanup, new_function);
            EXPECT_EQ(node->value, new_value);
        } else {
            EXPECT_EQ(node, nullptr);
        }
        EXPECT_EQ(get_current_thread_data()->tss_entries.size(), c.entry_after ? 2u : 1u);
        erase_tss_node(key(0));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetTssData,
    ::testing::Values(
        set_case{"ReplaceWithCleanup", true, true, stored::new_value, true, true, true},
        set_case{"ReplaceWithoutCleanup", true, true, stored::new_value, false, false, true},
        set_case{"SameValueAgainWithCleanup", true, true, stored::old_value, true, true, true},
        set_case{"SameValueAgainWithoutCleanup", true, true, stored::old_value, false, false, true},
        set_case{"ValueWithoutFunction", true, false, stored::new_value, true, true, true},
        set_case{"FunctionWithNullValue", true, true, stored::none, true, true, true},
        set_case{"EraseWithCleanup", true, false, stored::none, true, true, false},
        set_case{"EraseWithoutCleanup", true, false, stored::none, false, false, false},
        set_case{"AddToMap", false, true, stored::new_value, true, false, true},
        set_case{"AddValueWithoutFunction", false, false, stored::new_value, true, false, true},
        set_case{"NothingToAdd", false, false, stored::none, true, false, false}),
    [](const ::testing::TestParamInfo<set_case>& info) { return std::string(info.param.name); });

// A cleanup function that throws inside set_tss_data: the exception leaves
// the call and the entry keeps its old function and value.
TEST(TssEntries, ThrowingCleanupInSetTssDataLeavesTheEntry) {
    run_on_std_thread([] {
        bool throwing = true;
        const cleanup_ptr old_function = make_cleanup([&](void*) {
            if (throwing) throw std::runtime_error("cleanup failed");
        });
        set_tss_data(key(0), old_function, value(0), false);
        EXPECT_THROW(set_tss_data(key(0), make_cleanup([](void*) {}), value(1), true), std::runtime_error);
        EXPECT_THROW(set_tss_data(key(0), cleanup_ptr(), nullptr, true), std::runtime_error);
        tss_data_node* const node = find_tss_data(key(0));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->cleanup, old_function);
        EXPECT_EQ(node->value, value(0));
        throwing = false;
        erase_tss_node(key(0));  // the cleanup refers to this scope
    });
}

TEST(TssEntries, AddNewTssNodeKeepsAnExistingEntry) {
    run_on_std_thread([] {
        const cleanup_ptr first = make_cleanup([](void*) {});
        add_new_tss_node(key(0), first, value(0));
        tss_data_node* const node = find_tss_data(key(0));
        add_new_tss_node(key(0), make_cleanup([](void*) {}), value(1));
        add_new_tss_node(key(0), cleanup_ptr(), nullptr);
        EXPECT_EQ(find_tss_data(key(0)), node);
        EXPECT_EQ(node->cleanup, first);
        EXPECT_EQ(node->value, value(0));
        EXPECT_EQ(get_current_thread_data()->tss_entries.size(), 1u);
        erase_tss_node(key(0));
    });
}

TEST(TssEntries, NodeStaysValidWhileOtherKeysComeAndGo) {
    static char other_keys[512];
    run_on_std_thread([] {
        set_tss_data(key(0), cleanup_ptr(), value(0), false);
        tss_data_node* const node = find_tss_data(key(0));
        ASSERT_NE(node, nullptr);
        for (char& k : other_keys) add_new_tss_node(&k, cleanup_ptr(), value(1));
        for (std::size_t i = 0; i < sizeof other_keys; i += 2) erase_tss_node(&other_keys[i]);
        EXPECT_EQ(find_tss_data(key(0)), node);
        EXPECT_EQ(node->value, value(0));
        node->value = value(2);
        EXPECT_EQ(get_tss_data(key(0)), value(2));
    });
}

// erase_tss_node calls nothing; an entry with a function and a null value is
// cleaned up neither by set_tss_data nor at thread end.
class TssNeverCleaned : public ::testing::TestWithParam<thread_kind> {};

TEST_P(TssNeverCleaned, ErasedEntriesAndNullValues) {
    std::atomic<int> calls{0};
    run_on(GetParam(), [&] {
        const auto counting = [&] { return make_cleanup([&](void*) { ++calls; }); };

        set_tss_data(key(0), counting(), value(0), false);
        erase_tss_node(key(0));
        EXPECT_EQ(find_tss_data(key(0)), nullptr);
        erase_tss_node(key(0));  // absent now: nothing to do

        set_tss_data(key(1), counting(), nullptr, false);
        set_tss_data(key(1), counting(), nullptr, true);  // null value: no call
        ASSERT_NE(find_tss_data(key(1)), nullptr);        // stays until thread end

        add_new_tss_node(key(2), cleanup_ptr(), value(2));  // no function
    });
    EXPECT_EQ(calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, TssNeverCleaned,
                         ::testing::Values(thread_kind::library, thread_kind::external), qk_unit::kind_name);

// ---- The thread-end drain --------------------------------------------------

class TssDrain : public ::testing::TestWithParam<thread_kind> {};

TEST_P(TssDrain, CleansUpInAscendingKeyOrder) {
    event_log log;
    std::vector<void*> argument_of_key(8);
    run_on(GetParam(), [&] {
        for (const int i : {5, 1, 7, 0, 3}) {
            set_tss_data(key(i), make_cleanup([&log, &argument_of_key, i](void* p) {
                             log.add(std::to_string(i));
                             argument_of_key[i] = p;
                         }),
                         value(i), false);
        }
    });
    EXPECT_EQ(log.events(), (std::vector<std::string>{"0", "1", "3", "5", "7"}));
    for (const int i : {5, 1, 7, 0, 3}) EXPECT_EQ(argument_of_key[i], value(i)) << "key " << i;
}

// Cleanup functions that erase and insert entries of the map being drained:
// erasing their own entry and the next one, inserting keys before and after
// their own, and storing a new value under their own key. Every value is
// cleaned up exactly once, either by the drain or by the cleanup function
// that took it out of the map; AddressSanitizer watches the visit. On every
// kind of thread the record is current during the drain, so the cleanups
// change the map being visited.
TEST_P(TssDrain, CleanupsThatChangeTheMapWhileItIsVisited) {
    std::mutex m;
    std::map<std::string, int> cleaned;  // value name -> times cleaned up
    const auto clean = [&](const std::string& name) {
        std::lock_guard<std::mutex> lock(m);
        ++cleaned[name];
    };

    run_on(GetParam(), [&] {
        // Each value is a heap string; cleaning it up deletes it, so a double
        // cleanup is also a double free.
        const auto plain = [&] {
            return make_cleanup([&](void* p) {
                auto* const s = static_cast<std::string*>(p);
                clean(*s);
                delete s;
            });
        };
        // key 1: takes over key 2's value, erases key 2 and its own entry,
        // stores under key 0 (before its own) and key 4 (after its own).
        set_tss_data(key(1), make_cleanup([&, plain](void* p) {
                         auto* const s = static_cast<std::string*>(p);
                         if (auto* const next = static_cast<std::string*>(get_tss_data(key(2)))) {
                             erase_tss_node(key(2));
                             clean(*next);
                             delete next;
                         }
                         erase_tss_node(key(1));
                         set_tss_data(key(0), plain(), new std::string("v0"), true);
                         set_tss_data(key(4), plain(), new std::string("v4"), true);
                         clean(*s);
                         delete s;
                     }),
                     new std::string("v1"), false);
        set_tss_data(key(2), plain(), new std::string("v2"), false);
        // key 3: stores a new value under its own key once.
        set_tss_data(key(3), make_cleanup([&, plain](void* p) {
                         auto* const s = static_cast<std::string*>(p);
                         clean(*s);
                         delete s;
                         set_tss_data(key(3), plain(), new std::string("v3 again"), false);
                     }),
                     new std::string("v3"), false);
        set_tss_data(key(5), plain(), new std::string("v5"), false);
    });

    const std::map<std::string, int> once = {{"v0", 1}, {"v1", 1}, {"v2", 1}, {"v3", 1},
                                             {"v3 again", 1}, {"v4", 1}, {"v5", 1}};
    EXPECT_EQ(cleaned, once);
}

// A cleanup function that registers an exit callback: the callback runs after
// the whole map has been visited, in the drain's next pass.
TEST_P(TssDrain, ExitCallbackRegisteredByACleanupRunsInTheNextPass) {
    event_log log;
    run_on(GetParam(), [&] {
        set_tss_data(key(0), make_cleanup([&](void*) {
                         log.add("cleanup 0");
                         qen_kelvo::this_thread::at_thread_exit([&] { log.add("callback"); });
                     }),
                     value(0), false);
        set_tss_data(key(1), make_cleanup([&](void*) { log.add("cleanup 1"); }), value(1), false);
    });
    EXPECT_EQ(log.events(), (std::vector<std::string>{"cleanup 0", "cleanup 1", "callback"}));
}

INSTANTIATE_TEST_SUITE_P(Threads, TssDrain, ::testing::Values(thread_kind::library, thread_kind::external),
                         qk_unit::kind_name);

// ---- A cleanup that changes its own entry inside set_tss_data ----------------

struct own_entry_case {
    const char* name;
    std::function<void()> action;  // what the old cleanup does to the map
    bool outer_stores;             // the outer call stores {new function, value 1}; else erases
    bool entry_after;              // the entry that the action stored (value 5) remains
};

// The cleanup runs once the entry holds the outer call's new state, so its
// own change comes last and stands, as a deleter's reset of its unique_ptr
// would. The entry found before the cleanup ran is not used after the
// cleanup may have erased it (AddressSanitizer would report it).
TEST(TssEntries, CleanupInSetTssDataThatChangesItsOwnEntry) {
    static char filler_keys[64];
    const std::vector<own_entry_case> cases = {
        {"erases it, outer call stores", [] { erase_tss_node(key(0)); }, true, false},
        {"erases it, outer call erases", [] { erase_tss_node(key(0)); }, false, false},
        {"stores another value, outer call stores",
         [] { set_tss_data(key(0), make_cleanup([](void*) {}), value(5), false); }, true, true},
        {"stores another value, outer call erases",
         [] { set_tss_data(key(0), make_cleanup([](void*) {}), value(5), false); }, false, true},
        {"erases it and fills the map",
         [] {
             erase_tss_node(key(0));
             for (char& k : filler_keys) add_new_tss_node(&k, cleanup_ptr(), value(6));
         },
         true, false},
    };
    for (const own_entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_std_thread([&] {
            int calls = 0;
            // The map holds the only reference to the old function.
            std::weak_ptr<tss_cleanup_function> old_weak;
            {
                cleanup_ptr old_function = make_cleanup([&](void* p) {
                    EXPECT_EQ(p, value(0));
                    ++calls;
                    c.action();
                });
                old_weak = old_function;
                set_tss_data(key(0), std::move(old_function), value(0), false);
            }
            const cleanup_ptr new_function = make_cleanup([](void*) {});
            if (c.outer_stores) {
                set_tss_data(key(0), new_function, value(1), true);
            } else {
                set_tss_data(key(0), cleanup_ptr(), nullptr, true);
            }
            EXPECT_EQ(calls, 1);
            EXPECT_TRUE(old_weak.expired());
            tss_data_node* const node = find_tss_data(key(0));
            if (c.entry_after) {
                ASSERT_NE(node, nullptr);
                EXPECT_EQ(node->value, value(5));
            } else {
                EXPECT_EQ(node, nullptr);
            }
        });
    }
}

}  // namespace
