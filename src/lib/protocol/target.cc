/*
 * Converts an ExitRoute to a text target and back. The route is encoded as JSON, then as unpadded
 * URL-safe base64 behind kTargetPrefix; parsing undoes these steps in reverse and stops at the
 * first one that fails. The decoder re-encodes its result, so one byte string has one accepted
 * spelling.
 */
#include <openssl/evp.h>

#include "lib/protocol/records.h"

namespace zv::protocol {

namespace {

std::string base64url_encode(std::string_view in) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
  // the extra byte: 4 input bytes need 8 characters plus 1. The resize to n drops the NUL again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Strict unpadded URL-safe base64: other alphabets, padding, whitespace and
// non-zero trailing bits are rejected.
std::optional<std::string> base64url_decode(std::string_view in) {
  // A remainder of 1 would leave a lone digit of 6 bits, too few for a byte. With it gone, pad
  // below is 0, 1 or 2.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string std_form(in);
  for (auto& c : std_form) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=' ||
             !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return std::nullopt;
  }
  std::size_t pad = (4 - std_form.size() % 4) % 4;
  std_form.append(pad, '=');
  std::string out(std_form.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_form.data()),
                          static_cast<int>(std_form.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. Two digits get pad 2 and n 3, so one
  // real byte remains.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Canonical form only: re-encoding must give the input back.
  if (base64url_encode(out) != in) return std::nullopt;
  return out;
}

}  // namespace

std::string ExitRoute::EncodeTarget() const {
  auto json = encode(*this);
  // ParseTarget refuses this text: its 14 digits leave 4 spare bits, and the last digit, r, is 43,
  // whose low 4 bits are not zero.
  if (!json) return std::string(kTargetPrefix) + "encoding-error";
  return std::string(kTargetPrefix) + base64url_encode(*json);
}

bool ExitRoute::ParseTarget(std::string_view target) {
  if (!target.starts_with(kTargetPrefix)) return false;
  auto json = base64url_decode(target.substr(kTargetPrefix.size()));
  if (!json) return false;
  auto parsed = parse_json(*json);
  if (!parsed || !parsed->is_object()) return false;
  // Decoding into a temporary keeps the current route unchanged when a field fails to decode.
  ExitRoute r;
  if (!decode_into(*parsed, r)) return false;
  *this = std::move(r);
  return true;
}

}  // namespace zv::protocol
