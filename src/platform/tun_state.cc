/*
 * Keeps the crash record of global mode and reads and rewrites the system's resolver file. A
 * TunRecord goes through encodeTunRecord into the state folder, and readTunRecord brings it back
 * through decodeTunRecord, which refuses text it cannot account for rather than return a partly
 * filled record. The resolver helpers answer two questions about a file's nameserver lines,
 * whether they name the device and whether systemd-resolved stands behind them, and rewriteInPlace
 * changes the contents through the existing file.
 */
#include "platform/tun_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/file.h"

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error(std::string_view what, int err) {
  return Error::wrap(what, Error::from(std::error_code(err, std::system_category())));
}

std::string_view methodName(TunDNSMethod m) {
  switch (m) {
    case TunDNSMethod::resolved: return "resolved";
    case TunDNSMethod::resolvConf: return "resolv.conf";
    case TunDNSMethod::networksetup: return "networksetup";
    case TunDNSMethod::none: break;
  }
  return "none";
}

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into line, so the result must not outlive the buffer behind it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave i and j equal there; without this test they would add an
    // empty word.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The order matters to the decoder: server lines belong to the service line before them, and the
// resolver backup must come last because it is copied raw and may hold newlines or lines that look
// like keys.
std::string encodeTunRecord(const TunRecord& rec) {
  std::string out;
  out += "device " + rec.device + "\n";
  out += "gateway " + rec.gateway + "\n";
  for (const auto& ip : rec.bypass) out += "bypass " + ip + "\n";
  out += "dns " + std::string(methodName(rec.dns)) + "\n";
  for (const auto& svc : rec.services) {
    out += "service " + svc.service + "\n";
    for (const auto& ip : svc.servers) out += "server " + ip + "\n";
  }
  if (rec.dns == TunDNSMethod::resolvConf) {
    out += "path " + rec.resolvConfPath + "\n";
    out += "resolv.conf " + std::to_string(rec.resolvConfBackup.size()) + "\n";
    out += rec.resolvConfBackup;
  }
  return out;
}

Result<TunRecord> decodeTunRecord(std::string_view text) {
  TunRecord rec;
  std::size_t pos = 0;
  bool sawDNS = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return fail("global mode record: unterminated line");
    std::string_view line = text.substr(pos, nl - pos);
    // Moved past the newline before the key is looked at, so that in the "resolv.conf" case pos is
    // already the first byte of the backup.
    pos = nl + 1;
    // Only the first blank separates key from value, so "service USB LAN" yields the name "USB
    // LAN" whole.
    std::size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string value(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    if (key == "device") {
      rec.device = value;
    } else if (key == "gateway") {
      rec.gateway = value;
    } else if (key == "bypass") {
      rec.bypass.push_back(value);
    } else if (key == "dns") {
      sawDNS = true;
      if (value == "none") rec.dns = TunDNSMethod::none;
      else if (value == "resolved") rec.dns = TunDNSMethod::resolved;
      else if (value == "resolv.conf") rec.dns = TunDNSMethod::resolvConf;
      else if (value == "networksetup") rec.dns = TunDNSMethod::networksetup;
      else return fail("global mode record: unknown dns method " + value);
    } else if (key == "service") {
      if (value.empty()) return fail("global mode record: service without a name");
      rec.services.push_back({value, {}});
    } else if (key == "server") {
      if (rec.services.empty()) return fail("global mode record: server without a service");
      // Servers join the service opened last; a service with no server lines keeps an empty list.
      rec.services.back().servers.push_back(value);
    } else if (key == "path") {
      rec.resolvConfPath = value;
    } else if (key == "resolv.conf") {
      std::size_t n = 0;
      try {
        std::size_t used = 0;
        n = std::stoul(value, &used);
        // stoul stops at the first character that is no digit: "12x" gives 12 with used 2 against
        // a size of 3, and is refused through the same handler as a value without digits.
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        return fail("global mode record: bad length " + value);
      }
      // The backup has to fill the rest of the text exactly. With "resolv.conf 40" and 38 bytes
      // left the record is refused, so a truncated backup is not handed back as the old file.
      if (text.size() - pos != n) return fail("global mode record: resolver backup cut short");
      rec.resolvConfBackup = std::string(text.substr(pos));
      pos = text.size();
    } else {
      return fail("global mode record: unknown key " + std::string(key));
    }
  }
  // The encoder writes a dns line even for "none", so a text without one, the empty text included,
  // is no whole record.
  if (!sawDNS) return fail("global mode record: incomplete");
  if (rec.dns == TunDNSMethod::resolvConf && rec.resolvConfPath.empty())
    return fail("global mode record: resolver file without a path");
  return rec;
}

