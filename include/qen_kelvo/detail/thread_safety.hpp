// qen_kelvo/detail/thread_safety.hpp
//
// The definitions of the thread-safety macros that qen_kelvo/thread_safety.hpp
// documents (Clang's capability attributes, empty for other compilers). The
// library's own headers take them from here, below every public header.
#ifndef QEN_KELVO_DETAIL_THREAD_SAFETY_HPP
#define QEN_KELVO_DETAIL_THREAD_SAFETY_HPP

#if defined(__clang__) && defined(__has_attribute)
#  if __has_attribute(capability) && __has_attribute(scoped_lockable)
// Defined only when Clang knows both attributes, so a compiler with just one of them gets the
// empty form below for every macro.
#    define QEN_KELVO_DETAIL_THREAD_ANNOTATION(x) __attribute__((x))
#  endif
#endif
#ifndef QEN_KELVO_DETAIL_THREAD_ANNOTATION
// The argument is dropped unparsed, so a wrong mutex expression in an annotation is diagnosed only
// where the attributes are active.
#  define QEN_KELVO_DETAIL_THREAD_ANNOTATION(x)
#endif

#define QEN_KELVO_CAPABILITY(name) QEN_KELVO_DETAIL_THREAD_ANNOTATION(capability(name))
#define QEN_KELVO_SCOPED_CAPABILITY QEN_KELVO_DETAIL_THREAD_ANNOTATION(scoped_lockable)
#define QEN_KELVO_GUARDED_BY(m) QEN_KELVO_DETAIL_THREAD_ANNOTATION(guarded_by(m))
// Guards the data pointed to, while the pointer itself may still be read without `m`.
#define QEN_KELVO_PT_GUARDED_BY(m) QEN_KELVO_DETAIL_THREAD_ANNOTATION(pt_guarded_by(m))
#define QEN_KELVO_ACQUIRED_BEFORE(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QEN_KELVO_ACQUIRED_AFTER(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The capability must be held on entry and is still held on return, as with ready_mutex in
// make_ready_locked().
#define QEN_KELVO_REQUIRES(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QEN_KELVO_REQUIRES_SHARED(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// With no argument the capability is the object itself, as in basic_native_mutex::lock().
#define QEN_KELVO_ACQUIRE(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEN_KELVO_ACQUIRE_SHARED(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QEN_KELVO_RELEASE(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEN_KELVO_RELEASE_SHARED(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Ends a hold of either mode, exclusive or shared.
#define QEN_KELVO_RELEASE_GENERIC(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken: with `true`, the analysis
// counts it held only on the branch where try_lock() returned true.
#define QEN_KELVO_TRY_ACQUIRE(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QEN_KELVO_TRY_ACQUIRE_SHARED(...) \
    QEN_KELVO_DETAIL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QEN_KELVO_EXCLUDES(...) QEN_KELVO_DETAIL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QEN_KELVO_ASSERT_CAPABILITY(m) QEN_KELVO_DETAIL_THREAD_ANNOTATION(assert_capability(m))
#define QEN_KELVO_RETURN_CAPABILITY(m) QEN_KELVO_DETAIL_THREAD_ANNOTATION(lock_returned(m))
// Turns off checking inside the function's body only; callers are still held to its other
// attributes.
#define QEN_KELVO_NO_THREAD_SAFETY_ANALYSIS QEN_KELVO_DETAIL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
