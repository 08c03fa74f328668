/*
 * Builds error values that carry a text, a kind and an optional cause. System error codes are
 * sorted into kinds, and wrapping adds a new outer error whose cause is the old one. Queries walk
 * that chain from the outside in, so wrapping hides neither kind nor text.
 */
#include "runtime/error.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace zv {

namespace {

std::string kind_text(ErrKind kind) {
  switch (kind) {
    case ErrKind::eof: return "EOF";
    case ErrKind::timeout: return "i/o timeout";
    case ErrKind::deadline: return "context deadline exceeded";
    case ErrKind::cancelled: return "context canceled";
    case ErrKind::closed: return "use of closed network connection";
    case ErrKind::other: break;
  }
  return "error";
}

ErrKind kind_of(std::error_code ec) {
  namespace ae = boost::asio::error;
  // Checked against Asio's codes first, then the portable std::errc conditions, which also match
  // equivalent codes of other categories.
  boost::system::error_code bec(ec);
  if (bec == ae::eof) return ErrKind::eof;
  if (bec == ae::operation_aborted) return ErrKind::cancelled;
  if (bec == ae::timed_out) return ErrKind::timeout;
  if (ec == std::errc::timed_out) return ErrKind::timeout;
  if (ec == std::errc::operation_canceled) return ErrKind::cancelled;
  return ErrKind::other;
}

}  // namespace

Error::Error(std::string text, ErrKind kind)
    : node_(std::make_shared<Node>(Node{std::move(text), kind, {}, nullptr})) {}

Error Error::from(std::error_code ec) {
  ErrKind kind = kind_of(ec);
  // Recognised kinds get their fixed text, so it does not vary with the system's wording.
  std::string text = kind == ErrKind::other ? ec.message() : kind_text(kind);
  return Error(std::make_shared<Node>(Node{std::move(text), kind, ec, nullptr}));
}

Error Error::of(ErrKind kind) { return Error(kind_text(kind), kind); }

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return with_cause(std::move(text), cause);
}

// The new error's own kind is other: a wrapped timeout is found by is(), not by kind(). For the
// same reason is(ErrKind::other) holds for every wrapped error.
Error Error::with_cause(std::string text, const Error& cause) {
  return Error(std::make_shared<Node>(
      Node{std::move(text), ErrKind::other, {}, std::make_shared<const Error>(cause)}));
}

bool Error::is(ErrKind kind) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->kind() == kind) return true;
  return false;
}

// Compares whole texts: "EOF" wrapped as "read: EOF" matches either of those, but not "read".
bool Error::has_message(std::string_view text) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->message() == text) return true;
  return false;
}

}  // namespace zv
