// The sandbox's own certificate authority, made fresh at every start, and a
// server certificate it signs for the loopback names the sandbox serves.
#pragma once

#include <string>

namespace zv::sandbox {

struct Pki {
  std::string ca_pem, cert_pem, key_pem;

  // A P-256 CA named ca_name and a server certificate (valid for a week) for
  // localhost, *.localhost, *.sandbox.localhost, *.sandbox.test, 127.0.0.1 and ::1. Throws
  // std::runtime_error only when OpenSSL itself fails (out of memory).
  static Pki make(const std::string& ca_name = "zv sandbox CA");
};

}  // namespace zv::sandbox
