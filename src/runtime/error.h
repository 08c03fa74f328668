// Errors as values: a message with an optional cause, in the style of
// wrapped errors ("dial bridge: jrpc: connection refused"). The full text is
// built once when an error is wrapped; the cause chain stays reachable for the
// predicates below.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

// Well-known error kinds the callers test for instead of matching text.
enum class ErrKind {
  other,
  eof,        // the peer ended the stream
  timeout,    // an I/O deadline passed
  deadline,   // a context's deadline passed
  cancelled,  // a context or operation was cancelled
  closed,     // the local side closed the connection or object
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text, ErrKind kind = ErrKind::other);
  // An error from a system or library error code; its kind is derived.
  static Error from(std::error_code ec);
  static Error of(ErrKind kind);  // the standard error of a kind
  // "prefix: cause"
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with its own full text whose cause stays reachable.
  static Error with_cause(std::string text, const Error& cause);

  const std::string& message() const;
  const char* what() const;
  ErrKind kind() const;
  std::error_code code() const;
  // The wrapped error, or null for the innermost one.
  const Error* cause() const;
  // True when this error or any error it wraps has the kind.
  bool is(ErrKind kind) const;
  // True when this error or any error it wraps has exactly the text.
  bool has_message(std::string_view text) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  ErrKind kind = ErrKind::other;
  std::error_code code;
  std::shared_ptr<const Error> cause;
};

inline const std::string& Error::message() const { return node_->text; }
inline const char* Error::what() const { return node_->text.c_str(); }
inline ErrKind Error::kind() const { return node_->kind; }
inline std::error_code Error::code() const { return node_->code; }
inline const Error* Error::cause() const { return node_->cause.get(); }

inline bool is_eof(const Error& e) { return e.is(ErrKind::eof); }
inline bool is_timeout(const Error& e) {
  return e.is(ErrKind::timeout) || e.is(ErrKind::deadline);
}
inline bool is_cancelled(const Error& e) { return e.is(ErrKind::cancelled); }
inline bool is_closed(const Error& e) { return e.is(ErrKind::closed); }

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(std::error_code ec) {
  return std::unexpected<Error>(Error::from(ec));
}
inline std::unexpected<Error> fail_wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}

}  // namespace zv
