// qen_kelvo/system/error_code.hpp
//
// The library's error-code types, provided by libqen_kelvo_system.so:
//
//  * `error_category`: an abstract, non-copyable naming of a family of error
//    numbers. Two categories are the same category exactly when they are the
//    same object; every comparison below compares addresses.
//  * `error_code` and `error_condition`: plain values made of an `int` and a
//    pointer to a category.
//  * `system_category()` ("system") and `generic_category()` ("generic"):
//    process-wide categories whose `message(int)` is the operating system's
//    text for the number, built thread-safely, with a text for every number.
//  * `system_error`: the exception that carries an `error_code`. Its members
//    are compiled by the thread library (see qen_kelvo/exceptions.hpp for the
//    classes derived from it).
//
// All operations may be called from any number of threads at once: the
// categories hold no mutable state.
#ifndef QEN_KELVO_SYSTEM_ERROR_CODE_HPP
#define QEN_KELVO_SYSTEM_ERROR_CODE_HPP

#include <qen_kelvo/config.hpp>
#include <qen_kelvo/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>  // also declares std::hash
#include <utility>

namespace qen_kelvo {
namespace system {

class error_code;
class error_condition;

// Abstract category of error numbers. The virtual operations come in this
// slot order: destructor, name, message, default_error_condition and the two
// forms of equivalent.
class QEN_KELVO_API error_category : public noncopyable_::noncopyable {
public:
    constexpr error_category() noexcept = default;

    // Does nothing. Defined in the error-code library, which therefore holds
    // the one copy of the class's virtual table and type information.
    virtual ~error_category();

    // A short, static name of the category.
    virtual const char* name() const noexcept = 0;

    // A new string describing error number `ev`; there is a text for every
    // number.
    virtual std::string message(int ev) const = 0;

    // The condition made of `ev` and this category.
    virtual error_condition default_error_condition(int ev) const noexcept;

    // True when default_error_condition(code), looked up through the virtual
    // table, has the category and the value of `condition`.
    virtual bool equivalent(int code, const error_condition& condition) const noexcept;

    // True when `code` belongs to this very category and its value is
    // `condition`.
    virtual bool equivalent(const error_code& code, int condition) const noexcept;

    bool operator==(const error_category& rhs) const noexcept { return this == &rhs; }
    bool operator!=(const error_category& rhs) const noexcept { return this != &rhs; }
    // Orders categories by address (the order std::less gives pointers).
    bool operator<(const error_category& rhs) const noexcept {
        return reinterpret_cast<std::uintptr_t>(this) < reinterpret_cast<std::uintptr_t>(&rhs);
    }
};

// The operating system's error numbers; name() is "system".
QEN_KELVO_API const error_category& system_category() noexcept;
// The portable error numbers of <cerrno>; name() is "generic".
QEN_KELVO_API const error_category& generic_category() noexcept;

// An error number together with the category that gives it meaning.
class error_code {
public:
    error_code() noexcept : val_(0), cat_(&system_category()) {}
    error_code(int val, const error_category& cat) noexcept : val_(val), cat_(&cat) {}

    void assign(int val, const error_category& cat) noexcept {
        val_ = val;
        cat_ = &cat;
    }
    void clear() noexcept {
        val_ = 0;
        cat_ = &system_category();
    }

    int value() const noexcept { return val_; }
    const error_category& category() const noexcept { return *cat_; }
    error_condition default_error_condition() const noexcept;
    std::string message() const { return cat_->message(val_); }
    explicit operator bool() const noexcept { return val_ != 0; }

    friend bool operator==(const error_code& a, const error_code& b) noexcept {
        return a.cat_ == b.cat_ && a.val_ == b.val_;
    }
    friend bool operator!=(const error_code& a, const error_code& b) noexcept { return !(a == b); }
    friend bool operator<(const error_code& a, const error_code& b) noexcept {
        return *a.cat_ < *b.cat_ || (a.cat_ == b.cat_ && a.val_ < b.val_);
    }

private:
    int val_;
    const error_category* cat_;
};

// A portable error condition: a value and its category.
class error_condition {
public:
    error_condition() noexcept : val_(0), cat_(&generic_category()) {}
    error_condition(int val, const error_category& cat) noexcept : val_(val), cat_(&cat) {}

    void assign(int val, const error_category& cat) noexcept {
        val_ = val;
        cat_ = &cat;
    }
    void clear() noexcept {
        val_ = 0;
        cat_ = &generic_category();
    }

    int value() const noexcept { return val_; }
    const error_category& category() const noexcept { return *cat_; }
    std::string message() const { return cat_->message(val_); }
    explicit operator bool() const noexcept { return val_ != 0; }

