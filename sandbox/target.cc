/*
 * Answers HTTP/1.x requests with generated bytes, echoes and SHA-256 sums, using a small parser of
 * its own. Target::serve accepts connections and starts one serve_conn coroutine for each, which
 * loops over reading a head, parsing it and calling serve_request until that returns false. Bytes
 * read past a head stay in the connection's Input, so body readers must take exactly the announced
 * length or the next request is lost. The coroutines share a State whose mutex guards the closed
 * flag, the listener and the connection set, while the counters are atomics. close() may come
 * before serve(), which then returns at once.
 */
#include "sandbox/target.h"

#include <openssl/evp.h>

#include <bit>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/format.h"

namespace zv::sandbox {

namespace {

// Both multipliers are part of the pattern, so a change to either alters the bytes and hashes a
// client expects.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
// Odd on purpose of the arithmetic: multiplying by an odd number modulo 2^64 is reversible, so two
// different block numbers give two different mixes.
constexpr std::uint64_t kBlockMix = 0xD6E8FEB86659FD93ull;
constexpr std::size_t kWords = kPatternBlock / 8;

using BaseBlock = std::array<std::uint64_t, kWords>;

// Makes the block for a seed once and shares it. It is computed under the lock, so simultaneous
// callers with a new seed wait for one computation instead of repeating it. The shared_ptr keeps a
// block alive for a running transfer even after the cache drops it.
std::shared_ptr<const BaseBlock> base_block(std::uint64_t seed) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::shared_ptr<const BaseBlock>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[seed];
  if (!slot) {
    auto b = std::make_shared<BaseBlock>();
    // The sum wraps modulo 2^64. Counting from k + 1 keeps seed 0 from starting with a zero word,
    // because splitmix64(0) is 0.
    for (std::size_t k = 0; k < kWords; ++k) (*b)[k] = splitmix64(seed + (k + 1) * kGolden);
    slot = std::move(b);
    if (cache.size() > 64) {  // seeds are few in practice; bound it anyway
      // clear() destroys the entry slot refers to, so the block is held in a copy first and that
      // copy is returned. The 65th seed empties the cache down to itself.
      auto keep = slot;
      cache.clear();
      cache[seed] = keep;
      return keep;
    }
  }
  return slot;
}

// Writes exactly kPatternBlock bytes, so out needs that much room. Block 0 has a mix of 0 and
// equals the base block.
void fill_block(const BaseBlock& base, std::uint64_t block, std::byte* out) {
  const std::uint64_t mix = block * kBlockMix;
  for (std::size_t k = 0; k < kWords; ++k) {
    std::uint64_t w = base[k] ^ mix;
    // The stream is little-endian on the wire, so a big-endian host swaps each word before copying
    // it.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    std::memcpy(out + 8 * k, &w, 8);
  }
}

std::string to_hex(const unsigned char* d, std::size_t n) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d), n));
}

// SHA-256 takes about a second per few hundred MB: it runs here, off the I/O
// thread.
asio::thread_pool& hash_worker() {
  // One thread, so long hashes queue behind each other here and do not occupy several cores.
  static asio::thread_pool pool(1);
  return pool;
}

// Owns an OpenSSL digest context. hex() finishes the digest, so call it once, after the last
// update.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    return to_hex(d, len);
  }
};

