// Errors as values. An Error carries its message and, when it wraps another
// error, that cause, so a caller can test for a kind anywhere in the chain
// (the way Go's %w and errors.Is work):
//
//   inline const ErrorKind kAlreadyRunning{"another agent is already running"};
//   Error e = Wrap("start", Error(kAlreadyRunning));  // "start: another agent …"
//   e.Is(kAlreadyRunning);                             // true
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vonra {

// A sentinel kind of error. Compare by identity: define each kind once, as an
// inline constant in the header of the component that returns it.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // A plain error with its message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a sentinel kind, with the kind's text as its message.
  Error(const ErrorKind& kind)
      : message_(kind.Text()), kind_(&kind) {}  // NOLINT: implicit on purpose
  // An error of a sentinel kind with a message of its own.
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // An error whose whole message is given and which keeps `cause` reachable
  // for Is(); for texts where the cause stands inside the message:
  // Error::Wrapping(fmt::format("load cert ({}) — run: …", e.Message()), e).
  static Error Wrapping(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause>", keeping the cause reachable.
inline Error Wrap(std::string_view context, Error cause) {
  std::string message = fmt::format("{}: {}", context, cause.Message());
  return Error::Wrapping(std::move(message), std::move(cause));
}

// A plain error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// End of stream: the peer ended its sending direction cleanly.
inline const ErrorKind kEOF{"EOF"};
// A stream or file ended inside a record that had begun.
inline const ErrorKind kUnexpectedEOF{"unexpected EOF"};

}  // namespace vonra

template <>
struct fmt::formatter<vonra::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vonra::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