    friend bool operator==(const error_condition& a, const error_condition& b) noexcept {
        return a.cat_ == b.cat_ && a.val_ == b.val_;
    }
    friend bool operator!=(const error_condition& a, const error_condition& b) noexcept {
        return !(a == b);
    }
    friend bool operator<(const error_condition& a, const error_condition& b) noexcept {
        return *a.cat_ < *b.cat_ || (a.cat_ == b.cat_ && a.val_ < b.val_);
    }

private:
    int val_;
    const error_category* cat_;
};

inline error_condition error_category::default_error_condition(int ev) const noexcept {
    return error_condition(ev, *this);
}

inline bool error_category::equivalent(int code, const error_condition& condition) const noexcept {
    const error_condition own = default_error_condition(code);
    return &own.category() == &condition.category() && own.value() == condition.value();
}

inline bool error_category::equivalent(const error_code& code, int condition) const noexcept {
    return &code.category() == this && code.value() == condition;
}

inline error_condition error_code::default_error_condition() const noexcept {
    return cat_->default_error_condition(val_);
}

// A code and a condition compare equal when either category says so.
inline bool operator==(const error_code& code, const error_condition& cond) noexcept {
    return code.category().equivalent(code.value(), cond) ||
           cond.category().equivalent(code, cond.value());
}
inline bool operator==(const error_condition& cond, const error_code& code) noexcept {
    return code == cond;
}
inline bool operator!=(const error_code& code, const error_condition& cond) noexcept {
    return !(code == cond);
}
inline bool operator!=(const error_condition& cond, const error_code& code) noexcept {
    return !(code == cond);
}

// Writes "<category name>:<value>". The stream's operators are looked up
// when this is instantiated, so the caller's <ostream> is all it needs.
template <class CharT, class Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                              const error_code& ec) {
    return os << ec.category().name() << ':' << ec.value();
}

namespace detail {

// The built text of a system_error, published once for all its readers.
//
// Empty (null) until a what() publishes a text; from then on the text never
// changes and lives as long as its owner. Publishing is a compare-and-swap
// from null: of several threads that build the text at the same time, one
// publishes it and the others drop their own and return that one, so every
// reader gets the same, complete text, and reading it once published takes
// one acquire load and nothing else. A copy gets its own copy of the text
// published so far. Copying, assigning and destroying are not safe while
// another thread reads the same object, as for any object.
//
// The compiler's atomic built-ins are used rather than std::atomic so that
// the out-of-line copies of system_error's members, which the thread library
// exports, instantiate no standard template.
class published_text {
public:
    published_text() noexcept : text_(nullptr) {}
    published_text(const published_text& other) : text_(copy_of(other)) {}
    published_text& operator=(const published_text& other) {
        const std::string* const mine = copy_of(other);
        delete __atomic_exchange_n(&text_, mine, __ATOMIC_ACQ_REL);
        return *this;
    }
    ~published_text() { delete text_; }

    // The published text, or null when none has been published yet.
    const std::string* get() const noexcept { return __atomic_load_n(&text_, __ATOMIC_ACQUIRE); }

    // Publishes `built` (a heap string this object then owns) unless a text
    // was published first, in which case `built` is deleted. Returns the
    // text that is published now.
    const std::string* publish(const std::string* built) const noexcept {
        const std::string* expected = nullptr;
        if (__atomic_compare_exchange_n(&text_, &expected, built, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return built;
        }
        delete built;
        return expected;
    }

private:
    static const std::string* copy_of(const published_text& other) {
        const std::string* const text = other.get();
        return text != nullptr ? new std::string(*text) : nullptr;
    }

    mutable const std::string* text_;
};

}  // namespace detail

// The exception that carries an error_code.
//
// Fields, in order: the construction text (held by the runtime_error base),
// `stored_code`, and `what_cache`, which is empty until the first what().
// what() returns the construction text, ": " and the category's message for
// the number; with an empty construction text, the message alone. The first
// call builds the text and publishes it in `what_cache`; later calls return
// it without asking the category again. what() may be called on one object
// from any number of threads at once (the readers of a shared_future, the
// threads that rethrow one exception_ptr): every call returns the whole
// text, and the text stays valid as long as the object. Threads that make
// the first calls at the same moment may each ask the category; one text is
// kept. what() never throws: when building the text fails it returns the
// construction text for that call, and the next call tries again.
class QEN_KELVO_API system_error : public std::runtime_error {
public:
    system_error(error_code ec, const char* what_arg)
        : std::runtime_error(what_arg), stored_code(ec) {}
    system_error(error_code ec, const std::string& what_arg)
        : std::runtime_error(what_arg), stored_code(ec) {}
    system_error(const system_error&) = default;
    system_error& operator=(const system_error&) = default;
    // Defined in the thread library, which therefore holds the one copy of
    // the class's virtual table and type information: a program that only
    // throws or catches these exceptions does not compile them again.
    ~system_error() noexcept override;

    // The error number and its category.
    const error_code& code() const noexcept { return stored_code; }

    const char* what() const noexcept override {
        if (const std::string* const text = what_cache.get()) return text->c_str();
        try {
            std::string built = std::runtime_error::what();
            if (!built.empty()) built += ": ";
            built += stored_code.message();
            // An empty text is not kept: the next call builds it again.
            if (built.empty()) return std::runtime_error::what();
            return what_cache.publish(new std::string(std::move(built)))->c_str();
        } catch (...) {
            return std::runtime_error::what();
        }
    }

private:
    error_code stored_code;
    detail::published_text what_cache;
};

}  // namespace system
}  // namespace qen_kelvo

namespace std {
template <>
struct hash<qen_kelvo::system::error_code> {
    size_t operator()(const qen_kelvo::system::error_code& ec) const noexcept {
        // The hashes of the category's address and of the value, combined.
        return reinterpret_cast<std::size_t>(&ec.category()) ^ static_cast<std::size_t>(ec.value());
    }
};
}  // namespace std

#endif
