/*
 * Answers the sandbox's HTTP control requests from two registries of callbacks, one for counters
 * and one for named switches. The handler tries its routes in turn and builds the answers by
 * calling the registered functions at that moment, so no value is cached here. One mutex guards
 * both registries and stays held while callbacks run, so a callback must not call back into this
 * object: the mutex is not recursive.
 */
#include "sandbox/control.h"

#include "core/control/envelope.h"

namespace zv::sandbox {

namespace {
constexpr std::string_view kSwitchPrefix = "/sandbox/switches/";
}

void Control::add_stats(std::string name, StatsFn fn) {
  std::lock_guard lock(mu_);
  // Duplicate names are not rejected: both functions run, and the later result replaces the
  // earlier one in the answer.
  stats_.emplace_back(std::move(name), std::move(fn));
}

void Control::add_switch(std::string name, Switch sw) {
  std::lock_guard lock(mu_);
  // Registering a name again replaces the earlier switch.
  switches_[std::move(name)] = std::move(sw);
}

ojson Control::stats() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::object();
  for (const auto& [name, fn] : stats_) out[name] = fn();
  return out;
}

ojson Control::switches() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::object();
  for (const auto& [name, sw] : switches_) out[name] = sw.get();
  return out;
}

bool Control::set_switch(const std::string& name, bool on) {
  std::lock_guard lock(mu_);
  auto it = switches_.find(name);
  if (it == switches_.end()) return false;
  it->second.set(on);
  return true;
}

HttpHandler Control::handler() {
  // The handler keeps a bare this, so the Control must outlive it.
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (req.path == "/sandbox/stats" && req.method == "GET") {
      writeJSON(w, stats());
      co_return;
    }
    if (req.path == "/sandbox/switches" && req.method == "GET") {
      ojson out = ojson::object();
      {
        std::lock_guard lock(mu_);
        for (const auto& [name, sw] : switches_) out[name] = {{"on", sw.get()}, {"help", sw.help}};
      }
      writeJSON(w, out);
      co_return;
    }
    if (req.path.starts_with(kSwitchPrefix) && req.method == "POST") {
      const std::string name = req.path.substr(kSwitchPrefix.size());
      std::optional<bool> on;
      // A non-empty query value decides alone: ?on=maybe leaves the optional empty and gives 400
      // even if the body is valid.
      if (auto q = req.query_param("on"); !q.empty()) {
        if (q == "1" || q == "true") on = true;
        else if (q == "0" || q == "false") on = false;
      } else {
        // With exceptions off, malformed JSON gives a discarded value, which is no object and so
        // also ends in the 400 answer.
        json body = json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("on") && body["on"].is_boolean()) on = body["on"].get<bool>();
      }
      if (!on) {
        writeJSON(w, ojson{{"error", "want {\"on\": true|false} or ?on=1|0"}});
        w.status = 400;
        co_return;
      }
      if (!set_switch(name, *on)) {
        writeJSON(w, ojson{{"error", "unknown switch " + name}});
        w.status = 404;
        co_return;
      }
      writeJSON(w, ojson{{name, *on}});
      co_return;
    }
    w.text(404, "not found");
  };
}

}  // namespace zv::sandbox
