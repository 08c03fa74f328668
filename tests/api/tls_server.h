// A throwaway TLS server on loopback for the account client tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {

// A throwaway TLS server on loopback with a self-signed certificate for
// 127.0.0.1, stopped by its process id: openssl s_server (HTTP/1 status
// page) or nghttpd (HTTP/2 only, serving the files of a folder).
class TlsServer {
 public:
  enum Kind { openssl_www, nghttpd };
  explicit TlsServer(const testing::TempDir& dir, Kind kind = openssl_www) {
    cert_ = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=localhost "
                      "-addext subjectAltName=IP:127.0.0.1 -nodes -days 1 -keyout " + key + " -out " + cert_ +
                      " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    if (kind == nghttpd && ::access("/usr/sbin/nghttpd", X_OK) != 0) return;
    std::string docs = (dir / "htdocs").string();
    asio::io_context ioc;
    auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0").value();
    addr_ = ln->address();
    std::string port = addr_.substr(addr_.rfind(':') + 1);
    ln->close();
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (kind == nghttpd)
        execl("/usr/sbin/nghttpd", "nghttpd", "-a", "127.0.0.1", "-d", docs.c_str(), port.c_str(), key.c_str(),
              cert_.c_str(), static_cast<char*>(nullptr));
      else
        execlp("openssl", "openssl", "s_server", "-accept", addr_.c_str(), "-cert", cert_.c_str(), "-key",
               key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      usleep(20000);
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://" + addr_ + "/"; }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_, addr_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Sets SSL_CERT_FILE for the life of the object, then puts back what was.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const char* file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    if (file)
      setenv("SSL_CERT_FILE", file, 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  ~ScopedCertFile() {
    if (saved_)
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace zv::testing
