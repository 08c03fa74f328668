// The backend's version record and the rules read from it: which version is
// the newest for a platform, how versions compare, and which site and
// download links may be offered. Pure; the routes that fetch the record live
// with the control server.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace zv {

// The data of the backend's "config" answer when asked for versions.
struct serverVersion {
  std::string version;
  std::string windows_version, mac_version, android_version, ios_version;
  std::string windows_download_url, windows_portable_download_url, mac_download_url, android_download_url,
      ios_download_url;
  std::string release_notes;
  bool optional_update = false;
  std::string site_url, backup_site_url;
};

// Decodes the record; a member of the wrong type is an error, absent and
// null members stay empty.
Result<serverVersion> decodeServerVersion(const nlohmann::json& data);

// "v1.6" -> {1, 6, 0}: trimmed, lower-cased, one leading "v" dropped, one
// to three dot-separated decimal numbers. nullopt for anything else.
std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view s);
// 1, 0 or -1; 0 when either side is not a version.
int cmpVersion(std::string_view a, std::string_view b);

// The newest version for a platform ("darwin", "android", "ios", anything
// else: Windows): its own version when it parses, else the version in its
// download address's file name, else the generic one.
std::string updateVersionFor(std::string_view platform, const serverVersion& v);

// An http or https URL with a host.
bool safeHTTPURL(std::string_view s);

// The trimmed web site address when it is a safe one, else empty.
std::string siteURL(const serverVersion& v);
// The links the pages may offer (site, backup, windows, portable, android,
// mac), trimmed, each only when safe. The iOS address is never offered.
std::map<std::string, std::string> loginLinks(const serverVersion& v);

// The state of an automatic update. This client never downloads one: the
// update check only clears required, and a connect is refused while it is
// set.
class pcUpdateState {
 public:
  std::atomic<bool> required{false};

  struct Snapshot {
    std::string phase, message, version;
    std::int64_t downloaded = 0, total = 0;
    int percent = 0;
  };
  Snapshot snapshot() const;
  // Test and future-download hook: sets the progress fields.
  void set(std::string phase, std::string message, std::string version, std::int64_t downloaded,
           std::int64_t total);

 private:
  mutable std::mutex mu_;
  std::string phase_, message_, stage_, version_, nonce_;
  std::int64_t downloaded_ = 0, total_ = 0;
};

}  // namespace zv
