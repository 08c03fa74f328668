/*
 * Serves a stream by reading one destination line, dialling that address on loopback and relaying
 * bytes both ways. The line is read under a deadline, parsed, mapped through the host aliases and
 * checked for loopback before the dial; one status byte then tells the client the outcome. A
 * destination that fails any step after the line was read goes through a single refusal path.
 * Totals of opened and refused connections are atomics, while the per-destination figures sit
 * under a mutex, keyed by the requested text.
 */
#include "sandbox/exit.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <vector>

#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::sandbox {

std::string Destination::text() const {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: host
  // ::1 with port 80 becomes [::1]:80.
  if (host.find(':') != std::string::npos) return format("[%s]:%d", host, port);
  return format("%s:%d", host, port);
}

Result<Destination> parse_destination(std::string_view line) {
  if (line.empty()) return fail("empty destination");
  auto hp = split_host_port(line);
  if (!hp) return fail(hp.error());
  if (hp->host.empty()) return fail(format("destination %q: missing host", line));
  if (hp->host.size() > 255) return fail(format("destination %q: host too long", line));
  for (unsigned char c : hp->host)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '[' || c == ']')
      return fail(format("destination %q: bad character in host", line));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The number must use up the whole port text and fit 1 to 65535: "80x" stops early, "0" and
  // "65536" are out of range.
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || hp->port.empty() || port == 0 || port > 65535)
    return fail(format("destination %q: bad port", line));
  return Destination{hp->host, static_cast<std::uint16_t>(port)};
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

namespace {

// Copies from one side to the other until the source ends; then half-closes
// the sink. A failure closes both, so the opposite copy ends as well.
Task<std::uint64_t> copy_one_way(Conn& from, Conn& to, std::size_t buffer) {
  std::vector<std::byte> buf(buffer);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) {
      if (is_eof(n.error())) {
        if (auto r = co_await to.close_write(); !r) {
          from.close();
          to.close();
        }
      } else {
        from.close();
        to.close();
      }
      co_return total;
    }
    // A chunk is added to the total after its write succeeded, so the one that fails is left out.
    if (auto w = co_await to.write(ConstBytes(buf.data(), *n)); !w) {
      from.close();
      to.close();
      co_return total;
    }
    total += *n;
  }
}

// Reads the destination line within the limit. Bytes that came after the
// line feed are returned in rest (a client may send its request at once).
Task<Result<std::string>> read_line(Conn& c, std::string& rest) {
  std::string line;
  std::byte buf[512];
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) co_return fail(n.error());
    line.append(reinterpret_cast<const char*>(buf), *n);
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      // The limit includes the line feed: with a limit of 10, nine characters and the feed pass.
      // Ten characters without a feed already fail below, as the feed would be the eleventh.
      if (nl + 1 > kMaxDestinationLine) co_return fail("destination line too long");
      // Taken before the resize, which cuts these bytes off the line.
      rest = line.substr(nl + 1);
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (line.size() >= kMaxDestinationLine) co_return fail("destination line too long");
  }
}

}  // namespace

Task<RelayCounts> relay(Conn& a, Conn& b, std::size_t buffer) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both copies. They report failures by returning, not by throwing, so one direction
  // reaching its end does not cancel the other.
  auto [up, down] = co_await (copy_one_way(a, b, buffer) && copy_one_way(b, a, buffer));
  co_return RelayCounts{up, down};
}

Exit::Exit() : Exit(Options{}) {}
Exit::Exit(Options opts) : opts_(std::move(opts)) {}

void Exit::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
  else log_line(line);
}

void Exit::count_open(const std::string& dest, bool ok) {
  (ok ? accepted_ : refused_).fetch_add(1);
  std::lock_guard lock(mu_);
  auto& c = per_dest_[dest];
  (ok ? c.accepted : c.refused) += 1;
}

