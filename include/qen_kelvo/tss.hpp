// qen_kelvo/tss.hpp
//
// `thread_specific_ptr<T>`: one pointer per thread under one key (the
// address of the thread_specific_ptr object). Each thread sees only its own
// value; a thread that never stored one sees null.
//
// The value of each thread is cleaned up when that thread ends, also on
// threads that the library did not start: by `delete`, or by the cleanup
// function given at construction (none at all when that function is null).
// reset() stores the new value and then cleans up the old one, as
// std::unique_ptr::reset does: a value whose destructor reads or resets its
// own slot finds the new value there, and is never cleaned up twice.
// release() hands the value back without cleaning it up.
//
// Lookups (get, operator->, operator*) take no lock, allocate nothing and
// never create a thread record. The first store on a thread that has no
// record creates one.
//
// Destroying a thread_specific_ptr does not clean up the values of other
// threads; those are cleaned up as each thread ends, by the destroyed
// pointer's own cleanup, so that function (or T's destructor) must stay
// callable until then. The calling thread's own value is cleaned up by the
// destructor. A thread_specific_ptr built later at the same address never
// sees those values: an entry is a pointer's own only while it carries that
// pointer's cleanup object, which each pointer makes for itself. Its first
// reset() to a value on such a thread cleans the old value up, by its own
// cleanup.
#ifndef QEN_KELVO_TSS_HPP
#define QEN_KELVO_TSS_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/internal/thread_data.hpp>

#include <memory>

namespace qen_kelvo {

template <class T>
class thread_specific_ptr {
public:
    using element_type = T;

    // Values are cleaned up with delete.
    thread_specific_ptr() : cleanup_(std::make_shared<delete_data>()) {}

    // Values are cleaned up with `func`; with a null `func`, not at all.
    explicit thread_specific_ptr(void (*func)(T*))
        : cleanup_(func ? std::shared_ptr<detail::tss_cleanup_function>(
                              std::make_shared<run_custom_cleanup_function>(func))
                        : std::shared_ptr<detail::tss_cleanup_function>(std::make_shared<no_cleanup>())) {}

    // Cleans up the calling thread's value.
    ~thread_specific_ptr() {
        detail::set_tss_data(this, std::shared_ptr<detail::tss_cleanup_function>(), nullptr, true);
    }

    thread_specific_ptr(const thread_specific_ptr&) = delete;
    thread_specific_ptr& operator=(const thread_specific_ptr&) = delete;

    // The calling thread's value, or null.
    T* get() const {
        const detail::tss_data_node* const node = detail::find_tss_data(this);
        return node != nullptr && node->cleanup == cleanup_ ? static_cast<T*>(node->value) : nullptr;
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Returns the value and forgets it without cleaning it up.
    T* release() {
        T* const old = get();
        if (old != nullptr) {
            detail::set_tss_data(this, std::shared_ptr<detail::tss_cleanup_function>(), nullptr, false);
        }
        return old;
    }

    // Stores `p`, then cleans up the old value unless it is `p` itself.
    void reset(T* p = nullptr) {
        if (get() != p) detail::set_tss_data(this, cleanup_, p, true);
    }

private:
    struct delete_data final : detail::tss_cleanup_function {
        void operator()(void* data) override { delete static_cast<T*>(data); }
    };

    // Stands for a null cleanup function, so that every pointer has a
    // cleanup object of its own by which its entries are known.
    struct no_cleanup final : detail::tss_cleanup_function {
        void operator()(void*) override {}
    };

    struct run_custom_cleanup_function final : detail::tss_cleanup_function {
        explicit run_custom_cleanup_function(void (*f)(T*)) : cleanup_function(f) {}
        void operator()(void* data) override { cleanup_function(static_cast<T*>(data)); }
        void (*cleanup_function)(T*);
    };

    // Never empty, and never shared with another pointer.
    std::shared_ptr<detail::tss_cleanup_function> cleanup_;
};

}  // namespace qen_kelvo

#endif
