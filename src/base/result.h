#pragma once

// Errors are values: a fallible function answers its result or one sentence for the person.
// Where a caller must tell failures apart, the error carries a kind besides its sentence, so
// that no caller branches on the words; what a page is answered stays the sentence alone.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

// The failures some caller branches on; every other error is `Other`.
enum class ErrorKind {
    Other,
    FolderGone,      // the folder to work in is missing or no folder (git's runners)
    InputFull,       // a console's input queue holds too much already (session_input)
    SealedElsewhere, // a secret sealed with another key, or changed (the jobs' secrets)
    NotLookedFor,    // the sealing key was only to be looked for, and a new one would be needed
    DiskFull,        // the file system has no room or the quota is used up (ENOSPC, EDQUOT)
    ReadOnly,        // the file system is mounted read-only (EROFS)
};

class Error {
public:
    explicit Error(std::string sentence, ErrorKind kind = ErrorKind::Other)
        : m_sentence(std::move(sentence))
        , m_kind(kind)
    {
    }
    std::string const& sentence() const { return m_sentence; }
    ErrorKind kind() const { return m_kind; }

private:
    std::string m_sentence;
    ErrorKind m_kind { ErrorKind::Other };
};

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_value(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : m_value(std::in_place_index<1>, std::move(error))
    {
    }
    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value)
        : m_value(std::in_place_index<0>, T(std::forward<U>(value)))
    {
    }

    bool is_error() const { return m_value.index() == 1; }
    explicit operator bool() const { return !is_error(); }

    T& value()
    {
        assert(!is_error() && "value() on an error result");
        return std::get<0>(m_value);
    }
    T const& value() const
    {
        assert(!is_error() && "value() on an error result");
        return std::get<0>(m_value);
    }
    T release_value() { return std::move(value()); }
    Error const& error() const
    {
        assert(is_error() && "error() on a value result");
        return std::get<1>(m_value);
    }
    Error release_error() { return std::move(std::get<1>(m_value)); }

private:
    std::variant<T, Error> m_value;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
        , m_is_error(true)
    {
    }
    bool is_error() const { return m_is_error; }
    explicit operator bool() const { return !m_is_error; }
    void value() const { }
    void release_value() { }
    Error const& error() const
    {
        assert(m_is_error && "error() on a value result");
        return m_error;
    }
    Error release_error() { return std::move(m_error); }

private:
    Error m_error { {} };
    bool m_is_error { false };
};

// Propagates an error to the caller, else yields the value (GNU statement expression).
#define TRY(expr)                                   \
    ({                                              \
        auto _try_result = (expr);                  \
        if (_try_result.is_error())                 \
            return _try_result.release_error();     \
        _try_result.release_value();                \
    })
