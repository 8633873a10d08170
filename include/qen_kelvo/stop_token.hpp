// qen_kelvo/stop_token.hpp
//
// The bridge between the library's interruption and C++20's stop tokens, for
// code of the user's that is built as C++20 (the library itself is C++17;
// what needs <stop_token> is here, compiled only where the standard library
// has it, i.e. where __cpp_lib_jthread is defined). Without it (C++17),
// this_thread::get_stop_token and interrupt_on_stop are declared all the
// same, and a use of either stops the compilation with the message
// "qen_kelvo::this_thread::get_stop_token needs C++20 (std::stop_token):
// compile with -std=c++20" (for interrupt_on_stop, its own name); merely
// including the header is fine.
//
//   this_thread::get_stop_token()
//       A std::stop_token of the calling thread that gets a stop request
//       when thread::interrupt() is called for this thread: whether the
//       request is made after the token was first taken, or was made before
//       and is still pending then. So code that waits with the token
//       (std::condition_variable_any::wait with a stop token, a
//       std::stop_callback, a loop that polls stop_requested()) is reached by
//       the library's interruption. Every call on one thread gives a token of
//       the same stop state. A thread without a record (one the library
//       neither started nor made a record for) cannot be interrupted: it
//       gets a token that never stops (stop_possible() false).
//
//   interrupt_on_stop(token, t) / interrupt_on_stop(token)
//       A scoped registration (a std::stop_callback) that interrupts the
//       thread of handle `t`, or the calling thread, when `token` gets a stop
//       request, at once if it has one already. Destroy it before the thread's
//       record could go (it holds a reference to the record, so it never
//       dangles; an interruption after the thread ended changes nothing).
//       On a thread the library did not start (a std::jthread, the main
//       thread), where interruption is off, interrupt_on_stop(token) gives
//       the thread a record if it has none and turns interruption on for as
//       long as the link lives: the library's waits there then end with
//       thread_interrupted on a stop request, which the thread's code must
//       catch. Its destructor turns interruption off again; it must run on
//       the thread that made it.
//
// Which semantics the token mirrors. A stop request never clears: once made,
// stop_requested() stays true. An interruption request is cleared when it is
// delivered (thread_interrupted thrown at an interruption point). The token
// mirrors the *request*, not its pending state: after interrupt() the token
// stays stop-requested for good, also once the interruption was delivered
// and the thread goes on (this_thread::interruption_requested() is false
// again then). A request that was delivered before the token was first taken
// is over and does not stop the token. Conversely, a stop requested through
// the token's own std::stop_source is not an interruption (only
// interrupt_on_stop turns one into the other).
//
// Concurrency. get_stop_token() runs on its own thread; interrupt() on any.
// The stop request is made by the interrupting thread after it released the
// target's state_mutex, with no library lock held, so the user's stop
// callbacks run without any library lock. The bridge's own lock (one for the
// process) is taken after a record's state_mutex is released, and a
// record's state_mutex only inside it at a token's first creation: no two
// library locks are taken in both orders.
#ifndef QEN_KELVO_STOP_TOKEN_HPP
#define QEN_KELVO_STOP_TOKEN_HPP

#include <qen_kelvo/config.hpp>

#include <memory>
#include <version>

namespace qen_kelvo {

class thread;

namespace detail {
class thread_data_base;
}  // namespace detail

namespace runtime {

// Told of every interruption request of the one thread it is installed for.
class QEN_KELVO_API interrupt_listener {
public:
    virtual ~interrupt_listener();
    virtual void on_interrupt() noexcept = 0;
};

// The listener installed for the calling thread, or null.
QEN_KELVO_API std::shared_ptr<interrupt_listener> current_interrupt_listener();

// Installs `fresh` for the calling thread unless one is installed already,
// and returns the one installed, or null for a thread without a record. A
// request pending at installation is passed to `fresh` at once. The
// listener goes with the record. Throws std::bad_alloc.
QEN_KELVO_API std::shared_ptr<interrupt_listener> install_interrupt_listener(
    std::shared_ptr<interrupt_listener> fresh);

// Requests interruption of `record`'s thread, as thread::interrupt() does:
// the record's one transition for a request.
QEN_KELVO_API void interrupt_record(detail::thread_data_base& record);

// For interrupt_on_stop(token) on the calling thread: gives a thread the
// library did not start a record, if it has none, and turns its interruption
// on; returns the record, and in `turned_on` whether interruption was off
// (and so must be turned off again, by end_interruption_link on the same
// thread). Throws std::bad_alloc.
QEN_KELVO_API std::shared_ptr<detail::thread_data_base> begin_interruption_link(bool& turned_on);
QEN_KELVO_API void end_interruption_link() noexcept;

}  // namespace runtime
}  // namespace qen_kelvo

