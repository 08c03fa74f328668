// The relay's checks on a ClientHello before it answers as a REALITY
// relay: the server name and short id it serves, the client's version and
// clock, and a key share its TLS can answer. Pure: the relay hands over the
// hello and the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/reality/relay.h"

namespace zv::reality {

struct RelayPolicy {
  std::vector<std::string> server_names;
  std::vector<ShortId> short_ids;
  Version min_version = {0, 0, 0};  // inclusive
  Version max_version = {255, 255, 255};
  std::chrono::seconds max_time_skew{120};
};

struct AcceptedHello {
  AuthKey auth_key{};
  std::string server_name;
};

// hello: the ClientHello message, handshake header included; now: Unix time
// in seconds. The reason of a refusal is for the relay's log.
Result<AcceptedHello> check_client_hello(ByteView hello, ByteView relay_private, const RelayPolicy& policy,
                                         std::int64_t now);

}  // namespace zv::reality