// Accepts a string only if it is decimal digits from end to end. "12x", "-1", "+1", the empty
// string and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Request {
  std::string method, path, query;
  bool http10 = false;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool close = false;
  bool keep_alive_header = false;
  bool expect_continue = false;

  // The first matching key wins and nothing is percent-decoded. A missing key, "seed" and "seed="
  // give the same empty string; for "a=1&seed=7" the value of seed is "7".
  std::string param(std::string_view key) const {
    std::string_view q = query;
    while (!q.empty()) {
      auto amp = q.find('&');
      auto kv = q.substr(0, amp);
      auto eq = kv.find('=');
      if (kv.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return "";
  }
  // HTTP/1.1 connections persist unless told to close, HTTP/1.0 ones close unless keep-alive was
  // asked for. A "close" wins over both.
  bool keep_alive() const { return !close && (!http10 || keep_alive_header); }
};

// Takes the head without its final blank line. The method ends at the first space and the version
// starts after the last, so "GET /bytes/5?seed=2 HTTP/1.1" yields path "/bytes/5" and query
// "seed=2". A line with fewer than two spaces is refused.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto eol = head.find("\r\n");
  auto line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return std::nullopt;
  r.http10 = version == "HTTP/1.0";
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    auto h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = h.find(':');
    // A header line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    std::string name = lower(std::string(h.substr(0, colon)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Values are lower-cased like the names, so the comparisons below ignore case.
    std::string v = lower(std::string(value));
    if (name == "content-length") {
      auto n = parse_u64(v);
      // A repeated length is accepted when it says the same number. Two different ones would leave
      // the end of the body undecided, so the head is refused.
      if (!n || (r.content_length && *r.content_length != *n)) return std::nullopt;
      r.content_length = n;
    } else if (name == "transfer-encoding") {
      // Whatever the encoding is called, the body has no length known in advance; serve_request
      // refuses it with 411.
      r.chunked = true;
    } else if (name == "connection") {
      if (v.find("close") != std::string::npos) r.close = true;
      if (v.find("keep-alive") != std::string::npos) r.keep_alive_header = true;
    } else if (name == "expect") {
      r.expect_continue = v == "100-continue";
    }
  }
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// length must be the exact body size, because the client finds the end of the answer by it on a
// kept connection.
std::string head_text(int status, std::string_view type, std::uint64_t length, bool keep) {
  return format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n", status,
                reason(status), type, length, keep ? "keep-alive" : "close");
}

}  // namespace

// Only the mixing steps; the increment is added by base_block before the call. Each step is
// reversible, so different inputs give different outputs.
std::uint64_t splitmix64(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void fill_pattern_block(std::uint64_t seed, std::uint64_t block, std::span<std::byte, kPatternBlock> out) {
  fill_block(*base_block(seed), block, out.data());
}

// Hashes whole blocks and cuts the last one: n = 100000 takes 65536 bytes of block 0 and 34464 of
// block 1. n = 0 gives the hash of empty input. It blocks the calling thread throughout, so
// connections go through pattern_sha256_async.
std::string pattern_sha256(std::uint64_t seed, std::uint64_t n) {
  auto base = base_block(seed);
  std::vector<std::byte> buf(kPatternBlock);
  Sha256 h;
  for (std::uint64_t block = 0, done = 0; done < n; ++block) {
    fill_block(*base, block, buf.data());
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kPatternBlock));
    h.update(buf.data(), k);
    done += k;
  }
  return h.hex();
}

// Held by shared_ptr from the Target, the accept loop and each connection, so it outlives the
// Target while they run. listener and conns are plain pointers to objects owned by the coroutines,
// which must take them out under mu before destroying them.
struct Target::State {
  Executor ex;
  Options opts;
  std::mutex mu;
  bool closed = false;
  TcpListener* listener = nullptr;
  std::set<TcpConn*> conns;
  std::atomic<std::uint64_t> connections{0}, requests{0}, bytes_sent{0}, bytes_received{0};
};

namespace {

// One connection's input: bytes read past the request head wait here for the
// body or the next request.
struct Input {
  TcpConn& conn;
  std::string buf;

  // The request head (without the blank line), or nothing when the peer
  // went away; status 431 when it grew past the limit.
  Task<Result<std::string>> head(std::size_t limit) {
    std::size_t scanned = 0;
    for (;;) {
      auto end = buf.find("\r\n\r\n", scanned);
      if (end != std::string::npos) {
        std::string h = buf.substr(0, end);
        buf.erase(0, end + 4);
        co_return h;
      }
      // Tested only when no end was found, so body bytes buffered behind a finished head do not
      // count. serve_conn compares this exact text to choose the 431 answer; change both together.
      if (buf.size() > limit) co_return fail("header too large");
      // The blank line may be split between two reads, so the next search steps back three bytes.
      // After 100 bytes ending in "\r\n\r" it starts at 97 and finds the end once "\n" arrives.
      scanned = buf.size() >= 3 ? buf.size() - 3 : 0;
      std::byte tmp[8192];
      auto n = co_await conn.read_some(tmp);
      if (!n) co_return fail(n.error());
      buf.append(reinterpret_cast<const char*>(tmp), *n);
    }
  }

