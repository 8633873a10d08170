// qen_kelvo/noncopyable.hpp
//
// `noncopyable`: a base that removes copy construction and copy assignment
// from the classes that derive from it (error categories, locks, records).
#ifndef QEN_KELVO_NONCOPYABLE_HPP
#define QEN_KELVO_NONCOPYABLE_HPP

namespace qen_kelvo {
namespace noncopyable_ {

class noncopyable {
protected:
    constexpr noncopyable() noexcept = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace noncopyable_

using noncopyable_::noncopyable;

}  // namespace qen_kelvo

#endif
