// The one error type of all command code, and the result type that carries it.
//
// A CliError is a chain of messages, outermost first, over a root that may be
// an HttpError. Code returns errors as values (CliResult); an exception that
// escapes is an unexpected internal failure, reported by the entry point.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cli::client_error {
struct HttpError;
}

namespace cli {

class CliError {
public:
    explicit CliError(std::string message);
    // An error whose root cause is a failed API response.
    explicit CliError(client_error::HttpError http);
    // A usage error in the run's own words (a value left out, a confirmation
    // refused): the only kind whose text may end the run as a usage error.
    // Text that came from the platform never does, whatever it says.
    static CliError usage(std::string message);

    // Wraps this error under a new outermost message.
    CliError context(std::string message) &&;
    CliError context(std::string message) const&;

    // The outermost message alone.
    const std::string& message() const { return messages_.front(); }
    // Every message, outermost first, joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return messages_; }
    // The HttpError at the root, if any (context layers never hide it).
    const client_error::HttpError* http_error() const { return http_.get(); }
    // Whether the outermost message is a usage error made by CliError::usage;
    // a context layer over it is not.
    bool is_usage() const { return usage_; }

private:
    std::vector<std::string> messages_;
    std::shared_ptr<const client_error::HttpError> http_;
    bool usage_ = false;
};

template <class T>
class [[nodiscard]] CliResult {
public:
    CliResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    CliResult(CliError error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, CliError> &&
                                                !std::is_same_v<std::decay_t<U>, CliResult>>>
    CliResult(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const CliError& error() const& { return std::get<1>(v_); }
    CliError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CliError> v_;
};

template <>
class [[nodiscard]] CliResult<void> {
public:
    CliResult() = default;
    CliResult(CliError error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const CliError& error() const& { return *err_; }
    CliError&& error() && { return std::move(*err_); }

private:
    std::optional<CliError> err_;
};

using Status = CliResult<void>;

inline Status ok() { return {}; }

// Adds a context message to the error of a result, passing success through.
template <class T>
CliResult<T> with_context(CliResult<T> result, std::string message) {
    if (result) return result;
    return std::move(result).error().context(std::move(message));
}

}  // namespace cli

#define OLVY_CONCAT_INNER(a, b) a##b
#define OLVY_CONCAT(a, b) OLVY_CONCAT_INNER(a, b)

// Returns the error of a CliResult-valued expression from the enclosing function.
#define OLVY_TRY(expr)                                                   \
    do {                                                                 \
        auto&& olvy_try_result_ = (expr);                                \
        if (!olvy_try_result_) return std::move(olvy_try_result_).error(); \
    } while (0)

// Declares `decl` from the value of a CliResult, or returns its error.
#define OLVY_TRY_ASSIGN(decl, expr)                                                  \
    auto OLVY_CONCAT(olvy_try_, __LINE__) = (expr);                                  \
    if (!OLVY_CONCAT(olvy_try_, __LINE__)) return std::move(OLVY_CONCAT(olvy_try_, __LINE__)).error(); \
    decl = std::move(OLVY_CONCAT(olvy_try_, __LINE__)).value()
