// qen_kelvo/thread_handle.hpp
//
// `thread`: the handle of a native thread started by the library.
//
// A handle holds the thread's record (shared with the running thread) or
// nothing. It is movable and not copyable. It stays joinable after the
// thread has finished, until join() or detach() empties it; destroying, or
// move-assigning over, a handle that is still joinable calls std::terminate.
// One handle object must not be used by two threads at once; the record
// behind it may be joined, detached and interrupted from any number of
// threads at once, and exactly one of them reaps the native thread.
//
// A thread's body is a callable and its arguments, decay-copied into the
// record and invoked as std::invoke does. A thread_interrupted that leaves
// the body ends the thread normally; any other exception that leaves it
// calls std::terminate. When the body has returned, the thread's exit
// callbacks run (newest first), then its storage cleanups; then the thread
// is marked finished and its joiners wake. In code built as C++20, a
// callable that takes a std::stop_token as its first argument is invoked
// with the thread's stop token before the arguments (as std::jthread does);
// the token gets a stop request when the thread is interrupted
// (qen_kelvo/stop_token.hpp).
//
// `thread_attributes`: creation attributes (stack size, detached start,
// the thread's name).
// `scoped_thread`: a handle that interrupts and joins its thread when it is
// destroyed while joinable.
#ifndef QEN_KELVO_THREAD_HANDLE_HPP
#define QEN_KELVO_THREAD_HANDLE_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/detail/timespec.hpp>
#include <qen_kelvo/thread_exceptions.hpp>
#include <qen_kelvo/thread_id.hpp>
#include <qen_kelvo/thread_name.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace qen_kelvo {

// Attributes for starting a thread. The first member is the native
// pthread_attr_t, initialised and destroyed by this class.
class thread_attributes {
public:
    // Default attributes; throws thread_resource_error when pthread_attr_init fails.
    thread_attributes() {
        const int r = pthread_attr_init(&native_attributes);
        if (r != 0) {
            throw_exception(thread_resource_error(
                r, "qen_kelvo::thread_attributes constructor failed in pthread_attr_init"));
        }
    }
    ~thread_attributes() { (void)pthread_attr_destroy(&native_attributes); }

    thread_attributes(const thread_attributes&) = delete;
    thread_attributes& operator=(const thread_attributes&) = delete;

    // Sets the stack size in bytes; throws thread_resource_error (EINVAL for a
    // size below the system's minimum).
    void set_stack_size(std::size_t size) {
        const int r = pthread_attr_setstacksize(&native_attributes, size);
        if (r != 0) {
            throw_exception(thread_resource_error(
                r, "qen_kelvo::thread_attributes::set_stack_size failed in pthread_attr_setstacksize"));
        }
    }

    std::size_t get_stack_size() const noexcept {
        std::size_t size = 0;
        (void)pthread_attr_getstacksize(&native_attributes, &size);
        return size;
    }

