// Byte 0 picks the record the "result" is decoded into (or none), byte 1 the
// HTTP status; the rest is the reply body. Besides crashes, checks that
//  - only a 200 reply can succeed, and a refused status says so;
//  - an "error" string comes back as the error, word for word;
//  - a decoded record, encoded and decoded again, encodes the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/jrpc/client.h"
#include "lib/protocol/records.h"

namespace {

using namespace zv;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The body's first JSON value when it is an object with a string "error".
std::optional<std::string> error_text(const std::string& body) {
  nlohmann::ordered_json j;
  try {
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  if (auto id = j.find("id"); id != j.end() && !id->is_null() && !id->is_number_unsigned()) return std::nullopt;
  return it->get<std::string>();
}

template <class R>
void check(unsigned status, const std::string& body) {
  R rec{};
  jrpc::Client::ResultDecoder decode = [&rec](const nlohmann::ordered_json& j) {
    return protocol::decode_into(j, rec);
  };
  auto r = jrpc::decode_reply("v1.fuzz", status, body, decode);
  if (status != 200) {
    if (r) broken("a refused status succeeded");
    if (!r.error().message().starts_with("jrpc: v1.fuzz: http " + std::to_string(status) + ": "))
      broken("refused status not named", r.error().message());
    return;
  }
  if (auto e = error_text(body)) {
    if (r || r.error().message() != *e) broken("error member not passed on", *e);
    return;
  }
  if (!r) return;
  auto enc = protocol::encode(rec);
  if (!enc) return;  // an infinite number parses but cannot be written
  R again{};
  jrpc::Client::ResultDecoder decode2 = [&again](const nlohmann::ordered_json& j) {
    return protocol::decode_into(j, again);
  };
  auto r2 = jrpc::decode_reply("v1.fuzz", 200, "{\"result\":" + *enc + ",\"id\":1}", decode2);
  if (!r2) broken("re-encoded record refused", r2.error().message());
  auto enc2 = protocol::encode(again);
  if (!enc2 || *enc2 != *enc) broken("record changed on a round trip", *enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  unsigned status = (data[1] & 7) == 0 ? 500 + data[1] / 8 : 200;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 5) {
    case 0: {
      auto r = jrpc::decode_reply("v1.fuzz", status, body, nullptr);
      if (r && status != 200) broken("a refused status succeeded");
      break;
    }
    case 1: check<protocol::AuthResponse>(status, body); break;
    case 2: check<protocol::RouteResponse>(status, body); break;
    case 3: check<protocol::RegisterResponse>(status, body); break;
    case 4: check<protocol::GetNodesResponse>(status, body); break;
  }
  return 0;
}
