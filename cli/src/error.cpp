/*
 * Builds the message chain of an error: each context goes in front, so the root message stays
 * last, and the HttpError is shared between copies.
 */
#include "error.hpp"

#include "client_error.hpp"

namespace cli {

CliError::CliError(std::string message) : messages_{std::move(message)} {}

// messages_ is declared before http_ and so initialised first; display() therefore reads `http`
// before it is moved from.
CliError::CliError(client_error::HttpError http)
    : messages_{http.display()}, http_(std::make_shared<const client_error::HttpError>(std::move(http))) {}

CliError CliError::usage(std::string message) {
    CliError error(std::move(message));
    error.usage_ = true;
    return error;
}

CliError CliError::context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    usage_ = false;
    return std::move(*this);
}

CliError CliError::context(std::string message) const& {
    CliError copy = *this;
    return std::move(copy).context(std::move(message));
}

std::string CliError::chain() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (i) out += ": ";
        out += messages_[i];
    }
    return out;
}

}  // namespace cli
