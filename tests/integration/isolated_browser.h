// Runs a browser in a network namespace made for it, with only its
// loopback interface up: nothing it starts can leave the machine. One
// loopback port inside the namespace leads to a proxy outside it (a plain
// byte relay per connection), so the browser reaches the world only
// through that proxy.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/loopback_up.h"

#include "testing/testing.h"

namespace zv::testing {

struct IsolatedRun {
  bool isolated = false;  // false: no namespace could be made; nothing ran
  int code = -1;          // the browser's exit code (-1: killed at the time limit)
  std::string out;        // its standard output and error
};

namespace isolated_detail {

inline bool parseAddr(const std::string& hostPort, sockaddr_in& a) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

// One relayed connection: inside (the browser's end) and outside (the
// proxy's), each direction open until its reader sees the end.
struct Pair {
  int fd[2];
  bool open[2] = {true, true};  // direction fd[i] → fd[1 - i]
};

constexpr int kNoNamespace = 200;

// The child: makes the namespace, listens inside it, starts the browser
// and relays until the browser exits or the time limit passes.
[[noreturn]] inline void runInside(const std::string& upstream, const std::vector<std::string>& argvFor0,
                                   const std::function<std::vector<std::string>(const std::string&)>& args,
                                   const std::filesystem::path& outFile, std::chrono::seconds limit) {
  sockaddr_in up{};
  const int hostNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (hostNs < 0 || !parseAddr(upstream, up) || unshare(CLONE_NEWNET) != 0 || !zv::testing::bringLoopbackUp()) _exit(kNoNamespace);
  const int ownNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ownNs < 0 || ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    _exit(kNoNamespace);
  std::vector<std::string> argv_s = argvFor0;
  for (auto& a : args("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))) argv_s.push_back(a);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!freopen(outFile.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) _exit(kNoNamespace);
  setpgid(pid, pid);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Pair> pairs;
  int code = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    for (const auto& p : pairs)
      for (int i = 0; i < 2; ++i) fds.push_back({p.open[i] ? p.fd[i] : -1, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    // Only the pairs fds was built for have revents: one accepted below
    // waits for the next round (reading it now could block for ever).
    const std::size_t polled = pairs.size();
    if (fds[0].revents & POLLIN) {
      const int in = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (in >= 0) {
        // A socket belongs to the namespace it is made in: make the
        // outside end in the machine's one.
        int out = -1;
        if (setns(hostNs, CLONE_NEWNET) == 0) {
          out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (setns(ownNs, CLONE_NEWNET) != 0) _exit(kNoNamespace);
        }
        if (out >= 0 && connect(out, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0) {
          pairs.push_back(Pair{{in, out}});
        } else {
          if (out >= 0) close(out);
          close(in);
        }
      }
    }
    for (std::size_t k = 0; k < polled; ++k) {
      auto& p = pairs[k];
      for (int i = 0; i < 2; ++i) {
        if (!p.open[i] || !(fds[1 + 2 * k + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t n = read(p.fd[i], buf, sizeof buf);
        bool ok = n > 0;
        for (ssize_t at = 0; ok && at < n;) {
          const ssize_t w = write(p.fd[1 - i], buf + at, static_cast<std::size_t>(n - at));
          ok = w > 0;
          at += w > 0 ? w : 0;
        }
        if (!ok) {
          p.open[i] = false;
          shutdown(p.fd[1 - i], SHUT_WR);
        }
      }
    }
    std::erase_if(pairs, [](const Pair& p) {
      if (p.open[0] || p.open[1]) return false;
      close(p.fd[0]);
      close(p.fd[1]);
      return true;
    });
  }
  kill(-pid, SIGKILL);  // at the time limit, and any helper left in its group
  if (code == -1) waitpid(pid, nullptr, 0);
  _exit(code < 0 ? 201 : code);
}

}  // namespace isolated_detail

// Runs program with args(proxy) in a fresh network namespace, where proxy
// is a loopback host:port inside the namespace that leads to upstream
// (a host:port on this machine's loopback).
inline IsolatedRun runIsolatedBrowser(const std::filesystem::path& program, const std::string& upstream,
                                      const std::function<std::vector<std::string>(const std::string&)>& args,
                                      const std::filesystem::path& outFile,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  IsolatedRun r;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) isolated_detail::runInside(upstream, {program.string()}, args, outFile, limit);
  if (child < 0) return r;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return r;
  const int code = WEXITSTATUS(status);
  if (code == isolated_detail::kNoNamespace) return r;
  r.isolated = true;
  r.code = code == 201 ? -1 : code;
  std::error_code ec;
  if (std::filesystem::exists(outFile, ec)) r.out = read_file(outFile);
  return r;
}

}  // namespace zv::testing
