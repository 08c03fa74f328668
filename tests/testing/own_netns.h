// Puts the calling thread in a network namespace of its own for a scope:
// loopback up, optionally more IPv4 addresses on it (as aliases lo:1, lo:2,
// ...), and back in the namespace it came from at the end. Sockets the
// thread opens and processes it starts meanwhile belong to the new one;
// threads that already exist (a pool's) stay where they were. Needs root;
// ok() says whether it worked.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "testing/loopback_up.h"

namespace zv::testing {

class OwnNetworkNamespace {
 public:
  explicit OwnNetworkNamespace(std::initializer_list<const char*> extraAddrs = {}) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    ok_ = bringLoopbackUp();
    int n = 0;
    for (const char* a : extraAddrs) ok_ = ok_ && addAlias("lo:" + std::to_string(++n), a);
  }
  ~OwnNetworkNamespace() {
    // Staying inside would put the rest of the run in the namespace.
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) std::abort();
    if (home_ >= 0) close(home_);
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  bool ok() const { return entered_ && ok_; }

 private:
  static bool addAlias(const std::string& name, const char* addr) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    bool ok = inet_pton(AF_INET, addr, &sin.sin_addr) == 1;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    ok = ok && ioctl(s, SIOCSIFADDR, &ifr) == 0;
    close(s);
    return ok;
  }

  int home_ = -1;
  bool entered_ = false;
  bool ok_ = false;
};

}  // namespace zv::testing