    // Asks for a detached thread: the handle is empty after the start.
    void set_detached(bool detached) {
        const int r = pthread_attr_setdetachstate(
            &native_attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
        if (r != 0) {
            throw_exception(thread_resource_error(
                r, "qen_kelvo::thread_attributes::set_detached failed in pthread_attr_setdetachstate"));
        }
    }

    bool is_detached() const noexcept {
        int state = PTHREAD_CREATE_JOINABLE;
        (void)pthread_attr_getdetachstate(&native_attributes, &state);
        return state == PTHREAD_CREATE_DETACHED;
    }

    pthread_attr_t* native_handle() noexcept { return &native_attributes; }
    const pthread_attr_t* native_handle() const noexcept { return &native_attributes; }

    // Names the threads that the thread constructor with these attributes
    // starts: each names itself before its body runs. Cut to 15 bytes and
    // refused with a null character as this_thread::set_name
    // (qen_kelvo/thread_name.hpp); an empty name is no name.
    void set_name(std::string_view name) {
        runtime::fit_thread_name(name, thread_name,
                                "qen_kelvo::thread_attributes::set_name with a name that holds a null character");
    }

    // The name set (as cut), or an empty string.
    std::string_view get_name() const noexcept { return thread_name; }

private:
    pthread_attr_t native_attributes;
    detail::thread_name_buffer thread_name = {};
};

static_assert(std::is_standard_layout<thread_attributes>::value,
              "the native attributes are the first member of thread_attributes");

#if defined(__cpp_lib_jthread)
namespace this_thread {
inline std::stop_token get_stop_token();  // qen_kelvo/stop_token.hpp, included at the end
}
#endif

namespace detail {

template <class F>
struct named_body;

// Whether a thread body takes the thread's stop token first (C++20 only).
template <class F, class... Args>
struct takes_stop_token
#if defined(__cpp_lib_jthread)
    : std::is_invocable<F, std::stop_token, Args...> {
#else
    : std::false_type {
#endif
};
// A named body passes the token on to the function it wraps, itself.
template <class F, class... Args>
struct takes_stop_token<named_body<F>, Args...> : std::false_type {};

// Runs a thread's body: std::invoke(f, args...), or, for a callable that
// takes a std::stop_token first (code built as C++20), std::invoke(f,
// token, args...) with the calling thread's stop token, which gets a stop
// request when the thread is interrupted, as std::jthread passes its token.
template <class F, class... Args>
void invoke_thread_body(F&& f, Args&&... args) {
#if defined(__cpp_lib_jthread)
    if constexpr (takes_stop_token<std::decay_t<F>, Args...>::value) {
        std::invoke(std::forward<F>(f), this_thread::get_stop_token(), std::forward<Args>(args)...);
        return;
    }
#endif
    if constexpr (!takes_stop_token<std::decay_t<F>, Args...>::value) {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    }
}

// The record of a thread whose body is a callable with its arguments.
template <class F, class... Args>
class thread_data final : public thread_data_base {
public:
    template <class G, class... A>
    explicit thread_data(G&& g, A&&... a) : body_(std::forward<G>(g), std::forward<A>(a)...) {}

    void run() override { std::apply(invoke_body, std::move(body_)); }

private:
    static void invoke_body(F&& f, Args&&... args) { invoke_thread_body(std::move(f), std::move(args)...); }
    std::tuple<F, Args...> body_;
};

// The body of a thread started with named attributes: the thread names
// itself, then runs the caller's function.
template <class F>
struct named_body {
    thread_name_buffer name;
    F f;
    template <class... A>
    void operator()(A&&... a) {
        (void)runtime::apply_thread_name(name);
        invoke_thread_body(std::move(f), std::forward<A>(a)...);
    }
};

// Tag of the constructor that adopts a prepared record without starting it.
struct adopt_record_t {
    explicit adopt_record_t() = default;
};
inline constexpr adopt_record_t adopt_record{};

}  // namespace detail

class QEN_KELVO_API thread {
public:
    using id = thread_id;
    using native_handle_type = pthread_t;

    // An empty handle.
    thread() noexcept;

    // Starts a thread running std::invoke(decay-copy(f), decay-copy(args)...).
    // Throws thread_resource_error carrying EAGAIN when the thread cannot be
    // started; the handle is empty then.
    template <class F, class... Args,
              class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread>::value &&
                                       !std::is_same<std::decay_t<F>, thread_attributes>::value &&
                                       !std::is_same<std::decay_t<F>, detail::adopt_record_t>::value>>
    explicit thread(F&& f, Args&&... args)
        : thread_info(make_record(std::forward<F>(f), std::forward<Args>(args)...)) {
        if (!start_thread_noexcept()) start_failed("qen_kelvo::thread::thread() failed in pthread_create");
    }

    // The same with creation attributes. A detached start leaves the handle empty.
    // Named attributes make the thread name itself first (thread_name.hpp).
    template <class F, class... Args>
    thread(const thread_attributes& attributes, F&& f, Args&&... args)
        : thread_info(attributes.get_name().empty()
                          ? make_record(std::forward<F>(f), std::forward<Args>(args)...)
                          : make_named_record(attributes.get_name(), std::forward<F>(f),
                                              std::forward<Args>(args)...)) {
        if (!start_thread_noexcept(attributes)) {
            start_failed(
                "qen_kelvo::thread::thread(thread_attributes const&) failed in "
                "pthread_attr_getdetachstate or pthread_create");
        }
    }

