#pragma once
// The general error of the program: a message and an optional cause below it.
// Each layer that adds context wraps the error it got, so the outermost
// message names the step that failed and the causes say why.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vorn {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message alone: what logs and user-facing texts show.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // This error as the cause of a new outer message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // Every message from the outermost down, joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
      out += ": ";
      out += e->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace vorn
