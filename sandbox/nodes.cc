/*
 * Starts one v2ray process for each entry of kSecurities, each with a plain and a TLS port on
 * loopback, and describes the ports as nodes a client can use. For each process, start picks the
 * ports, writes a JSON configuration, spawns v2ray and waits for both ports before it goes on. The
 * process ids belong to the VMessNodes object, whose destructor ends them, so a start that fails
 * halfway also ends the servers it had begun.
 */
#include "sandbox/nodes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/rand.h>

#include "runtime/format.h"
#include "runtime/tcp.h"

extern char** environ;

namespace zv::sandbox {

namespace fs = std::filesystem;

namespace {

// In VMess the client picks the body cipher, so these names go into node ids and descriptors but
// not into the server's inbound configuration.
constexpr const char* kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "none"};

std::string newUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f here and 0xbf in byte
  // 8. The dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b[i] >> 4];
    hex += kHex[b[i] & 15];
  }
  return hex;
}

Result<int> freePort() {
  asio::io_context ioc;
  // Port 0 lets the system choose. The listener lives only for this call, since v2ray has to bind
  // the port itself.
  auto l = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  if (!l) return fail(l.error());
  return static_cast<int>((*l)->port());
}

bool listening(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try gets a new socket, because one whose connect failed should not be used again. Tries
    // are 50 ms apart until the limit runs out.
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

nlohmann::ordered_json inbound(const VMessServerNode& n, const fs::path& dir) {
  nlohmann::ordered_json in{{"listen", "127.0.0.1"},
                            {"port", n.port},
                            {"protocol", "vmess"},
                            {"settings", {{"clients", {{{"id", n.uuid}, {"alterId", 0}}}}}}};
  if (n.tls) {
    in["streamSettings"] = {
        {"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings",
         {{"certificates", {{{"certificateFile", (dir / "cert.pem").string()}, {"keyFile", (dir / "key.pem").string()}}}}}}};
  }
  return in;
}

// Starts argv with standard output and error in log. The child is ended
// with the process that started it even when that one is killed outright
// (a test run's SIGKILL), so no server outlives its sandbox.
Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log) {
  // The pointers lead into argv's strings, which outlive the exec. The array is built before the
  // fork because allocating memory in the child would not be async-signal-safe.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  // O_CLOEXEC closes this descriptor at the exec, while the copies dup2 makes on 1 and 2 stay
  // open. Each start empties the old log.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(format("nodes: open %s: %s", log.string(), std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return fail(format("nodes: fork: %s", std::strerror(errno)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl took effect would never trigger the signal. The child
    // then has another parent than the one recorded before the fork, and ends itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(fd);
  // A pid means only that the fork worked. If the exec fails, the child exits with 127, and start
  // finds out when the port does not open.
  return pid;
}