  // The next piece of the body, at most max bytes, into out.
  Task<Result<std::size_t>> body_some(std::span<std::byte> out) {
    // Buffered bytes go first, since they precede whatever the socket still holds. The result may
    // be shorter than out, so callers loop, and out must not exceed the rest of the body.
    if (!buf.empty()) {
      const std::size_t k = std::min(out.size(), buf.size());
      std::memcpy(out.data(), buf.data(), k);
      buf.erase(0, k);
      co_return k;
    }
    co_return co_await conn.read_some(out);
  }
};

// Returns whether the connection may carry another request: the write succeeded and keep was set.
// body is only a view, so its text must live until the await ends. The counter takes the body
// without the head.
Task<bool> reply(Target::State& s, TcpConn& c, int status, std::string_view body, bool keep,
                 std::string_view type = "text/plain; charset=utf-8") {
  const std::string head = head_text(status, type, body.size(), keep);
  const ConstBytes parts[2] = {as_bytes(head), as_bytes(body)};
  auto r = co_await c.write(std::span<const ConstBytes>(parts));
  if (r) s.bytes_sent.fetch_add(body.size());
  co_return r && keep;
}

Task<bool> send_pattern(Target::State& s, TcpConn& c, std::uint64_t seed, std::uint64_t n, bool keep) {
  const std::string head = head_text(200, "application/octet-stream", n, keep);
  auto base = base_block(seed);
  // Two blocks per write: fewer system calls, still little memory per
  // connection with hundreds of transfers at once.
  std::vector<std::byte> buf(2 * kPatternBlock);
  std::uint64_t sent = 0, block = 0;
  bool first = true;
  // The first pass runs even for n = 0, because it carries the head.
  while (first || sent < n) {
    std::size_t len = 0;
    if (sent < n) {
      fill_block(*base, block, buf.data());
      fill_block(*base, block + 1, buf.data() + kPatternBlock);
      block += 2;
      // Both blocks are filled regardless and len cuts the surplus: n = 200000 goes out as 131072
      // and then 68928 bytes.
      len = static_cast<std::size_t>(std::min<std::uint64_t>(n - sent, buf.size()));
    }
    const ConstBytes parts[2] = {first ? as_bytes(head) : ConstBytes(), ConstBytes(buf.data(), len)};
    auto r = co_await c.write(std::span<const ConstBytes>(parts));
    if (!r) co_return false;
    first = false;
    sent += len;
    s.bytes_sent.fetch_add(len);
  }
  co_return keep;
}

// Streams the body back as it arrives, so a client that sends and reads at
// once can echo any size without the server holding it.
Task<bool> echo(Target::State& s, Input& in, std::uint64_t n, bool keep) {
  const std::string head = head_text(200, "application/octet-stream", n, keep);
  // The head goes out before any of the body is read, which works because the answer has the
  // length the request announced.
  if (auto r = co_await in.conn.write(as_bytes(head)); !r) co_return false;
  std::vector<std::byte> buf(64 * 1024);
  for (std::uint64_t got = 0; got < n;) {
    // Capped at what is left of this body, so bytes of a following request stay in Input.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, buf.size()));
    auto k = co_await in.body_some(std::span(buf.data(), want));
    if (!k) co_return false;
    got += *k;
    s.bytes_received.fetch_add(*k);
    if (auto r = co_await in.conn.write(ConstBytes(buf.data(), *k)); !r) co_return false;
    s.bytes_sent.fetch_add(*k);
  }
  co_return keep;
}

// Hashes the body in pieces of at most 64 KiB as they arrive, on the connection's own executor.
// For n = 0 it reads nothing and returns the hash of empty input.
Task<Result<std::string>> hash_body(Target::State& s, Input& in, std::uint64_t n) {
  Sha256 h;
  std::vector<std::byte> buf(64 * 1024);
  for (std::uint64_t got = 0; got < n;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, buf.size()));
    auto k = co_await in.body_some(std::span(buf.data(), want));
    if (!k) co_return fail(k.error());
    h.update(buf.data(), *k);
    got += *k;
    s.bytes_received.fetch_add(*k);
  }
  co_return h.hex();
}