    // Holds `record` without starting it; start it with start_thread_noexcept().
    thread(detail::adopt_record_t, std::shared_ptr<detail::thread_data_base> record) noexcept
        : thread_info(std::move(record)) {}

    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    thread(thread&& other) noexcept : thread_info(std::move(other.thread_info)) {}

    thread& operator=(thread&& other) noexcept {
        if (joinable()) std::terminate();
        thread_info = std::move(other.thread_info);
        return *this;
    }

    ~thread() {
        if (joinable()) std::terminate();
    }

    void swap(thread& other) noexcept { thread_info.swap(other.thread_info); }

    // A new strong reference to the record, or an empty pointer.
    std::shared_ptr<detail::thread_data_base> get_thread_info() const;

    // True while the handle holds a thread (also after it finished, until
    // join() or detach()).
    bool joinable() const noexcept;

    // Starts the record held by the handle; false when no thread was created.
    bool start_thread_noexcept();
    // The same with attributes; false also when their detach state cannot be
    // read, in which case no thread was created.
    bool start_thread_noexcept(const thread_attributes& attributes);

    // Waits for the thread's end and reaps it; an interruption point. Joins
    // that form a cycle (A joins B while B joins A) wait until interrupt()
    // ends them with thread_interrupted.
    // Throws thread_resource_error EINVAL on an empty handle and EDEADLK when
    // the calling thread is the handle's own thread.
    void join() {
        check_joinable("qen_kelvo::thread::join on a thread that is not joinable",
                       "qen_kelvo::thread::join of the calling thread itself");
        join_noexcept();
    }

    // Joins if the thread ends before `tp`; returns whether it was joined.
    // Gives up only once tp's own clock has reached `tp`, on the clock rule
    // of detail::deadline (detail/timespec.hpp).
    template <class Clock, class Duration>
    bool try_join_until(const std::chrono::time_point<Clock, Duration>& tp) {
        check_joinable("qen_kelvo::thread::try_join_until on a thread that is not joinable",
                       "qen_kelvo::thread::try_join_until of the calling thread itself");
        bool joined = false;
        // False when the handle was emptied meanwhile.
        return do_try_join_until_noexcept(detail::deadline(tp), joined) && joined;
    }

    // Joins if the thread ends within `d` (measured on the steady clock).
    template <class Rep, class Period>
    bool try_join_for(const std::chrono::duration<Rep, Period>& d) {
        return try_join_until(detail::steady_deadline(d));
    }

    // Waits for the end and reaps it; false on an empty handle.
    bool join_noexcept();
    // The same until the real-time `deadline`; false on an empty handle
    // (`joined` untouched), otherwise true with `joined` telling the outcome.
    bool do_try_join_until_noexcept(const timespec& deadline, bool& joined);
    // The same until `deadline`, of any clock (detail/timespec.hpp), which
    // has passed only once its own clock has reached it.
    bool do_try_join_until_noexcept(const detail::deadline& deadline, bool& joined);

    // Gives the thread up; the handle is empty afterwards.
    void detach();

    // The native identifier; 0 for an empty handle.
    pthread_t native_handle();

    // The name the system keeps for the handle's thread (thread_name.hpp);
    // an empty string for an empty handle and for a thread that has finished
    // (its body and exit work are over: the system keeps no name for it).
    // Takes the record's state_mutex briefly; not an interruption point.
    // Throws thread_exception "qen_kelvo::thread::get_name failed in
    // pthread_getname_np" carrying the call's result.
    std::string get_name() const;

    // The thread's id; the default id for an empty handle.
    id get_id() const {
        const std::shared_ptr<detail::thread_data_base> local = get_thread_info();
        if (!local) return id();
        return id(const_cast<thread*>(this)->native_handle());
    }

    // Requests interruption of the handle's thread and wakes it if it is
    // blocked in an interruptible wait. Does nothing on an empty handle.
    void interrupt();
    // Whether a request is pending for the handle's thread.
    bool interruption_requested() const;

