/*
 * Draws 16 bytes from OpenSSL's generator for each new ID, and throws rather than return a
 * predictable one.
 */
#include "core/account/device.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "runtime/format.h"

namespace zv {

std::string newDeviceID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source unavailable");
  return "zv-" + hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace zv