// Remembers results by seed and length. The lock is released before the await, as holding it there
// would block other connections for the whole computation; two requests for a new pair may
// therefore both compute it, with the same result.
Task<std::string> pattern_sha256_async(std::uint64_t seed, std::uint64_t n) {
  static std::mutex mu;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> done;
  {
    std::lock_guard lock(mu);
    if (auto it = done.find({seed, n}); it != done.end()) co_return it->second;
  }
  // Captures nothing and takes its inputs as parameters, which are copied into the coroutine frame
  // and stay valid on the worker thread.
  auto compute = [](std::uint64_t seed, std::uint64_t n) -> Task<std::string> { co_return pattern_sha256(seed, n); };
  std::string hex = co_await asio::co_spawn(hash_worker(), compute(seed, n), asio::use_awaitable);
  std::lock_guard lock(mu);
  if (done.size() > 256) done.clear();
  done[{seed, n}] = hex;
  co_return hex;
}

// Serves one request; false ends the connection.
Task<bool> serve_request(Target::State& s, Input& in, const Request& req) {
  TcpConn& c = in.conn;
  const bool keep = req.keep_alive();
  s.requests.fetch_add(1);
  if (req.chunked) co_return co_await reply(s, c, 411, "a Content-Length is required\n", false);

  const std::uint64_t body_len = req.content_length.value_or(0);
  // The client may hold its body back until this interim answer arrives, so it has to precede the
  // first body read.
  if (req.expect_continue && body_len > 0) {
    if (auto r = co_await c.write(as_bytes("HTTP/1.1 100 Continue\r\n\r\n")); !r) co_return false;
  }

  // The caller has already matched the prefix: "/bytes/5" leaves "5". A size over max_bytes counts
  // as unparsable and ends in a 400.
  auto number_after = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
    auto n = parse_u64(std::string_view(req.path).substr(prefix.size()));
    if (!n || *n > s.opts.max_bytes) return std::nullopt;
    return n;
  };
  // An absent or empty seed means 1; one that is not a number gives nullopt and a 400.
  auto seed = [&]() -> std::optional<std::uint64_t> {
    auto text = req.param("seed");
    return text.empty() ? std::optional<std::uint64_t>(1) : parse_u64(text);
  };

  if (req.path == "/echo" || req.path == "/sha256") {
    // The body is still unread at this point, so the connection has to close.
    if (req.method != "POST") co_return co_await reply(s, c, 405, "use POST\n", false);
    if (req.path == "/echo") co_return co_await echo(s, in, body_len, keep);
    auto hex = co_await hash_body(s, in, body_len);
    if (!hex) co_return false;
    *hex += "\n";
    co_return co_await reply(s, c, 200, *hex, keep);
  }
  // A body on any other request is not read: the connection cannot go on.
  const bool can_keep = keep && body_len == 0;
  if (req.method != "GET" && req.method != "HEAD") co_return co_await reply(s, c, 405, "use GET\n", false);
  if (req.path.starts_with("/bytes/") || req.path.starts_with("/sha256/")) {
    const bool bytes = req.path.starts_with("/bytes/");
    auto n = number_after(bytes ? "/bytes/" : "/sha256/");
    auto sd = seed();
    if (!n || !sd) co_return co_await reply(s, c, 400, "bad size or seed\n", false);
    if (bytes) {
      // HEAD announces the length a GET would send, without generating any bytes.
      if (req.method == "HEAD") {
        const std::string head = head_text(200, "application/octet-stream", *n, can_keep);
        auto r = co_await c.write(as_bytes(head));
        co_return r && can_keep;
      }
      co_return co_await send_pattern(s, c, *sd, *n, can_keep);
    }
    std::string hex = co_await pattern_sha256_async(*sd, *n);
    hex += "\n";
    co_return co_await reply(s, c, 200, hex, can_keep);
  }
  if (req.path == "/") {
    co_return co_await reply(s, c, 200,
                             "zv-sandbox target: GET /bytes/N, GET /sha256/N (?seed=S), POST /echo, POST /sha256, "
                             "GET /page\n",
                             can_keep);
  }
  // A page for browsers: its script is a second request, so a page that
  // shows the script's line loaded both.
  if (req.path == "/page") {
    co_return co_await reply(s, c, 200,
                             "<!doctype html><html><head><title>zv-sandbox page</title></head>"
                             "<body><p>static part</p><script src=\"/page.js\"></script></body></html>\n",
                             can_keep, "text/html; charset=utf-8");
  }
  if (req.path == "/page.js") {
    co_return co_await reply(s, c, 200,
                             "document.body.insertAdjacentHTML('beforeend', '<p id=\"loaded\">script loaded from ' + "
                             "location.host + '</p>');\n",
                             can_keep, "text/javascript");
  }
  co_return co_await reply(s, c, 404, "not found\n", can_keep);
}