    // Logical processors online, or 0 when the system cannot tell.
    static unsigned int hardware_concurrency() noexcept;
    // Distinct physical cores, or hardware_concurrency() when they cannot be counted.
    static unsigned int physical_concurrency() noexcept;

private:
    template <class F, class... Args>
    static std::shared_ptr<detail::thread_data_base> make_record(F&& f, Args&&... args) {
        return std::shared_ptr<detail::thread_data_base>(
            new detail::thread_data<std::decay_t<F>, std::decay_t<Args>...>(std::forward<F>(f),
                                                                           std::forward<Args>(args)...));
    }

    template <class F, class... Args>
    static std::shared_ptr<detail::thread_data_base> make_named_record(std::string_view name, F&& f,
                                                                       Args&&... args) {
        detail::named_body<std::decay_t<F>> body{{}, std::forward<F>(f)};
        name.copy(body.name, detail::thread_name_length);
        return make_record(std::move(body), std::forward<Args>(args)...);
    }

    [[noreturn]] void start_failed(const char* text) {
        thread_info.reset();
        throw_exception(thread_resource_error(EAGAIN, text));
    }

    void check_joinable(const char* empty_text, const char* self_text) {
        if (!joinable()) throw_exception(thread_resource_error(EINVAL, empty_text));
        // The calling thread is the handle's own exactly when the handle's
        // record is its current one (a native id could have been reused
        // after another handle of the record reaped the thread).
        if (thread_info.get() == detail::get_current_thread_data()) {
            throw_exception(thread_resource_error(EDEADLK, self_text));
        }
    }

    std::shared_ptr<detail::thread_data_base> thread_info;
};

inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

// A thread handle that, when destroyed (or assigned over) while joinable,
// interrupts its thread and joins it (or detaches it, when that happens on
// the thread itself). A lock_error of that join ends the process, as any
// exception leaving a destructor does.
class scoped_thread {
public:
    scoped_thread() noexcept = default;

    template <class F, class... Args,
              class = std::enable_if_t<!std::is_same<std::decay_t<F>, scoped_thread>::value &&
                                       !std::is_same<std::decay_t<F>, thread>::value &&
                                       !std::is_same<std::decay_t<F>, thread_attributes>::value>>
    explicit scoped_thread(F&& f, Args&&... args) : t_(std::forward<F>(f), std::forward<Args>(args)...) {}

    explicit scoped_thread(thread&& t) noexcept : t_(std::move(t)) {}

    scoped_thread(scoped_thread&&) noexcept = default;
    scoped_thread& operator=(scoped_thread&& other) {
        stop();
        t_ = std::move(other.t_);
        return *this;
    }

    // Interrupts and joins a thread that is still joinable. If the join
    // itself is interrupted (the owner's thread was interrupted meanwhile),
    // the interruption is kept pending for the owner and the thread is
    // joined without further interruption.
    ~scoped_thread() { stop(); }

    bool joinable() const noexcept { return t_.joinable(); }
    void join() { t_.join(); }
    void detach() { t_.detach(); }
    void interrupt() { t_.interrupt(); }
    thread::id get_id() const { return t_.get_id(); }
    pthread_t native_handle() { return t_.native_handle(); }

    // The handle itself, for operations not forwarded here.
    thread& get() noexcept { return t_; }

private:
    void stop();
    thread t_;
};

}  // namespace qen_kelvo

#include <qen_kelvo/this_thread.hpp>
#if defined(__cpp_lib_jthread)
#include <qen_kelvo/stop_token.hpp>  // defines this_thread::get_stop_token
#endif

namespace qen_kelvo {

inline void scoped_thread::stop() {
    if (!t_.joinable()) return;
    if (t_.get_thread_info().get() == detail::get_current_thread_data()) {
        t_.detach();  // destroyed on its own thread: joining would wait for ever
        return;
    }
    t_.interrupt();
    this_thread::disable_interruption no_interruption;
    t_.join();
}

}  // namespace qen_kelvo

#endif
