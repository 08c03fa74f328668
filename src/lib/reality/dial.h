// A connection to a target through a REALITY relay: a browser-shaped TLS
// 1.3 hello with the sealed session id over a carrier already connected to
// the relay, the relay's proof checked in place of a certificate chain,
// then VLESS with the vision flow to the target.
#pragma once

#include <memory>
#include <string_view>

#include "lib/reality/config.h"
#include "lib/reality/seal.h"
#include "lib/vless/conn.h"
#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::reality {

struct DialOptions {
  Version version = kDefaultVersion;  // shown to the relay in the session id
  vless::VisionPadder::Random random;  // padding lengths; the secure source when empty
};

// carrier: connected to the relay (config.address and port are not dialed
// here); target: host:port the relay connects to. A relay without the
// proof fails with "reality: server is not a REALITY server for this key";
// a HelloRetryRequest is refused. On failure the carrier is closed.
Task<Result<std::unique_ptr<vless::VisionConn>>> dial(const Context& ctx, ConnPtr carrier, const ClientConfig& config,
                                                      std::string_view target, DialOptions options = {});

}  // namespace zv::reality
