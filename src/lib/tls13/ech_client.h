// A TLS 1.3 client connection that offers Encrypted Client Hello: the outer
// hello is Chrome's shape for the configuration's public name, the inner one
// names the real server. The server's certificate is checked against the
// trust anchors for the real name when the server accepts, and for the
// public name when it refuses, after which the connection fails with an
// error naming both (the real name is never sent in clear instead).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls13/conn.h"
#include "lib/tls13/verify.h"

namespace zv::tls13 {

struct EchDialOptions {
  std::string server_name;  // the real name
  Bytes config_list;        // ECHConfigList as the service hands it out
  // Replaces the browser's own ALPN list when set; an empty list sends none.
  std::optional<std::vector<std::string>> alpn;
  std::shared_ptr<const TrustStore> roots;
};

Task<Result<std::unique_ptr<TlsClientConn>>> ech_handshake(const Context& ctx, ConnPtr carrier,
                                                           const EchDialOptions& options);

}  // namespace zv::tls13
