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
#include <functional>
#include <ios>
#include <ostream>
#include <pthread.h>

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

    template <class CharT, class Traits>
    friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                                         thread_id id) {
        if (id.native_ == 0) return os << "{Not-any-thread}";
        const std::ios_base::fmtflags flags = os.flags();
        os << std::hex << std::showbase << static_cast<std::uintptr_t>(id.native_);
        os.flags(flags);
        return os;
    }

    std::size_t hash() const noexcept { return std::hash<std::uintptr_t>()(static_cast<std::uintptr_t>(native_)); }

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