void Exit::count_bytes(const std::string& dest, std::uint64_t up, std::uint64_t down) {
  // Runs once a connection has closed, so the byte figures in stats leave out connections still
  // open.
  std::lock_guard lock(mu_);
  auto& c = per_dest_[dest];
  c.bytes_up += up;
  c.bytes_down += down;
}

nlohmann::ordered_json Exit::stats() const {
  nlohmann::ordered_json dests = nlohmann::ordered_json::object();
  std::uint64_t up = 0, down = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [d, c] : per_dest_) {
      dests[d] = {{"connections", c.accepted},
                  {"refused", c.refused},
                  {"bytes_up", c.bytes_up},
                  {"bytes_down", c.bytes_down}};
      up += c.bytes_up;
      down += c.bytes_down;
    }
  }
  return {{"connections", accepted_.load()}, {"refused", refused_.load()}, {"bytes_up", up},
          {"bytes_down", down}, {"destinations", dests}};
}

Task<void> Exit::serve(ConnPtr stream) {
  const auto started = Clock::now();
  stream->set_read_deadline(Clock::now() + opts_.line_timeout);
  std::string rest;
  auto line = co_await read_line(*stream, rest);
  // The deadline covers the destination line alone; left in place it would cut off a relay that
  // outlasts it.
  stream->set_read_deadline(TimePoint::max());
  if (!line) {
    log(format("exit: bad destination line: %v", line.error()));
    stream->close();
    co_return;
  }
  auto dest = parse_destination(*line);
  // Counted under the text the client asked for, so tests find their line.
  const std::string key = dest ? dest->text() : *line;

  // Captures by reference and takes why by reference, so it must be awaited while the locals of
  // serve are alive, as the calls below do.
  auto refuse = [&](const std::string& why) -> Task<void> {
    count_open(key, false);
    log(format("exit: %s refused: %s", key, why));
    const std::byte status[1] = {std::byte{kExitRefused}};
    (void)co_await stream->write(ConstBytes(status));
    stream->close();
  };
  if (!dest) {
    const std::string why = dest.error().message();
    co_await refuse(why);
    co_return;
  }
  // The alias is applied once, before the loopback check, so its target must pass that check too.
  // The key was taken earlier and keeps the requested name in counts and logs.
  if (auto alias = opts_.hosts.find(dest->host); alias != opts_.hosts.end()) dest->host = alias->second;
  if (!is_loopback_host(dest->host)) {
    const std::string why = "not a loopback destination";
    co_await refuse(why);
    co_return;
  }
  Destination target = *dest;
  if (target.host == "localhost") target.host = "127.0.0.1";  // no resolver
  // Arguments named: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  const Context dial_ctx = Context::background().with_timeout(opts_.dial_timeout);
  const std::string addr = target.text();
  auto conn = co_await dial_tcp(dial_ctx, addr);
  if (!conn) {
    const std::string why = conn.error().message();
    co_await refuse(why);
    co_return;
  }
  // Counted before the status byte is sent, so a client that has read the byte finds its
  // connection in the stats.
  count_open(key, true);
  const std::byte status[1] = {std::byte{kExitAccepted}};
  RelayCounts n;
  bool ok = static_cast<bool>(co_await stream->write(ConstBytes(status)));
  // Bytes that arrived with the destination line go first, before the relay reads more, to keep
  // the client's order. They add to the upward count: 5 here and 100 relayed make 105.
  if (ok && !rest.empty()) {
    ok = static_cast<bool>(co_await (*conn)->write(as_bytes(rest)));
    n.a_to_b += rest.size();
  }
  if (ok) {
    auto r = co_await relay(*stream, **conn, opts_.relay_buffer);
    n.a_to_b += r.a_to_b;
    n.b_to_a += r.b_to_a;
  }
  (*conn)->close();
  stream->close();
  count_bytes(key, n.a_to_b, n.b_to_a);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log(format("exit: %s closed up=%d down=%d %dms", key, n.a_to_b, n.b_to_a, ms));
}

}  // namespace zv::sandbox
