// Runs a real v2ray server (and client) on loopback ports for the interop
// tests and the benchmark, with a throwaway CA and server certificate, and a
// loopback target that echoes or answers a scripted exchange.
#pragma once

#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tcp.h"
#include "sandbox/pki.h"

extern char** environ;

namespace zv::vmess::harness {

// The v2ray binary, or empty when it is not installed.
inline std::string find_v2ray() {
  if (const char* p = std::getenv("ZV_V2RAY"); p && *p) return p;
  for (const char* p : {"/usr/bin/v2ray", "/usr/local/bin/v2ray"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A port free at the moment on host.
inline std::uint16_t free_port(const std::string& host = "127.0.0.1") {
  asio::io_context ioc;
  auto l = TcpListener::listen(ioc.get_executor(), join_host_port(host, "0"));
  if (!l) throw std::runtime_error(l.error().message());
  return (*l)->port();
}

// Waits until something accepts on 127.0.0.1:port.
inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process started by us, ended by its pid.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool running() {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// CPU seconds (user + system) a process has used so far, from /proc.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Fields after the name start at "state" (field 3); utime and stime are 14
  // and 15.
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The sandbox's CA maker: a throwaway CA and a server certificate for
// localhost, 127.0.0.1 and ::1 (and the sandbox's names).
using Pki = zv::sandbox::Pki;

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// One VMess inbound of the server.
struct Inbound {
  std::uint16_t port = 0;
  int alter_id = 0;
  bool tls = false;
};

inline std::string server_config(const std::string& uuid, const std::vector<Inbound>& inbounds,
                                 const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::string in;
  for (auto& ib : inbounds) {
    if (!in.empty()) in += ",";
    in += R"({"listen":"127.0.0.1","port":)" + std::to_string(ib.port) +
          R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + uuid + R"(","alterId":)" +
          std::to_string(ib.alter_id) + "}]}";
    if (ib.tls)
      in += R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
            cert.string() + R"(","keyFile":")" + key.string() + R"("}]}})";
    in += "}";
  }
  return R"({"log":{"loglevel":"warning"},"inbounds":[)" + in + R"(],"outbounds":[{"protocol":"freedom"}]})";
}

// A v2ray client: SOCKS inbound on socks_port, VMess outbound to the server.
inline std::string client_config(const std::string& uuid, std::uint16_t socks_port, std::uint16_t server_port,
                                 const std::string& security, bool tls = false) {
  std::string stream =
      tls ? R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}})" : "";
  return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
         R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(server_port) + R"(,"users":[{"id":")" + uuid + R"(","alterId":0,"security":")" + security +
         R"("}]}]})" + stream + "}]}";
}

// A SOCKS5 CONNECT (no authentication) through the proxy on 127.0.0.1 at
// socks_port to host:port; an IPv4 literal goes as an address, anything else
// as a name for the proxy to resolve.
inline Task<ConnPtr> socks_connect(std::uint16_t socks_port, const std::string& host, std::uint16_t port) {
  auto c = co_await dial_tcp(Context::background(), "127.0.0.1:" + std::to_string(socks_port));
  if (!c) throw std::runtime_error("socks dial: " + c.error().message());
  auto& conn = **c;
  std::array<std::byte, 3> hello{std::byte{5}, std::byte{1}, std::byte{0}};
  std::array<std::byte, 2> choice{};
  std::vector<std::byte> req{std::byte{5}, std::byte{1}, std::byte{0}};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    req.push_back(std::byte{1});
    for (auto b : ip.to_bytes()) req.push_back(std::byte(b));
  } else {
    req.push_back(std::byte{3});
    req.push_back(std::byte(host.size()));
    for (char ch : host) req.push_back(std::byte(ch));
  }
  req.push_back(std::byte(port >> 8));
  req.push_back(std::byte(port & 0xff));
  std::array<std::byte, 10> reply{};
  if (!co_await conn.write(hello) || !co_await read_full(conn, choice) || !co_await conn.write(req) ||
      !co_await read_full(conn, reply) || reply[1] != std::byte{0})
    throw std::runtime_error("socks handshake failed");
  co_return ConnPtr(std::move(*c));
}

// The loopback target, on its own thread: a connection's first byte picks
// 'E' (echo everything), 'D' (read an 8-byte upload size N and an 8-byte
// download size M, read N bytes, answer with their SHA-256 followed by M
// pattern bytes, then close), 'U' (read an 8-byte size N, discard N bytes,
// answer one byte) or 'G' (read an 8-byte size M, send M bytes, close).
inline std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 9)) & 0xff); }

class Target {
 public:
  Target() {
    auto l4 = TcpListener::listen(ioc_.get_executor(), "127.0.0.1:0");
    auto l6 = TcpListener::listen(ioc_.get_executor(), "[::1]:0");
    if (!l4) throw std::runtime_error(l4.error().message());
    v4_ = std::move(*l4);
    if (l6) v6_ = std::move(*l6);
    asio::co_spawn(ioc_, accept_loop(v4_.get()), asio::detached);
    if (v6_) asio::co_spawn(ioc_, accept_loop(v6_.get()), asio::detached);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
  }
  ~Target() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port4() const { return v4_->port(); }
  std::uint16_t port6() const { return v6_ ? v6_->port() : 0; }
  bool has_v6() const { return v6_ != nullptr; }