Result<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when it fails to open; ENOENT stands in so that the error never
  // carries code 0, which means success.
  if (!in) return fail(errno_error("open " + path.string(), errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path.string());
  return ss.str();
}

Result<std::optional<TunRecord>> readTunRecord(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / kTunRecordFile, ec)) return std::optional<TunRecord>{};
  auto text = readWholeFile(dir / kTunRecordFile);
  if (!text) return fail(text.error());
  auto rec = decodeTunRecord(*text);
  if (!rec) return fail(rec.error());
  return std::optional<TunRecord>(std::move(*rec));
}

Result<void> writeTunRecord(const fs::path& dir, const TunRecord& rec) {
  return write_file_atomic(dir / kTunRecordFile, encodeTunRecord(rec), 0600);
}

void removeTunRecord(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kTunRecordFile, ec);
}

std::string tunResolvConf() {
  return "# Written by the Zorvane client while global routing is on; the previous\n"
         "# contents come back when it is turned off.\n"
         "nameserver " +
         std::string(kTunDNSAddress) + "\n";
}

bool isTunResolvConf(std::string_view contents) {
  bool ours = false;
  std::size_t pos = 0;
  while (pos < contents.size()) {
    std::size_t nl = contents.find('\n', pos);
    std::string_view line = contents.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? contents.size() : nl + 1;
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") {
      // One nameserver other than the device's is enough to say no, even beside a matching line,
      // and a file without nameserver lines is not ours either.
      if (w[1] != kTunDNSAddress) return false;
      ours = true;
    }
  }
  return ours;
}

Result<void> rewriteInPlace(const fs::path& path, std::string_view contents) {
  // Without O_CREAT a missing file is an error instead of a new file, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + path.string(), errno));
  auto bad = [&](std::string_view what) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_error(std::string(what) + " " + path.string(), err));
  };
  // Truncating first keeps the tail of a longer old file from surviving behind shorter new
  // contents.
  if (::ftruncate(fd, 0) < 0) return bad("truncate");
  std::size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bad("write");
    }
    // A write may take only part of the data, so the loop goes on from the bytes accepted so far.
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) < 0) return bad("sync");
  if (::close(fd) < 0) return fail(errno_error("close " + path.string(), errno));
  return {};
}

bool resolvedManagesDNS(const fs::path& resolvConf, const fs::path& resolvedRunDir) {
  std::error_code ec;
  if (!fs::is_directory(resolvedRunDir, ec)) return false;
  // A resolver file that is resolved's own (a link to one of its files,
  // stub or not) is rewritten by resolved: it is asked directly.
  auto real = fs::canonical(resolvConf, ec);
  auto dir = fs::canonical(resolvedRunDir, ec);
  // canonical returns an empty path on failure, for instance for a dangling link; the decision
  // then falls to the nameserver lines below.
  if (!real.empty() && !dir.empty()) {
    auto rel = real.lexically_relative(dir);
    // A file inside the folder has a relative path such as "stub-resolv.conf", while
    // /etc/resolv.conf seen from /run/systemd/resolve starts with "..".
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  auto text = readWholeFile(resolvConf);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = words(line);
    // The first nameserver line alone decides; later ones are not looked at.
    if (w.size() >= 2 && w[0] == "nameserver") return w[1] == "127.0.0.53" || w[1] == "127.0.0.54";
  }
  return false;
}

}  // namespace zv::platform
