// JSON-RPC client of the relay broker: one POST per call carrying
// {"method", "params", "id"}, answered by {"result", "error", "id"}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "lib/protocol/records.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace zv::jrpc {

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

// Not safe for concurrent calls: callers make a fresh client per call.
class Client {
 public:
  explicit Client(std::string endpoint, Duration timeout = kDefaultTimeout)
      : endpoint_(std::move(endpoint)), timeout_(timeout) {}

  // Calls method with params (std::nullptr_t for none: sent as {}) and
  // decodes "result" into *result when result is not null.
  template <class P = std::nullptr_t, class R = std::nullptr_t>
  Task<Result<void>> CallContext(const Context& ctx, std::string_view method, const P& params = nullptr,
                                 R* result = nullptr) {
    Result<std::string> encoded = encode_params(params);
    ResultDecoder decode;
    if constexpr (!std::is_same_v<R, std::nullptr_t>) {
      if (result) {
        decode = [result](const nlohmann::ordered_json& j) -> Result<void> {
          return protocol::decode_into(j, *result);
        };
      }
    }
    return call(ctx, std::string(method), std::move(encoded), std::move(decode));
  }

  const std::string& endpoint() const { return endpoint_; }
  std::uint64_t last_id() const { return id_; }

  // Decodes the raw "result" member (absent: an "unexpected end of JSON
  // input" error, as decoding empty text gives).
  using ResultDecoder = std::function<Result<void>(const nlohmann::ordered_json&)>;

 private:
  template <class P>
  static Result<std::string> encode_params(const P& params) {
    if constexpr (std::is_same_v<P, std::nullptr_t>) {
      return std::string("{}");
    } else if constexpr (std::is_same_v<P, nlohmann::ordered_json> || std::is_same_v<P, nlohmann::json>) {
      return protocol::encode_json(nlohmann::ordered_json(params));
    } else {
      return protocol::encode(params);
    }
  }

  Task<Result<void>> call(Context ctx, std::string method, Result<std::string> params, ResultDecoder decode);

  std::string endpoint_;
  Duration timeout_;
  std::uint64_t id_ = 0;
};

// The answer to one call from its HTTP status and body: the "error" member
// as the error, else "result" handed to decode. Apart from the call so it
// can be checked without a server.
Result<void> decode_reply(std::string_view method, unsigned status, const std::string& body,
                          const Client::ResultDecoder& decode);

// GET of url (http only); gives the answer's status code. The body is not
// read. The broker's health probe uses it on "<broker>/v1/info".
Task<Result<unsigned>> GetStatus(const Context& ctx, std::string url, Duration timeout);

}  // namespace zv::jrpc