 private:
  static Task<void> serve(std::unique_ptr<TcpConn> c) {
    std::array<std::byte, 1> mode{};
    if (!co_await read_full(*c, mode)) co_return;
    std::vector<std::byte> buf(1 << 16);
    if (mode[0] == std::byte{'E'}) {
      for (;;) {
        auto n = co_await c->read_some(buf);
        if (!n) co_return;
        if (!co_await c->write(ConstBytes(buf.data(), *n))) co_return;
      }
    }
    if (mode[0] == std::byte{'U'} || mode[0] == std::byte{'G'}) {
      std::array<std::byte, 8> size{};
      if (!co_await read_full(*c, size)) co_return;
      std::uint64_t n = 0;
      for (auto b : size) n = n << 8 | static_cast<std::uint8_t>(b);
      if (mode[0] == std::byte{'U'}) {
        while (n > 0) {
          auto got = co_await c->read_some(std::span(buf).first(std::min<std::uint64_t>(n, buf.size())));
          if (!got) co_return;
          n -= *got;
        }
        (void)co_await c->write(as_bytes("k"));
      } else {
        std::fill(buf.begin(), buf.end(), std::byte{0x5a});
        while (n > 0) {
          std::size_t k = std::min<std::uint64_t>(n, buf.size());
          if (!co_await c->write(ConstBytes(buf.data(), k))) co_return;
          n -= k;
        }
      }
      c->close();
      co_return;
    }
    std::array<std::byte, 16> sizes{};
    if (!co_await read_full(*c, sizes)) co_return;
    auto be = [&](int at) {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(sizes[at + i]);
      return v;
    };
    std::uint64_t up = be(0), down = be(8);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    while (up > 0) {
      auto n = co_await c->read_some(std::span(buf).first(std::min<std::uint64_t>(up, buf.size())));
      if (!n) co_return;
      EVP_DigestUpdate(sha.get(), buf.data(), *n);
      up -= *n;
    }
    std::array<std::byte, 32> digest{};
    EVP_DigestFinal_ex(sha.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr);
    if (!co_await c->write(digest)) co_return;
    std::uint64_t sent = 0;
    while (sent < down) {
      std::size_t n = std::min<std::uint64_t>(down - sent, buf.size());
      for (std::size_t i = 0; i < n; ++i) buf[i] = std::byte{pattern_byte(sent + i)};
      if (!co_await c->write(ConstBytes(buf.data(), n))) co_return;
      sent += n;
    }
    c->close();
  }

  static Task<void> accept_loop(TcpListener* l) {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      auto ex = (*c)->get_executor();
      asio::co_spawn(ex, serve(std::move(*c)), asio::detached);
    }
  }

  asio::io_context ioc_;
  std::unique_ptr<TcpListener> v4_, v6_;
  std::thread thread_;
};

// A running v2ray with the given configuration, ready when its ports accept.
class V2ray {
 public:
  V2ray(const std::string& binary, const std::filesystem::path& dir, const std::string& name,
        const std::string& config, const std::vector<std::uint16_t>& ports)
      : log_(dir / (name + ".log")) {
    auto cfg = dir / (name + ".json");
    write_text(cfg, config);
    proc_ = std::make_unique<Process>(std::vector<std::string>{binary, "-config", cfg.string()}, log_);
    for (auto p : ports)
      if (!wait_listening(p, std::chrono::seconds(10)))
        throw std::runtime_error("v2ray did not open port " + std::to_string(p) + ": " + log());
  }
  pid_t pid() const { return proc_->pid(); }
  std::string log() const {
    std::ifstream f(log_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<Process> proc_;
};

// One v2ray VMess server (the given id, alter id 0) with a plain and a TLS
// inbound on loopback, a loopback target behind it, and its CA trusted
// through SSL_CERT_FILE while the object lives. Null when v2ray is missing.
struct LoopbackVMess {
  std::filesystem::path dir;
  Pki pki;
  std::uint16_t plain_port = 0, tls_port = 0;
  std::unique_ptr<V2ray> server;
  std::unique_ptr<Target> target;

  static std::unique_ptr<LoopbackVMess> start(const std::string& uuid) {
    auto bin = find_v2ray();
    if (bin.empty()) return nullptr;
    auto v = std::unique_ptr<LoopbackVMess>(new LoopbackVMess());
    char tmpl[] = "/tmp/zv-vmess-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    v->dir = tmpl;
    v->pki = Pki::make();
    write_text(v->dir / "ca.pem", v->pki.ca_pem);
    write_text(v->dir / "cert.pem", v->pki.cert_pem);
    write_text(v->dir / "key.pem", v->pki.key_pem);
    v->plain_port = free_port();
    v->tls_port = free_port();
    auto cfg = server_config(uuid, {{v->plain_port, 0, false}, {v->tls_port, 0, true}}, v->dir / "cert.pem",
                             v->dir / "key.pem");
    v->server = std::make_unique<V2ray>(bin, v->dir, "server", cfg, std::vector{v->plain_port, v->tls_port});
    v->target = std::make_unique<Target>();
    if (const char* old = std::getenv("SSL_CERT_FILE")) v->saved_cert_file_ = old;
    ::setenv("SSL_CERT_FILE", (v->dir / "ca.pem").c_str(), 1);
    return v;
  }

  ~LoopbackVMess() {
    if (saved_cert_file_)
      ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    target.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  LoopbackVMess() = default;
  std::optional<std::string> saved_cert_file_;
};

}  // namespace zv::vmess::harness
