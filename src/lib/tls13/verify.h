// The certificate rule of an ordinary TLS client: the server's chain must
// lead to a trusted root and its end-entity certificate must name the host
// (or IP address) dialled. OpenSSL's X509 verification does the work; the
// engine checks the CertificateVerify signature with the same end-entity key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/tls13/client_handshake.h"

struct x509_store_st;

namespace zv::tls13 {

// A set of trust anchors, immutable once loaded and shared by the checks
// made from it.
class TrustStore {
 public:
  // Every certificate of a PEM file.
  static Result<std::shared_ptr<const TrustStore>> from_file(const std::string& path);
  // Every certificate of PEM text.
  static Result<std::shared_ptr<const TrustStore>> from_pem(std::string_view pem);
  // The system's default roots (OpenSSL's default file and folder).
  static Result<std::shared_ptr<const TrustStore>> system();

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Verifies the chain of a Certificate message (end-entity first, the rest
  // as untrusted intermediates) for a server name or IP literal at the
  // current time.
  Result<void> verify(const Certificate& chain, std::string_view host) const;

 private:
  explicit TrustStore(x509_store_st* s) : store_(s) {}
  x509_store_st* store_;
};

// The CertificateCheck of a plain TLS client for host.
ClientHandshake::CertificateCheck chain_check(std::shared_ptr<const TrustStore> roots, std::string host);

}  // namespace zv::tls13
