// Records exchanged with the relay broker, its bridges and exits, and the
// description of a node with its native routes. Signatures are carried
// unchanged: the client never computes or checks them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zv::protocol {

// 64 raw bytes, written as a JSON array of 64 integers.
using Signature = std::array<std::uint8_t, 64>;

struct Token {
  std::uint64_t UID = 0;
  std::int64_t Exp = 0;
  std::string Comment;  // omitted when empty
  Signature Sig{};

  // Bytes covered by Sig: the record's JSON without "sig".
  std::string body() const;
  bool operator==(const Token&) const = default;
};

struct ExitDescriptor {
  std::string Hostname;
  std::vector<std::string> Addrs;
  double CostPerGB = 0;
  Signature Sig{};

  std::string body() const;
  bool operator==(const ExitDescriptor&) const = default;
};

struct BridgeDescriptor {
  std::string Name;
  std::string Addr;
  std::string Notes;  // omitted when empty
  bool operator==(const BridgeDescriptor&) const = default;
};

struct RouteResponse {
  ExitDescriptor Exit;
  std::vector<BridgeDescriptor> Bridges;  // broker's order of preference
  bool operator==(const RouteResponse&) const = default;
};

// What a multiplexed stream asks the bridge for.
struct ExitRoute {
  std::string Host;
  protocol::Token Token;

  // "ondrel-exit:" + unpadded URL-safe base64 of the record's JSON.
  std::string EncodeTarget() const;
  // Inverse of EncodeTarget for the receiving peers; false leaves the record
  // unchanged.
  bool ParseTarget(std::string_view target);
  bool operator==(const ExitRoute&) const = default;
};

inline constexpr std::string_view kTargetPrefix = "ondrel-exit:";

struct AuthRequest {
  std::uint64_t UID = 0;
  std::string Secret;
  bool operator==(const AuthRequest&) const = default;
};
struct AuthResponse {
  protocol::Token Token;
  bool operator==(const AuthResponse&) const = default;
};
struct GetRoutesRequest {
  protocol::Token Token;
  bool operator==(const GetRoutesRequest&) const = default;
};
struct GetNodesRequest {
  protocol::Token Token;
  bool operator==(const GetNodesRequest&) const = default;
};
// Result of "v1.register_user".
struct RegisterResponse {
  std::uint64_t UID = 0;
  std::string Secret;
  bool operator==(const RegisterResponse&) const = default;
};

struct NativeRoutes;

// Per-node attributes. JSON numbers are held as doubles; keys are written in
// sorted order.
using ExtraMap = std::map<std::string, nlohmann::json>;

struct NodeDescriptor {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Address;  // an IPv6 literal is held without brackets
  std::int64_t Port = 0;
  std::string Country;
  std::string City;  // omitted when empty
  std::string UUID;  // omitted when empty
  std::string Network;
  std::string Type;
  bool TLS = false;
  std::string SNI;   // omitted when empty
  std::string Host;  // omitted when empty
  std::string Path;  // omitted when empty
  ExtraMap Extra;    // omitted when empty
  Signature Sig{};
  // Attached in memory by the account side; never encoded.
  std::shared_ptr<NativeRoutes> Native;

  std::string body() const;

  // Typed views of Extra: nullopt when the key is missing or has another type.
  std::optional<bool> extra_bool(const std::string& key) const;
  std::optional<std::string> extra_string(const std::string& key) const;
  std::optional<double> extra_number(const std::string& key) const;
};

struct GetNodesResponse {
  std::vector<NodeDescriptor> Nodes;
};

struct RealityRelay {
  std::string Address;
  std::uint16_t Port = 0;
  std::string ServerName;
  std::string UUID;
  std::string PublicKey;  // unpadded URL-safe base64 of 32 bytes
  std::string ShortID;    // hex, at most 16 digits, may be empty
  bool operator==(const RealityRelay&) const = default;
};

struct MCPRoute {
  std::string Endpoint;
  std::string Grant;
  std::int64_t Expires = 0;
  std::string TestNode;       // omitted when empty
  std::string CAPEM;          // omitted when empty
  std::string ECHConfigList;  // omitted when empty
  bool FallbackAvailable = false;  // omitted when false
  // Attached by the account side; never encoded.
  std::function<Task<Result<MCPRoute>>(const Context&)> Renew;
  std::function<Task<Result<NodeDescriptor>>(const Context&)> Fallback;
};

struct NativeRoutes {
  std::optional<RealityRelay> Reality;  // omitted when none
  std::optional<MCPRoute> MCP;          // omitted when none
};

// JSON hooks (found by nlohmann through argument-dependent lookup). Encoding
// writes keys in the record's order; decoding ignores unknown keys, leaves
// missing or null keys at their zero value and throws nlohmann's type_error or
// out_of_range on a value of the wrong type or range.
#define ZV_PROTOCOL_JSON(T)                                   \
  void to_json(nlohmann::ordered_json& j, const T& v);        \
  void to_json(nlohmann::json& j, const T& v);                \
  void from_json(const nlohmann::ordered_json& j, T& v);      \
  void from_json(const nlohmann::json& j, T& v);
ZV_PROTOCOL_JSON(Token)
ZV_PROTOCOL_JSON(ExitDescriptor)
ZV_PROTOCOL_JSON(BridgeDescriptor)
ZV_PROTOCOL_JSON(RouteResponse)
ZV_PROTOCOL_JSON(ExitRoute)
ZV_PROTOCOL_JSON(AuthRequest)
ZV_PROTOCOL_JSON(AuthResponse)
ZV_PROTOCOL_JSON(GetRoutesRequest)
ZV_PROTOCOL_JSON(GetNodesRequest)
ZV_PROTOCOL_JSON(RegisterResponse)
ZV_PROTOCOL_JSON(NodeDescriptor)
ZV_PROTOCOL_JSON(GetNodesResponse)
ZV_PROTOCOL_JSON(RealityRelay)
ZV_PROTOCOL_JSON(MCPRoute)
ZV_PROTOCOL_JSON(NativeRoutes)
#undef ZV_PROTOCOL_JSON

// Compact JSON text of a value. Invalid UTF-8 in strings is replaced by
// U+FFFD; a NaN or infinite number is an error.
Result<std::string> encode_json(const nlohmann::ordered_json& j);

// Encodes a record as compact JSON in its key order.
template <class T>
Result<std::string> encode(const T& v) {
  nlohmann::ordered_json j;
  try {
    to_json(j, v);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return encode_json(j);
}

// Parses one JSON value from text (trailing text after it is an error).
Result<nlohmann::ordered_json> parse_json(std::string_view text);

// Decodes a record (or any type nlohmann can convert to) from a parsed value.
template <class T, class J>
Result<void> decode_into(const J& j, T& out) {
  try {
    j.get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return {};
}

// Decodes a record from JSON text.
template <class T>
Result<T> decode(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return fail(j.error());
  T out{};
  if (auto r = decode_into(*j, out); !r) return fail(r.error());
  return out;
}

// Splits "host:port" at the last colon. Fails (two empty strings, false)
// without a colon or when the colon is the first or last character. Brackets
// of IPv6 literals are kept: "[::1]:80" gives "[::1]" and "80".
struct HostPortSplit {
  std::string host;
  std::string port;
  bool ok = false;
};
HostPortSplit SplitHostPort(std::string_view hostport);

}  // namespace zv::protocol
