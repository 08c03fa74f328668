// What global mode changes on the system besides its own device, kept in a
// crash record in the configuration folder: written (atomically) before the
// change, removed after it has been undone. A client that died while global
// mode was active leaves the record behind, and the next start undoes what it
// names. Also the resolver file handling: /etc/resolv.conf may be a bind
// mount or a link target other programs hold open, so it is always rewritten
// in place, never replaced by a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zv::platform {

inline constexpr std::string_view kTunRecordFile = "global-mode.state";
inline constexpr std::string_view kTunDNSAddress = "10.111.222.53";

// How the system's DNS was pointed at the device.
enum class TunDNSMethod { none, resolved, resolvConf, networksetup };

// networksetup: one network service and the DNS servers it had before they
// were pointed at the device; none means the servers its network provides
// (given back as "Empty").
struct TunServiceDNS {
  std::string service;
  std::vector<std::string> servers;

  bool operator==(const TunServiceDNS&) const = default;
};

struct TunRecord {
  std::string device;
  // Host routes added through gateway (each "a.b.c.d", a /32 route).
  std::string gateway;
  std::vector<std::string> bypass;
  TunDNSMethod dns = TunDNSMethod::none;
  // resolvConf: the file and its contents before the rewrite.
  std::string resolvConfPath;
  std::string resolvConfBackup;
  // networksetup: every service whose servers were changed.
  std::vector<TunServiceDNS> services;

  bool operator==(const TunRecord&) const = default;
};

// One "key value" line per field ("service NAME" followed by that service's
// "server ADDRESS" lines), the old resolver file last, verbatim, after a
// "resolv.conf N" line giving its length in bytes.
std::string encodeTunRecord(const TunRecord& rec);
Result<TunRecord> decodeTunRecord(std::string_view text);

// The record in dir: nullopt when there is none; an error when it is
// unreadable or damaged.
Result<std::optional<TunRecord>> readTunRecord(const std::filesystem::path& dir);
Result<void> writeTunRecord(const std::filesystem::path& dir, const TunRecord& rec);
void removeTunRecord(const std::filesystem::path& dir);

// The resolver file that sends every query to the device.
std::string tunResolvConf();
// True when contents are the file tunResolvConf wrote (as far as the
// nameserver lines go).
bool isTunResolvConf(std::string_view contents);
// Replaces the contents of the file at path through the same inode: open
// without creating, truncate, write, sync.
Result<void> rewriteInPlace(const std::filesystem::path& path, std::string_view contents);
Result<std::string> readWholeFile(const std::filesystem::path& path);

// systemd-resolved answers for this system: its runtime folder exists and
// the resolver file is one of resolved's files or sends queries to its
// local stub (127.0.0.53 or 127.0.0.54).
bool resolvedManagesDNS(const std::filesystem::path& resolvConf, const std::filesystem::path& resolvedRunDir);

}  // namespace zv::platform
