// A TLS client over any Conn (TCP, a REALITY tunnel, a test pipe), driven
// through memory BIOs so the carrier stays an ordinary Conn. Certificates are
// always verified: against the given roots, else the PEM file named by
// SSL_CERT_FILE when set, else the system's default trust store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/tls13/verify.h"
#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::vmess {

struct TlsConfig {
  enum class Version { tls12, tls13 };
  std::string server_name;  // empty: the caller fills in the server's host
  Version min_version = Version::tls12;
  std::string root_pem;  // extra trust anchors replacing the default store
  // Refused by every dial: verification cannot be switched off here.
  bool insecure_skip_verify = false;
  // Protocols offered by ALPN, in order of preference; empty: no ALPN.
  std::vector<std::string> alpn;
  // An ECHConfigList: the handshake then runs on our own TLS 1.3 engine,
  // offering Encrypted Client Hello (TLS 1.3 only), with the same trust
  // anchors.
  std::vector<std::uint8_t> ech_config_list;
};

class TlsConn;

// The trust anchors of cfg for our own TLS engine, chosen as for OpenSSL's:
// the given roots, else SSL_CERT_FILE, else the system's.
Result<std::shared_ptr<const tls13::TrustStore>> trust_store_for(const TlsConfig& cfg);

// Runs the client handshake over carrier under ctx (cancelling ctx closes the
// carrier). On failure the carrier is closed.
Task<Result<std::unique_ptr<TlsConn>>> ClientHandshake(const Context& ctx, std::shared_ptr<Conn> carrier,
                                                       const TlsConfig& config);

class TlsConn final : public Conn {
 public:
  ~TlsConn() override;

  Executor get_executor() override;
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  using Conn::write;
  // Small pieces are coalesced so a gather list does not become one record
  // per piece.
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Sends close_notify and ends the carrier's sending side.
  Task<Result<void>> close_write() override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  // The negotiated protocol version ("TLSv1.3").
  std::string version() const;
  // The protocol the server chose by ALPN; empty when none.
  std::string alpn() const;

  struct Impl;

 private:
  friend Task<Result<std::unique_ptr<TlsConn>>> ClientHandshake(const Context&, std::shared_ptr<Conn>,
                                                                const TlsConfig&);
  explicit TlsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::vmess
