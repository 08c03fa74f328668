// The first ClientHello a browser sends, captured on a loopback listener
// in a network namespace made for the capture with only its loopback
// interface up: nothing the browser starts can leave the machine.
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

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/tls13/bytes.h"
#include "testing/loopback_up.h"

namespace zv::tls13::testing {

// Reads whole TLS records from fd until the handshake message they carry
// is complete, or gives up after the time limit.
inline Bytes read_client_hello(int fd, int limit_ms) {
  Bytes wire, message;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return {};
    u8 buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    wire.insert(wire.end(), buf, buf + n);
    message.clear();
    std::size_t at = 0;
    while (at + 5 <= wire.size() && at + 5 + get_u16(&wire[at + 3]) <= wire.size()) {
      if (wire[at] != 22) return {};
      message.insert(message.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     wire.begin() + static_cast<std::ptrdiff_t>(at + 5 + get_u16(&wire[at + 3])));
      at += 5 + get_u16(&wire[at + 3]);
    }
    if (message.size() >= 4 && message.size() >= 4 + get_u24(&message[1])) {
      message.resize(4 + get_u24(&message[1]));
      return message;
    }
  }
}

enum class CaptureCode { captured = 0, no_namespace = 3, no_hello = 4 };

struct Capture {
  CaptureCode code = CaptureCode::no_hello;
  Bytes hello;
};

namespace capture_detail {

// In the child, now in a namespace of its own: listens on loopback, starts
// the browser on the URL argv_for gives it (https://<host>:<port>/), takes
// the first ClientHello, stops the browser's process group and writes the
// hello to out_fd.
[[noreturn]] inline void run(const std::string& host, const std::function<std::vector<std::string>(const std::string&)>& argv_for,
                             const std::map<std::string, std::string>& env, int out_fd) {
  if (unshare(CLONE_NEWNET) != 0 || !zv::testing::bringLoopbackUp()) _exit(static_cast<int>(CaptureCode::no_namespace));
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    _exit(static_cast<int>(CaptureCode::no_namespace));
  std::vector<std::string> argv_s = argv_for("https://" + host + ":" + std::to_string(ntohs(addr.sin_port)) + "/");
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) _exit(static_cast<int>(CaptureCode::no_hello));
  setpgid(pid, pid);
  Bytes hello;
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, 90000) > 0) {
    const int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      hello = read_client_hello(c, 10000);
      close(c);
    }
  }
  close(ls);
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // any of its helpers still in the group
  for (std::size_t at = 0; at < hello.size();) {
    const ssize_t n = write(out_fd, hello.data() + at, hello.size() - at);
    if (n <= 0) _exit(static_cast<int>(CaptureCode::no_hello));
    at += static_cast<std::size_t>(n);
  }
  _exit(static_cast<int>(hello.empty() ? CaptureCode::no_hello : CaptureCode::captured));
}

}  // namespace capture_detail

// Starts the browser (argv_for(url) is its whole command line, the program
// first) with extra environment entries, in a fresh network namespace
// where host stands for the listener's loopback address by the browser's
// own settings.
inline Capture capture_browser_hello(const std::string& host,
                                     const std::function<std::vector<std::string>(const std::string&)>& argv_for,
                                     const std::map<std::string, std::string>& env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    capture_detail::run(host, argv_for, env, fds[1]);
  }
  close(fds[1]);
  Capture out;
  u8 buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.hello.insert(out.hello.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    out.code = static_cast<CaptureCode>(WEXITSTATUS(status));
  return out;
}

}  // namespace zv::tls13::testing
