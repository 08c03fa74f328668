// The sandbox's own control endpoint (HTTP on loopback), for tests:
//
//   GET  /sandbox/stats           {"<component>": {counters...}, ...}
//   GET  /sandbox/switches        {"<switch>": {"on": bool, "help": text}, ...}
//   POST /sandbox/switches/<name> body {"on": true|false} (or ?on=1 / ?on=0):
//                                 sets the switch, answers {"<name>": state}
//
// Components register their counters and switches at wiring time, so a new
// failure mode is one add_switch call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/http.h"

namespace zv::sandbox {

class Control {
 public:
  using StatsFn = std::function<nlohmann::ordered_json()>;
  struct Switch {
    std::string help;
    std::function<bool()> get;
    std::function<void(bool)> set;
  };

  // Both are called on the control server's thread: they must be safe
  // against the component's own threads.
  void add_stats(std::string name, StatsFn fn);
  void add_switch(std::string name, Switch sw);

  nlohmann::ordered_json stats() const;
  // {"<switch>": state, ...}
  nlohmann::ordered_json switches() const;
  // Sets a switch; false when there is none of that name.
  bool set_switch(const std::string& name, bool on);

  HttpHandler handler();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, StatsFn>> stats_;
  std::map<std::string, Switch> switches_;
};

}  // namespace zv::sandbox
