// The side of the stop-token bridge (stop_token_bridge.cpp) that an
// interruption request calls: after the request is made, it is passed to the
// listener of the record's thread, if that thread took a stop token.
#ifndef QEN_KELVO_SRC_THREAD_STOP_TOKEN_BRIDGE_HPP
#define QEN_KELVO_SRC_THREAD_STOP_TOKEN_BRIDGE_HPP

#include <qen_kelvo/config.hpp>

#include <atomic>
#include <exception>

namespace qen_kelvo {
namespace detail {

class thread_data_base;

// Passes an interruption request of `record` to its listener.
void forward_interruption(thread_data_base* record) noexcept;

// Whether any thread ever took a stop token (stop_token_bridge.cpp).
extern std::atomic<bool> listeners_exist;

void forget_interrupt_listener_slow(const thread_data_base* record) noexcept;

// Drops the listener of `record`'s thread, if it has one, so that the
// thread's next get_stop_token() makes a fresh token: a pool worker does so
// after every task, so that each task's token is its own. Called by that
// thread only; one load in a process that never took a token.
inline void forget_interrupt_listener(const thread_data_base* record) noexcept {
    if (listeners_exist.load(std::memory_order_acquire)) forget_interrupt_listener_slow(record);
}

// Made at the start of an interruption request; when it goes, after the
// request was made and the record's state_mutex released, it passes the
// request to the record's listener (not when the request itself failed).
class interruption_forwarder {
public:
    explicit interruption_forwarder(thread_data_base* record) noexcept
        : record_(record), exceptions_(std::uncaught_exceptions()) {}
    ~interruption_forwarder() {
        if (std::uncaught_exceptions() == exceptions_) forward_interruption(record_);
    }
    interruption_forwarder(const interruption_forwarder&) = delete;
    interruption_forwarder& operator=(const interruption_forwarder&) = delete;

private:
    thread_data_base* record_;
    int exceptions_;
};

}  // namespace detail
}  // namespace qen_kelvo

#endif
