// qen_kelvo/thread_id.hpp
//
// `thread_id` (also reachable as `thread::id`): the identity of a native
// thread, comparable, hashable and printable. The default id stands for "no
// thread"; it is the id of an empty handle. Ids of threads that have been
// joined or detached may be reused by the system for new threads.
#ifndef QEN_KELVO_THREAD_ID_HPP
#define QEN_KELVO_THREAD_ID_HPP

#include <qen_kelvo/config.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <pthread.h>
#include <string>  // declares std::hash

namespace qen_kelvo {

class thread_id {
public:
    constexpr thread_id() noexcept : native_(0) {}
    explicit constexpr thread_id(pthread_t native) noexcept : native_(native) {}

    friend constexpr bool operator==(thread_id a, thread_id b) noexcept { return a.native_ == b.native_; }
    friend constexpr bool operator!=(thread_id a, thread_id b) noexcept { return a.native_ != b.native_; }
    friend constexpr bool operator<(thread_id a, thread_id b) noexcept { return a.native_ < b.native_; }
    friend constexpr bool operator>(thread_id a, thread_id b) noexcept { return b < a; }
    friend constexpr bool operator<=(thread_id a, thread_id b) noexcept { return !(b < a); }
    friend constexpr bool operator>=(thread_id a, thread_id b) noexcept { return !(a < b); }

    // Writes "{Not-any-thread}" for the default id, else the native id in
    // hexadecimal with a 0x prefix; the stream's flags are kept. The stream's
    // members are looked up when this is instantiated, so the caller's
    // <ostream> is all it needs.
    template <class CharT, class Traits>
    friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                                         thread_id id) {
        using stream = std::basic_ostream<CharT, Traits>;
        if (id.native_ == 0) return os << "{Not-any-thread}";
        const auto flags = os.flags();
        os.setf(stream::hex | stream::showbase, stream::basefield | stream::showbase);
        os << static_cast<std::uintptr_t>(id.native_);
        os.flags(flags);
        return os;
    }

    // The hash of the native id, as std::hash gives it for an integer.
    std::size_t hash() const noexcept { return static_cast<std::size_t>(native_); }

private:
    pthread_t native_;
};

}  // namespace qen_kelvo

namespace std {
template <>
struct hash<qen_kelvo::thread_id> {
    size_t operator()(qen_kelvo::thread_id id) const noexcept { return id.hash(); }
};
}  // namespace std

#endif
