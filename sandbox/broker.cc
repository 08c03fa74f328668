#include "sandbox/broker.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/control/envelope.h"
#include "runtime/format.h"

namespace zv::sandbox {

Broker::Broker() = default;

HttpHandler Broker::handler() {
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (req.method == "GET" && req.path == "/v1/info") {
      writeJSON(w, ojson{{"name", "zv-sandbox broker"}, {"ok", true}});
      co_return;
    }
    if (req.method != "POST") {
      w.text(405, "method not allowed");
      co_return;
    }
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("method")) {
      w.text(400, "bad request");
      co_return;
    }
    ojson out = ojson::object();
    std::string method = in.value("method", "");
    if (method == "v1.register_user") {
      unsigned char b[16];
      RAND_bytes(b, sizeof b);
      out["result"] = ojson{{"uid", next_uid_++},
                            {"secret", hex_encode(std::string_view(reinterpret_cast<char*>(b), sizeof b))}};
    } else {
      out["error"] = "unknown method " + method;
    }
    out["id"] = in.contains("id") ? in["id"] : json(0);
    writeJSON(w, out);
  };
}

}  // namespace zv::sandbox
