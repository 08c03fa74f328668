// What every desktop backend shares: the ownership test and the crash record.
#include "platform/sysproxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/tcp.h"

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

// Returns a view into s, valid only as long as the text behind it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // unsigned conversion.
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (std::tolower(la) != std::tolower(lb)) return false;
  }
  return true;
}

// An IP address in its 16-byte form (IPv4 as IPv4-mapped IPv6), so the two
// spellings of one address compare equal.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Lets a bracketed "[::1]" parse as the plain "::1".
std::string_view stripBrackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

}  // namespace

bool sameListener(std::string_view host, std::string_view port, std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return false;
  host = stripBrackets(host);
  if (port != hp->port) return false;
  auto a = parseIP(hp->host), b = parseIP(host);
  // Bytes are compared only when both sides are IP addresses. Otherwise the texts must match, and
  // no name is resolved: "localhost" does not equal 127.0.0.1.
  if (a && b) return *a == *b;
  return equalFold(host, hp->host);
}

bool proxyPointsToClient(std::string_view report, std::string_view address) {
  if (!split_host_port(address)) return false;
  std::map<std::string, std::string, std::less<>> kv;
  std::size_t pos = 0;
  // When the report ends in a newline, pos reaches report.size() and one last empty line is read,
  // which has no colon and adds nothing.
  while (pos <= report.size()) {
    auto nl = report.find('\n', pos);
    std::string_view line =
        report.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Splits at the first colon only, so "Server: ::1" keeps "::1" as its value. The whole text
    // before the colon is the key, and a repeated key takes the later value.
    if (auto c = line.find(':'); c != std::string_view::npos)
      kv[std::string(trim(line.substr(0, c)))] = std::string(trim(line.substr(c + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto get = [&](std::string_view k) -> std::string_view {
    auto it = kv.find(k);
    return it == kv.end() ? std::string_view() : std::string_view(it->second);
  };
  // A missing line reads as empty, so a report without "Enabled" counts as switched off.
  if (!equalFold(get("Enabled"), "Yes")) return false;
  return sameListener(get("Server"), get("Port"), address);
}

// The record: one "key value" line per field.
std::optional<ProxyRecord> readProxyRecord(const fs::path& dir) {
  // Nullopt means the file could not be opened. A file that opens but lacks lines still gives a
  // record, with the missing fields empty.
  std::ifstream in(dir / kProxyRecordFile);
  if (!in) return std::nullopt;
  ProxyRecord rec;
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "socks") rec.socksAddr = value;
    if (key == "http") rec.httpAddr = value;
    if (key == "mode") rec.previousMode = value;
  }
  return rec;
}

// Values must not contain a newline, since readProxyRecord takes each line as its own field.
Result<void> writeProxyRecord(const fs::path& dir, const ProxyRecord& rec) {
  std::string text =
      "socks " + rec.socksAddr + "\nhttp " + rec.httpAddr + "\nmode " + rec.previousMode + "\n";
  return write_file_atomic(dir / kProxyRecordFile, text, 0600);
}

void removeProxyRecord(const fs::path& dir) {
  // With the error_code overload, a record that is already gone or can't be removed raises
  // nothing.
  std::error_code ec;
  fs::remove(dir / kProxyRecordFile, ec);
}

void recoverSystemProxy(const fs::path& dir, ProxySettings* settings) {
  auto rec = readProxyRecord(dir);
  if (!rec) return;
  if (!settings) {
    logf(
        "system proxy: settings of an earlier run recorded (socks %s, http %s), no desktop settings to clear",
        rec->socksAddr, rec->httpAddr);
    // With no settings to act on, keeping the record would only repeat this message at each start.
    removeProxyRecord(dir);
    return;
  }
  logf("system proxy: clearing settings left by an earlier run (socks %s, http %s)", rec->socksAddr,
       rec->httpAddr);
  if (auto r = settings->clearOwned(rec->socksAddr, rec->httpAddr, rec->previousMode); !r) {
    logf("clear system proxy: %v", r.error());
    // Returns before the removal below, so the record survives a failed clear.
    return;
  }
  removeProxyRecord(dir);
}

void recoverSystemProxy(const fs::path& dir) {
  // The desktop is looked up only when a record exists; the overload called below reads the record
  // again for its contents.
  if (!readProxyRecord(dir)) return;
  auto settings = desktopProxySettings();
  // The settings stay owned here; the callee only borrows the pointer, which may be null.
  recoverSystemProxy(dir, settings.get());
}

}  // namespace zv::platform