#if defined(__cpp_lib_jthread)

#include <qen_kelvo/internal/thread_data.hpp>
#include <qen_kelvo/thread_handle.hpp>

#include <stop_token>

namespace qen_kelvo {

namespace detail {

struct stop_listener final : runtime::interrupt_listener {
    std::stop_source source;
    void on_interrupt() noexcept override { source.request_stop(); }
};

// Interrupts a record's thread.
struct record_interrupter {
    std::shared_ptr<thread_data_base> record;
    void operator()() const {
        if (record) runtime::interrupt_record(*record);
    }
};

}  // namespace detail

namespace this_thread {

// The calling thread's stop token (see the header comment). Throws
// std::bad_alloc on its first call on a thread.
inline std::stop_token get_stop_token() {
    std::shared_ptr<runtime::interrupt_listener> listener = runtime::current_interrupt_listener();
    if (!listener) {
        if (detail::get_current_thread_data() == nullptr) return std::stop_token();
        listener = runtime::install_interrupt_listener(std::make_shared<detail::stop_listener>());
        if (!listener) return std::stop_token();
    }
    return static_cast<detail::stop_listener&>(*listener).source.get_token();
}

}  // namespace this_thread

// Interrupts a thread when a stop token gets a stop request, for as long as
// it lives.
class interrupt_on_stop {
public:
    // The thread of `t` (nothing for an empty handle).
    interrupt_on_stop(std::stop_token token, const thread& t)
        : callback_(std::move(token), detail::record_interrupter{t.get_thread_info()}) {}

    // The calling thread; on a thread the library did not start,
    // interruption is on for the link's lifetime (see the header).
    explicit interrupt_on_stop(std::stop_token token)
        : callback_(std::move(token), detail::record_interrupter{runtime::begin_interruption_link(turned_on_)}) {}

    ~interrupt_on_stop() {
        if (turned_on_) runtime::end_interruption_link();
    }

    interrupt_on_stop(const interrupt_on_stop&) = delete;
    interrupt_on_stop& operator=(const interrupt_on_stop&) = delete;

private:
    bool turned_on_ = false;  // set before callback_ is made: declared first
    std::stop_callback<detail::record_interrupter> callback_;
};

}  // namespace qen_kelvo

#else  // no std::stop_token: the C++20-only names say what they need.

namespace qen_kelvo {

namespace detail {
// False for every type; makes the assertions below depend on the use.
template <class...>
inline constexpr bool needs_cxx20 = false;
// What the C++17 declaration returns, so that the assertion is the one error.
struct cxx20_only {};
}  // namespace detail

namespace this_thread {

template <class... Arguments>
detail::cxx20_only get_stop_token(Arguments&&...) {
    static_assert(detail::needs_cxx20<Arguments...>,
                  "qen_kelvo::this_thread::get_stop_token needs C++20 (std::stop_token): compile with -std=c++20");
    return {};
}

}  // namespace this_thread

template <class Unused = void>
class interrupt_on_stop {
    static_assert(detail::needs_cxx20<Unused>,
                  "qen_kelvo::interrupt_on_stop needs C++20 (std::stop_token): compile with -std=c++20");

public:
    template <class... Arguments>
    explicit interrupt_on_stop(Arguments&&...) {}
};

}  // namespace qen_kelvo

#endif  // __cpp_lib_jthread

#endif