Task<void> serve_conn(std::shared_ptr<Target::State> s, std::unique_ptr<TcpConn> c) {
  {
    std::lock_guard lock(s->mu);
    // The check and the insert share one lock with close(): either close() finds this connection
    // in the set, or the flag is already seen here.
    if (s->closed) co_return;
    s->conns.insert(c.get());
  }
  s->connections.fetch_add(1);
  Input in{*c, {}};
  for (;;) {
    // One deadline covers the wait for a whole head, however many reads it takes. It is lifted
    // afterwards so that a long body or download is not cut off.
    c->set_read_deadline(Clock::now() + s->opts.idle_timeout);
    auto head = co_await in.head(s->opts.max_header);
    c->set_read_deadline(TimePoint::max());
    if (!head) {
      if (head.error().message() == "header too large")
        co_await reply(*s, *c, 431, "request header too large\n", false);
      break;
    }
    auto req = parse_head(*head);
    if (!req) {
      co_await reply(*s, *c, 400, "bad request\n", false);
      break;
    }
    if (!co_await serve_request(*s, in, *req)) break;
  }
  (void)co_await c->close_write();
  {
    // The pointer leaves the set before c is destroyed, so close() cannot reach a dead connection.
    std::lock_guard lock(s->mu);
    s->conns.erase(c.get());
  }
  c->close();
}

}  // namespace

Target::Target(Executor ex, Options opts) : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->opts = opts;
}

Target::~Target() { close(); }

// The lock is held across the loop so that no serve_conn can remove and destroy a connection while
// it is being closed here.
void Target::close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  if (s_->listener) s_->listener->close();
  for (auto* c : s_->conns) c->close();
}

Task<void> Target::serve(std::unique_ptr<TcpListener> ln) {
  // A copy of the pointer keeps State alive; from here on the coroutine does not touch the Target
  // itself.
  auto s = s_;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) co_return;
    s->listener = ln.get();
  }
  for (;;) {
    auto c = co_await ln->accept();
    if (!c) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) break;
      }
      if (!is_closed(c.error())) {
        // Other accept errors may pass, such as running out of descriptors. The pause keeps the
        // loop from spinning meanwhile.
        co_await sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    boost::system::error_code ignored;
    (*c)->socket().set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(s->ex, serve_conn(s, std::move(*c)), asio::detached);
  }
  std::lock_guard lock(s->mu);
  // Cleared before ln is destroyed on return, so a later close() does not use it.
  s->listener = nullptr;
}

// The counters are read one by one while traffic goes on, so they need not belong to the same
// instant.
nlohmann::ordered_json Target::stats() const {
  std::size_t live;
  {
    std::lock_guard lock(s_->mu);
    live = s_->conns.size();
  }
  return {{"connections", s_->connections.load()}, {"live_connections", live},
          {"requests", s_->requests.load()},       {"bytes_sent", s_->bytes_sent.load()},
          {"bytes_received", s_->bytes_received.load()}};
}

}  // namespace zv::sandbox