std::string readText(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

protocol::NodeDescriptor VMessServerNode::descriptor() const {
  protocol::NodeDescriptor d;
  d.ID = id;
  d.Name = "Sandbox VMess " + security + (tls ? " TLS" : "");
  d.Protocol = "vmess";
  d.Address = address;
  d.Port = port;
  d.Country = "ZZ";
  d.UUID = uuid;
  d.Network = "tcp";
  d.Type = "vmess";
  d.TLS = tls;
  d.SNI = server_name;
  d.Extra["security"] = security;
  d.Extra["alterID"] = 0;
  return d;
}

nlohmann::ordered_json VMessServerNode::json() const {
  return {{"id", id},         {"address", address}, {"port", port},
          {"uuid", uuid},     {"security", security}, {"tls", tls},
          {"server_name", server_name}};
}

std::string findV2ray() {
  // A non-empty ZV_V2RAY decides alone: if it is not executable the result is empty, and the usual
  // places are not tried.
  if (const char* p = std::getenv("ZV_V2RAY"); p && *p) return ::access(p, X_OK) == 0 ? p : "";
  for (const char* p : {"/usr/bin/v2ray", "/usr/local/bin/v2ray"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

Result<std::unique_ptr<VMessNodes>> VMessNodes::start(Options opts) {
  std::unique_ptr<VMessNodes> out(new VMessNodes());
  LogFn log = opts.log ? opts.log : LogFn([](std::string_view l) { logf("%s", l); });
  if (opts.v2ray.empty()) {
    log("sandbox: v2ray is not installed; starting without VMess nodes");
    return out;
  }
  const fs::path dir(opts.dir);
  int next = 0;
  for (const char* sec : kSecurities) {
    // The plain and the TLS node of one server share this user id, and differ in port, id and TLS
    // settings.
    const std::string uuid = newUUID();
    std::vector<VMessServerNode> pair;
    for (bool tls : {false, true}) {
      VMessServerNode n;
      n.id = std::string("vmess-") + sec + (tls ? "-tls" : "");
      n.uuid = uuid;
      n.security = sec;
      n.tls = tls;
      // The certificate Pki makes covers this name, so a client that checks it can connect to the
      // loopback address.
      if (tls) n.server_name = "localhost";
      if (opts.base_port != 0) {
        // With base_port 9000 the first server gets 9000 (plain) and 9001 (TLS), the second 9002
        // and 9003, the third 9004 and 9005.
        n.port = opts.base_port + next;
      } else {
        auto p = freePort();
        if (!p) return fail(Error::wrap("nodes", p.error()));
        n.port = *p;
      }
      ++next;
      pair.push_back(std::move(n));
    }
    // The sandbox's names resolve inside v2ray, so no query for them ever
    // leaves the machine.
    nlohmann::ordered_json hosts;
    // The "full:" prefix matches the whole name only, so a subdomain of a listed name falls
    // through to the blackhole rule.
    std::vector<std::string> local_names{"full:localhost"};
    for (const auto& name : opts.hosts) {
      hosts[name] = "127.0.0.1";
      local_names.push_back("full:" + name);
    }
    // Only loopback and the sandbox's own names leave through the node;
    // anything else (a browser's background requests, say) ends at a
    // blackhole, unresolved, so tests never reach out of the machine.
    nlohmann::ordered_json routing{
        {"domainStrategy", "AsIs"},
        {"rules",
         {{{"type", "field"}, {"ip", {"127.0.0.0/8", "::1/128"}}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"domain", local_names}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "blocked"}}}}};
    // The direct outbound resolves names with UseIPv4 through v2ray's own dns section, which is
    // where the hosts table takes effect.
    nlohmann::ordered_json cfg{
        {"log", {{"loglevel", "warning"}}},
        {"dns", {{"hosts", hosts}}},
        {"inbounds", {inbound(pair[0], dir), inbound(pair[1], dir)}},
        {"outbounds",
         {{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}},
          {{"tag", "blocked"}, {"protocol", "blackhole"}}}},
        {"routing", routing}};
    const std::string name = std::string("v2ray-") + sec;
    const fs::path cfg_path = dir / (name + ".json");
    {
      // The enclosing block closes the file, and so flushes it, before v2ray is started to read
      // it.
      std::ofstream f(cfg_path, std::ios::trunc);
      f << cfg.dump(2) << "\n";
      if (!f) return fail(format("nodes: cannot write %s", cfg_path.string()));
    }
    auto pid = spawn({opts.v2ray, "-config", cfg_path.string()}, dir / (name + ".log"));
    if (!pid) return fail(pid.error());
    // Recorded before the wait below, so that a server that never opens its port is still ended
    // when out is destroyed.
    out->pids_.push_back(*pid);
    for (auto& n : pair) {
      // Each port has ten seconds of its own. On failure the error carries the server's log, where
      // v2ray says what it disliked.
      if (!listening(n.port, std::chrono::seconds(10)))
        return fail(format("nodes: v2ray (%s) did not open port %d: %s", sec, n.port, readText(dir / (name + ".log"))));
      out->nodes_.push_back(n);
    }
  }
  log(format("sandbox: %d VMess nodes on v2ray (%s)", out->nodes_.size(), opts.v2ray));
  return out;
}

VMessNodes::~VMessNodes() { close(); }

void VMessNodes::close() {
  // All servers get the signal before the first wait, so they shut down side by side. The waits
  // then reap them, which leaves no zombies.
  for (pid_t pid : pids_) ::kill(pid, SIGTERM);
  for (pid_t pid : pids_) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  // Makes a second call do nothing; a pid already reaped may belong to another process by then.
  pids_.clear();
}

std::vector<protocol::NodeDescriptor> VMessNodes::descriptors() const {
  std::vector<protocol::NodeDescriptor> out;
  for (auto& n : nodes_) out.push_back(n.descriptor());
  return out;
}

nlohmann::ordered_json VMessNodes::json() const {
  auto a = nlohmann::ordered_json::array();
  for (auto& n : nodes_) a.push_back(n.json());
  return a;
}

}  // namespace zv::sandbox
