// A TLS 1.3 server for the connection tests: OpenSSL's, on its own thread,
// one connection on a loopback port. Its records go through memory BIOs, so
// a test decides how the bytes reach the socket (in one send, trickled a
// few bytes at a time, or with raw bytes after them).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tls13/test_pki.h"

namespace zv::tls13::testserver {

struct Options {
  std::string ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  int tickets = 2;   // NewSessionTickets sent after the handshake
  std::string alpn;  // the protocol to select when the client offers it
};

// The server's side of one connection, used from the script.
class Peer {
 public:
  Peer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_msg_callback(ssl_, &Peer::on_message);
    SSL_set_msg_callback_arg(ssl_, this);
  }

  SSL* ssl() { return ssl_; }
  int fd() { return fd_; }

  // Sends what OpenSSL produced, chunk bytes per send (0: all at once).
  void flush(std::size_t chunk = 0) { send_raw(take_output(), chunk); }
  // What OpenSSL produced, kept from the socket (to cut or change it).
  std::string take_output() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Raw bytes on the socket, outside TLS.
  void send_raw(std::string_view data, std::size_t chunk = 0) {
    if (chunk == 0) chunk = data.size();
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      const std::size_t len = std::min(chunk, data.size() - off);
      for (std::size_t sent = 0; sent < len;) {
        const ssize_t k = ::send(fd_, data.data() + off + sent, len - sent, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error("server send failed");
        sent += static_cast<std::size_t>(k);
      }
      // Small pieces each get a moment on the wire, so the client's reads
      // see records cut at many places.
      if (chunk < 64) ::usleep(100);
    }
  }
  std::string recv_raw(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) throw std::runtime_error("server raw recv failed");
      got += static_cast<std::size_t>(k);
    }
    return out;
  }

  void handshake(std::size_t chunk = 0) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      flush(chunk);
      if (r == 1) return;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) throw std::runtime_error("server handshake failed");
      if (!pump()) throw std::runtime_error("client left during the handshake");
    }
  }

  // Each call makes records of up to 2^14 bytes; send decides whether they
  // go to the socket now.
  void write(std::string_view data, std::size_t chunk = 0, bool send = true) {
    std::size_t done = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &done) != 1 || done != data.size())
      throw std::runtime_error("server write failed");
    if (send) flush(chunk);
  }

  // Exactly n application bytes.
  std::string read(std::size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_, buf, std::min(sizeof buf, n - out.size()), &got);
      if (r == 1) {
        out.append(buf, got);
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ)
        throw std::runtime_error("server read failed (" + std::to_string(e) + ")");
      flush();  // a KeyUpdate answer
      if (!pump()) throw std::runtime_error("client left before sending all");
    }
    flush();
    return out;
  }

  // Waits for the client's close_notify; false when anything else came.
  bool read_close_notify() {
    char c;
    for (;;) {
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_, &c, 1, &got);
      if (r == 1) return false;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return true;
      if (e != SSL_ERROR_WANT_READ || !pump()) return false;
    }
  }
  // True when the client's next bytes are an end of stream with no record.
  bool raw_eof() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  void close_notify() {
    SSL_shutdown(ssl_);
    flush();
  }

  // Handshake messages the client sent, by type (SSL3_MT_KEY_UPDATE ...).
  int received(int handshake_type) const {
    std::lock_guard lock(mu_);
    return received_[handshake_type & 0xff];
  }

 private:
  bool pump() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(rbio_, buf, static_cast<int>(n));
    return true;
  }
  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                         void* arg) {
    auto* self = static_cast<Peer*>(arg);
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
    std::lock_guard lock(self->mu_);
    ++self->received_[static_cast<const unsigned char*>(buf)[0]];
  }

  SSL* ssl_;
  int fd_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  mutable std::mutex mu_;
  int received_[256] = {};
};

class Server {
 public:
  Server(const testpki::Issued& cert, Options opt, std::function<void(Peer&)> script) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, opt.ciphersuites.c_str());
    SSL_CTX_set_num_tickets(ctx_, static_cast<std::size_t>(opt.tickets));
    if (SSL_CTX_use_certificate(ctx_, cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert.key.get()) != 1)
      throw std::runtime_error("server certificate refused");
    alpn_ = opt.alpn;
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, &Server::select_alpn, this);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("server listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        set_error("accept failed");
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A client that stops talking fails the script instead of hanging it.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      try {
        Peer peer(ssl, fd);
        script(peer);
      } catch (const std::exception& e) {
        set_error(e.what());
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~Server() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends an accept no client came to
    join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the script to end; its failure, or empty.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned inlen, void* arg) {
    auto* self = static_cast<Server*>(arg);
    for (unsigned i = 0; i < inlen;) {
      const unsigned n = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == self->alpn_) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
  void set_error(std::string e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string alpn_;
  std::thread thread_;
  std::mutex mu_;
  std::string error_;
};

}  // namespace zv::tls13::testserver
