// A real DNS server on loopback for the resolver's tests and benchmark:
// Debian's dnsmasq answering only from a hosts file (no upstream of its own,
// names under .test that it does not know get NXDOMAIN), started and stopped
// by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

class Dnsmasq {
 public:
  static constexpr const char* kProgram = "/usr/sbin/dnsmasq";
  static bool available() { return ::access(kProgram, X_OK) == 0; }

  // hosts: lines of "address name".
  Dnsmasq(const std::filesystem::path& dir, const std::string& hosts) {
    auto hostsFile = dir / "dnsmasq.hosts";
    std::ofstream(hostsFile) << hosts;
    port_ = freePort();
    const passwd* pw = ::getpwuid(::geteuid());
    std::vector<std::string> args{kProgram, "--keep-in-foreground", "--conf-file=/dev/null",
                                  "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                  "--bind-interfaces", "--no-resolv", "--no-hosts",
                                  "--addn-hosts=" + hostsFile.string(), "--local=/test/", "--pid-file=",
                                  // It keeps this user, so the hosts file
                                  // in a private folder stays readable.
                                  std::string("--user=") + (pw ? pw->pw_name : "root")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "dnsmasq.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (::posix_spawn(&pid_, kProgram, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid_ > 0 && !accepts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Dnsmasq() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  bool ok() const { return pid_ > 0 && accepts(); }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zv::testing
