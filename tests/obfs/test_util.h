// Independent sealing and opening for the obfs tests, straight on OpenSSL, so
// the link's own codec is checked against a second implementation.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/obfs/crypto.h"
#include "lib/obfs/frame.h"

namespace zv::obfs::test {

// The nonce is four zero bytes followed by the sequence number in big-endian order. For seq = 258
// the last two bytes are 1 and 2.
inline std::string nonce_bytes(std::uint64_t seq) {
  std::string n(12, '\0');
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<char>(seq >> (56 - 8 * i));
  return n;
}

// Returns the ciphertext, which is as long as the plaintext, followed by the 16-byte tag.
inline std::string seal_block(const Key& key, std::uint64_t seq, const std::string& plain) {
  auto nonce = nonce_bytes(seq);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, o + len, &fin);
  // The tag can be fetched only after the final step, and it goes right behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Returns nothing for a block shorter than a tag, or when key, number or bytes do not match.
inline std::optional<std::string> open_block(const Key& key, std::uint64_t seq, std::string block) {
  if (block.size() < 16) return std::nullopt;
  auto nonce = nonce_bytes(seq);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  std::size_t n = block.size() - 16;
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  // The expected tag has to be set before the final step, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, p + n);
  std::string out(n, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = EVP_DecryptUpdate(c, o, &len, p, static_cast<int>(n)) == 1 && EVP_DecryptFinal_ex(c, o + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  // The update step has already written decrypted bytes to out, so they are dropped when the tag
  // is wrong.
  if (!ok) return std::nullopt;
  return out;
}

// Holds values up to 65535; higher bits are lost.
inline std::string be16(std::size_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// Plaintext of a frame: inner length, type, payload length, payload, extra.
inline std::string plaintext(std::uint8_t type, const std::string& payload, const std::string& extra = "") {
  // The inner length counts the type, the payload length field and the payload, but not extra.
  // "one" as type 0 starts with 00 06 00 00 03.
  return be16(payload.size() + 3) + std::string(1, static_cast<char>(type)) + be16(payload.size()) + payload + extra;
}

// A whole frame on the wire.
inline std::string wire_frame(const Key& key, std::uint64_t seq, const std::string& plain) {
  auto block = seal_block(key, seq, plain);
  // The prefix counts the tag too: "one" makes 8 plaintext bytes, a block of 24 and 26 on the
  // wire.
  return be16(block.size()) + block;
}

inline Key key_of(std::uint8_t first) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Writes the high half of each byte first, so 0x0a becomes "0a".
inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline ConstBytes bytes_of(const std::string& s) { return as_bytes(s); }

}  // namespace zv::obfs::test
