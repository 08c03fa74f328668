/*
 * Turns the backend's version answer into what an update check and the pages need.
 * decodeServerVersion fills a plain record and the functions after it only read it: parseVersion
 * decides what counts as a version for both the comparison and the platform choice, and
 * safeHTTPURL filters the links handed out. The progress object at the end stands apart and guards
 * its fields with a mutex, so one thread may set them while another takes a snapshot.
 */
#include "core/account/update.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/api/url.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace zv {

// Stops at the first member of the wrong type and returns no partial record. Null data is not an
// error: it gives the default record with empty texts.
Result<serverVersion> decodeServerVersion(const nlohmann::json& data) {
  serverVersion v;
  if (data.is_null()) return v;
  if (!data.is_object()) return fail(format("json: cannot read a version record from %s", data.type_name()));
  struct Text {
    const char* key;
    std::string serverVersion::*field;
  };
  // Each row ties a JSON key to the member it fills, so a new text in serverVersion is decoded
  // only once it has a row here.
  static constexpr Text texts[] = {
      {"version", &serverVersion::version},
      {"windows_version", &serverVersion::windows_version},
      {"mac_version", &serverVersion::mac_version},
      {"android_version", &serverVersion::android_version},
      {"ios_version", &serverVersion::ios_version},
      {"windows_download_url", &serverVersion::windows_download_url},
      {"windows_portable_download_url", &serverVersion::windows_portable_download_url},
      {"mac_download_url", &serverVersion::mac_download_url},
      {"android_download_url", &serverVersion::android_download_url},
      {"ios_download_url", &serverVersion::ios_download_url},
      {"release_notes", &serverVersion::release_notes},
      {"site_url", &serverVersion::site_url},
      {"backup_site_url", &serverVersion::backup_site_url},
  };
  for (const auto& t : texts) {
    auto it = data.find(t.key);
    if (it == data.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(format("json: version record member %s is %s, not a text", t.key, it->type_name()));
    v.*t.field = it->get<std::string>();
  }
  if (auto it = data.find("optional_update"); it != data.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(format("json: version record member optional_update is %s, not a bool", it->type_name()));
    v.optional_update = it->get<bool>();
  }
  return v;
}

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view in) {
  std::string s = std::string(trim_space(in));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view v = s;
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::uint64_t, 3> out{};
  std::size_t n = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (n == 3 || part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    // A number too large for 64 bits sets ec, which makes the whole text no version.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[n]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    ++n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int cmpVersion(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return 0;
  // Compared as numbers from the left, so 1.10 is above 1.9, and 1.6 equals 1.6.0 because
  // parseVersion leaves missing places at zero.
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*x)[i] > (*y)[i]) return 1;
    if ((*x)[i] < (*y)[i]) return -1;
  }
  return 0;
}

std::string updateVersionFor(std::string_view platform, const serverVersion& v) {
  const std::string* version = &v.windows_version;
  const std::string* url = &v.windows_download_url;
  if (platform == "darwin") {
    version = &v.mac_version;
    url = &v.mac_download_url;
  } else if (platform == "android") {
    version = &v.android_version;
    url = &v.android_download_url;
  } else if (platform == "ios") {
    version = &v.ios_version;
    url = &v.ios_download_url;
  }
  if (parseVersion(*version)) return *version;

  // The last element of the address's path, trailing slashes aside.
  std::string path = *url;
  if (auto u = parseURL(*url)) path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // For App-v1.4.2-arm64.dmg the capture is 1.4.2, without the v and the suffix. The character
  // before the numbers may be neither digit nor dot, so 1.2.3.4.exe does not pass as 2.3.4.
  static const RE2 file(R"((?i)(?:^|[^\d.])v?(\d+\.\d+\.\d+)(?:[-_][a-z0-9][a-z0-9._-]*)?\.(?:exe|msi|dmg|pkg|apk|ipa)$)");
  std::string found;
  if (!name.empty() && RE2::PartialMatch(name, file, &found)) return found;
  return v.version;
}

bool safeHTTPURL(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  auto u = parseURL(s);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  if (u->hostname.empty()) return false;
  for (char c : u->hostname)
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return false;
  return true;
}

std::string siteURL(const serverVersion& v) {
  std::string s = std::string(trim_space(v.site_url));
  return safeHTTPURL(s) ? s : std::string();
}

std::map<std::string, std::string> loginLinks(const serverVersion& v) {
  std::map<std::string, std::string> out;
  const std::pair<const char*, const std::string*> links[] = {
      {"site", &v.site_url},
      {"backup", &v.backup_site_url},
      {"windows", &v.windows_download_url},
      {"portable", &v.windows_portable_download_url},
      {"android", &v.android_download_url},
      {"mac", &v.mac_download_url},
  };
  for (const auto& [key, value] : links) {
    std::string s = std::string(trim_space(*value));
    // A link that fails the check gets no entry, so readers must allow for a missing key.
    if (safeHTTPURL(s)) out[key] = s;
  }
  return out;
}

pcUpdateState::Snapshot pcUpdateState::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.phase = phase_.empty() ? "idle" : phase_;
  s.message = message_;
  s.version = version_;
  s.downloaded = downloaded_;
  s.total = total_;
  if (total_ > 0) {
    // The division settles completion first, so the multiplication runs only below total: 50 of
    // 200 gives 25, 300 of 200 gives 100. A negative count is clamped to 0.
    std::int64_t p = downloaded_ / total_ >= 1 ? 100 : downloaded_ * 100 / total_;
    s.percent = static_cast<int>(std::clamp<std::int64_t>(p, 0, 100));
  }
  return s;
}

void pcUpdateState::set(std::string phase, std::string message, std::string version, std::int64_t downloaded,
                        std::int64_t total) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
  message_ = std::move(message);
  version_ = std::move(version);
  downloaded_ = downloaded;
  total_ = total;
}

}  // namespace zv
