// A VMess client connection reads a response that the input describes: the
// input picks the header mode, body security and read sizes, then a script
// of steps (chunks sealed right, tampered chunks, raw length words, the end
// marker, a cut) that the test suite's scripted server turns into wire
// bytes. The carrier hands them out in slices the input also picks.
//
// The script says what the reader must get: exactly the plaintext of the
// good chunks, then end of stream (marker, or carrier end between chunks) or
// an error (anything broken), and the same failure again on the next read.
// Raw bytes without framing only require the delivered bytes to be a prefix.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/vmess/client.h"
#include "vmess/scripted_server.h"

namespace {

using namespace zv;
using namespace zv::vmess;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr std::int64_t kTime = 1700000000;

// Takes bytes off the front of the input; runs dry with zeros.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string take(std::size_t k) {
    k = std::min(k, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// Records what the client writes; reads hand out `wire` in uneven slices,
// then end of stream.
class ScriptConn final : public zv::Conn {
 public:
  ScriptConn(Executor ex, std::size_t scale) : ex_(std::move(ex)), scale_(scale) {}
  std::vector<std::uint8_t> sent, wire;
  Executor get_executor() override { return ex_; }
  Task<Result<std::size_t>> read_some(Bytes buf) override {
    if (closed_) co_return fail(Error::of(ErrKind::closed));
    if (pos_ == wire.size()) co_return fail(Error::of(ErrKind::eof));
    std::size_t n = std::min({buf.size(), wire.size() - pos_, step_ * scale_});
    std::memcpy(buf.data(), wire.data() + pos_, n);
    pos_ += n;
    step_ = step_ * 5 % 97 + 1;
    co_return n;
  }
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override {
    if (closed_) co_return fail(Error::of(ErrKind::closed));
    for (auto b : bufs) {
      auto* q = reinterpret_cast<const std::uint8_t*>(b.data());
      sent.insert(sent.end(), q, q + b.size());
    }
    co_return Result<void>{};
  }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  void close() override { closed_ = true; }
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string local_address() const override { return "127.0.0.1:1"; }
  std::string remote_address() const override { return "127.0.0.1:2"; }

 private:
  Executor ex_;
  std::size_t scale_;
  std::size_t pos_ = 0, step_ = 3;
  bool closed_ = false;
};

// The plaintext request header out of what the client sent.
std::optional<std::vector<u8>> open_request(const Uuid& uuid, bool aead, std::vector<u8> sent) {
  Block cmd = command_key(uuid);
  if (!aead) {
    if (sent.size() < 16) return std::nullopt;
    std::array<u8, 8> be{};
    for (int i = 0; i < 8; ++i) be[i] = static_cast<u8>(static_cast<std::uint64_t>(kTime) >> (8 * (7 - i)));
    std::vector<u8> h(sent.begin() + 16, sent.end());
    Cfb(cmd, md5({be, be, be, be}), Cfb::Dir::decrypt).apply(h);
    return h;
  }
  if (sent.size() < 16 + 18 + 8 + 16) return std::nullopt;
  Block id{};
  std::copy_n(sent.begin(), 16, id.begin());
  std::array<u8, 8> nonce{};
  std::copy_n(sent.begin() + 34, 8, nonce.begin());
  auto open = [&](std::string_view kl, std::string_view nl, std::span<u8> data) -> Result<std::size_t> {
    Block key{};
    Aead::Nonce n{};
    auto kk = kdf(cmd, {view(kl), id, nonce});
    auto nn = kdf(cmd, {view(nl), id, nonce});
    std::copy_n(kk.begin(), 16, key.begin());
    std::copy_n(nn.begin(), 12, n.begin());
    auto a = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::open);
    if (!a) return fail(a.error());
    return a->open(n, id, data);
  };
  if (!open("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", std::span(sent).subspan(16, 18)))
    return std::nullopt;
  std::size_t len = static_cast<std::size_t>(sent[16] << 8 | sent[17]);
  auto body = std::span(sent).subspan(42);
  if (body.size() != len + 16) return std::nullopt;
  auto got = open("VMess Header AEAD Key", "VMess Header AEAD Nonce", body);
  if (!got) return std::nullopt;
  return std::vector<u8>(body.begin(), body.begin() + *got);
}

enum class End { eof, error, unknown };

struct Outcome {
  std::string data;
  std::optional<Error> err, again;
};

Task<void> handshake(std::shared_ptr<ScriptConn> carrier, vmess::Conn::Setup setup, std::unique_ptr<vmess::Conn>* out) {
  auto c = co_await vmess::Conn::Handshake(carrier, std::move(setup));
  if (!c) broken("handshake over a healthy carrier failed");
  *out = std::move(*c);
}

Task<void> read_all(vmess::Conn* c, std::size_t bufsize, Outcome* out) {
  std::vector<std::byte> buf(bufsize);
  for (;;) {
    auto n = co_await c->read_some(buf);
    if (!n) {
      out->err = n.error();
      break;
    }
    if (*n == 0 || *n > bufsize) broken("read returned a bad count");
    out->data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto n = co_await c->read_some(buf);
  if (n) broken("a read after a failure succeeded");
  out->again = n.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Input in{data, size};
  const std::uint8_t mode = in.byte();
  const bool aead = !(mode & 1);
  static constexpr u8 kSec[4] = {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone, kSecChacha20Poly1305};
  const u8 security = kSec[(mode >> 1) & 3];
  static constexpr std::size_t kBuf[8] = {1, 7, 100, 1000, 8192, 8193, 20000, 70000};
  const std::size_t bufsize = kBuf[(mode >> 3) & 7];
  static constexpr std::size_t kScale[4] = {1, 13, 700, 1 << 20};
  const std::size_t scale = kScale[(mode >> 6) & 3];

  asio::io_context ioc;
  auto carrier = std::make_shared<ScriptConn>(ioc.get_executor(), scale);
  vmess::Conn::Setup setup;
  for (std::size_t i = 0; i < setup.uuid.size(); ++i) setup.uuid[i] = static_cast<u8>(i * 11 + 3);
  setup.security = security;
  setup.aead = aead;
  setup.target = *parse_target("fuzz.test:443");
  setup.unix_time = kTime;
  std::unique_ptr<vmess::Conn> conn;
  asio::co_spawn(ioc, handshake(carrier, setup, &conn), asio::detached);
  ioc.run();
  ioc.restart();

  vmess::testing::ScriptedServer server;
  server.aead = aead;
  auto header = open_request(setup.uuid, aead, carrier->sent);
  if (!header) broken("request header does not open");
  if (!server.parse_header(*header)) broken("request header does not parse");
  if (server.security != security || server.target != setup.target) broken("request header says something else");

  // The response header.
  std::string want;
  End end = End::eof;
  auto append = [&](const std::vector<u8>& b) { carrier->wire.insert(carrier->wire.end(), b.begin(), b.end()); };
  const std::uint8_t hmode = in.byte();
  switch (hmode % 4) {
    case 0:
    case 1: {
      // Sound, with command-specific bytes behind it (AEAD only: the legacy
      // header has a fixed size).
      std::vector<u8> plain = {server.keys.resp_v, 0, 0, 0};
      if (aead) {
        std::string extra = in.take(hmode / 4);
        plain.insert(plain.end(), extra.begin(), extra.end());
      }
      append(server.seal_response(plain));
      break;
    }
    case 2: {
      // A wrong check byte or a command the client does not take.
      std::vector<u8> plain = {static_cast<u8>(server.keys.resp_v + 1 + hmode / 8), 0, 0, 0};
      if (hmode & 4) plain = {server.keys.resp_v, 0, static_cast<u8>(1 + hmode / 8), 0};
      append(server.seal_response(plain));
      end = End::error;
      break;
    }
    case 3: {
      // Raw bytes: refused under AEAD; the legacy header has no check but
      // its first byte.
      std::string raw = in.take(hmode / 4);
      append(std::vector<u8>(raw.begin(), raw.end()));
      end = aead || raw.size() < kLegacyRespSize ? End::error : End::unknown;
      break;
    }
  }

  // The body.
  const std::size_t overhead = security == kSecNone ? 0 : Aead::kTag;
  bool stop = false;
  while (!stop && end == End::eof && in.n > 0) {
    const std::uint8_t op = in.byte();
    const std::size_t len = (op >> 3) * 300 + in.byte();  // up to 9555
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        std::string d = in.take(std::min<std::size_t>(len, kMaxChunk));
        append(server.chunk(d));
        want += d;
        if (d.empty()) stop = true;  // the end marker
        break;
      }
      case 3: {
        // Tampered: refused when sealed, delivered as changed when not.
        std::string d = in.take(std::min<std::size_t>(len, kMaxChunk));
        if (d.empty()) break;
        auto c = server.chunk(d, true);
        append(c);
        if (overhead) {
          end = End::error;
        } else {
          want.append(reinterpret_cast<const char*>(c.data() + 2), c.size() - 2);
        }
        break;
      }
      case 4: {
        // A raw length word and that many raw bytes.
        const std::size_t l = len % 0x10000;
        append(server.length_word(l));
        std::string d = in.take(l);
        append(std::vector<u8>(d.begin(), d.end()));
        if (l == overhead) {
          stop = true;  // the end marker, whatever follows
          break;
        }
        if ((overhead && l < overhead) || l > kMaxChunk + overhead) {
          end = End::error;
        } else if (d.size() < l) {
          end = End::error;  // cut inside the chunk
        } else if (overhead) {
          end = End::error;  // no valid tag
        } else {
          want += d;
        }
        break;
      }
      case 5: {
        append(server.chunk(""));
        stop = true;
        break;
      }
      case 6: {
        // A cut: part of a sound chunk, then the carrier ends.
        std::string d = in.take(std::min<std::size_t>(len, kMaxChunk));
        if (d.empty()) break;
        auto c = server.chunk(d);
        c.resize(1 + (c.size() - 2) * (op >> 6) / 3);  // 1 to all but one byte
        append(c);
        end = End::error;
        break;
      }
      case 7: {
        std::string d = in.take(len % 64 + 1);
        append(std::vector<u8>(d.begin(), d.end()));
        end = End::unknown;
        break;
      }
    }
  }

  Outcome got;
  asio::co_spawn(ioc, read_all(conn.get(), bufsize, &got), asio::detached);
  ioc.run();
  conn.reset();
  ioc.restart();
  ioc.run();

  if (!got.err || !got.again) broken("reading did not end");
  if (got.again->message() != got.err->message()) broken("a failure was not kept");
  if (end == End::unknown) {
    if (!got.data.starts_with(want)) broken("the good chunks before the junk were not delivered");
    return 0;
  }
  if (got.data != want) broken("delivered bytes differ from the chunks sent");
  if (end == End::eof && !is_eof(*got.err)) broken("a clean end did not read as end of stream");
  if (end == End::error && is_eof(*got.err)) broken("a broken stream read as a clean end");
  return 0;
}
