// qen_kelvo/tss.hpp
//
// `thread_specific_ptr<T>`: one pointer per thread under one key (the
// address of the thread_specific_ptr object). Each thread sees only its own
// value; a thread that never stored one sees null.
//
// The value of each thread is cleaned up when that thread ends, also on
// threads that the library did not start: by `delete`, or by the cleanup
// function given at construction (none at all when that function is null).
// reset() cleans up the old value before it stores the new one; release()
// hands the value back without cleaning it up.
//
// Lookups (get, operator->, operator*) take no lock, allocate nothing and
// never create a thread record. The first store on a thread that has no
// record creates one.
//
// Destroying a thread_specific_ptr does not clean up the values of other
// threads; those are cleaned up as each thread ends, so the cleanup function
// (or T's destructor) must stay callable until then. The calling thread's own
// value is cleaned up by the destructor.
#ifndef QEN_KELVO_TSS_HPP
#define QEN_KELVO_TSS_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/detail/thread_data.hpp>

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
                        : std::shared_ptr<detail::tss_cleanup_function>()) {}

    // Cleans up the calling thread's value.
    ~thread_specific_ptr() {
        detail::set_tss_data(this, std::shared_ptr<detail::tss_cleanup_function>(), nullptr, true);
    }

    thread_specific_ptr(const thread_specific_ptr&) = delete;
    thread_specific_ptr& operator=(const thread_specific_ptr&) = delete;

    // The calling thread's value, or null.
    T* get() const { return static_cast<T*>(detail::get_tss_data(this)); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // Returns the value and forgets it without cleaning it up.
    T* release() {
        T* const old = get();
        detail::set_tss_data(this, std::shared_ptr<detail::tss_cleanup_function>(), nullptr, false);
        return old;
    }

    // Stores `p`, cleaning up the old value first unless it is `p` itself.
    void reset(T* p = nullptr) {
        if (get() != p) detail::set_tss_data(this, cleanup_, p, true);
    }

private:
    struct delete_data final : detail::tss_cleanup_function {
        void operator()(void* data) override { delete static_cast<T*>(data); }
    };

    struct run_custom_cleanup_function final : detail::tss_cleanup_function {
        explicit run_custom_cleanup_function(void (*f)(T*)) : cleanup_function(f) {}
        void operator()(void* data) override { cleanup_function(static_cast<T*>(data)); }
        void (*cleanup_function)(T*);
    };

    std::shared_ptr<detail::tss_cleanup_function> cleanup_;
};

}  // namespace qen_kelvo

#endif
