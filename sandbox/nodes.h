// Direct VMess nodes for the client's direct mode: real v2ray server
// processes, one per body security (aes-128-gcm, chacha20-poly1305, none),
// each with a plain TCP and a TLS inbound (the sandbox's certificate).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/protocol/records.h"
#include "runtime/log.h"

namespace zv::sandbox {

struct VMessServerNode {
  std::string id;
  std::string address = "127.0.0.1";
  int port = 0;
  std::string uuid;
  std::string security;
  bool tls = false;
  std::string server_name;  // TLS only

  protocol::NodeDescriptor descriptor() const;
  nlohmann::ordered_json json() const;
};

// The v2ray binary: $ZV_V2RAY, else /usr/bin/v2ray or /usr/local/bin/v2ray;
// empty when none is installed.
std::string findV2ray();

class VMessNodes {
 public:
  struct Options {
    std::string v2ray;      // the binary; empty: none (no nodes)
    std::string dir;        // configurations and logs; holds cert.pem and key.pem
    int base_port = 0;      // 0: free ports the system names
    // Names the servers resolve to 127.0.0.1 (the download target's).
    std::vector<std::string> hosts;
    LogFn log;
  };
  // Starts the servers and waits until they listen. With no binary, starts
  // nothing and logs why.
  static Result<std::unique_ptr<VMessNodes>> start(Options opts);
  ~VMessNodes();

  // Ends the servers (SIGTERM, then waits). Idempotent.
  void close();

  const std::vector<VMessServerNode>& nodes() const { return nodes_; }
  std::vector<protocol::NodeDescriptor> descriptors() const;
  nlohmann::ordered_json json() const;
  std::vector<pid_t> pids() const { return pids_; }

 private:
  VMessNodes() = default;
  std::vector<VMessServerNode> nodes_;
  std::vector<pid_t> pids_;
};

}  // namespace zv::sandbox
