// The desktop's proxy settings, pointed at the local proxies while connected.
//
// Whether a setting belongs to the client is decided each time from what the
// system reports: only settings that still point at our listeners are ever
// switched off, so a proxy the user set for something else survives. Every
// operation here blocks on external programs run through the command runner;
// callers on an I/O thread go through SystemProxy (network.h), which runs
// them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zv::platform {

// True when report (one proxy kind as the system prints it: "Enabled: Yes",
// "Server: 127.0.0.1", "Port: 9910" lines) is switched on and names address
// (host:port). IP addresses compare as addresses (an IPv4 address equals its
// IPv4-mapped IPv6 form), names ignoring case, ports as text.
bool proxyPointsToClient(std::string_view report, std::string_view address);

// True when host and port name the listener address: the comparison of
// proxyPointsToClient without the on/off state.
bool sameListener(std::string_view host, std::string_view port, std::string_view address);

// One desktop's proxy settings.
class ProxySettings {
 public:
  virtual ~ProxySettings() = default;
  virtual std::string name() const = 0;
  // The desktop's current proxy mode, to give back when ours is cleared
  // ("" where the system keeps no single mode).
  virtual Result<std::string> mode() = 0;
  virtual Result<void> set(const std::string& socksAddr, const std::string& httpAddr) = 0;
  // Switches off what still points at the listeners. previousMode is the
  // mode recorded before set ("" when unknown).
  virtual Result<void> clearOwned(const std::string& socksAddr, const std::string& httpAddr,
                                  const std::string& previousMode) = 0;
};

// macOS: `networksetup` on every enabled network service.
namespace mac {

// Runs program with args directly (no shell) and waits for it; output is
// discarded. A non-zero exit status is an error.
Result<void> run(const std::string& program, const std::vector<std::string>& args);

// The enabled network services, in the tool's order.
Result<std::vector<std::string>> networkServices();

Result<void> setSystemProxy(std::string_view socksAddr, std::string_view httpAddr);
Result<void> clearSystemProxy(std::string_view socksAddr, std::string_view httpAddr);

using ServiceLister = std::function<Result<std::vector<std::string>>()>;
// (read option, service) -> the tool's report of that kind.
using ProxyReader = std::function<Result<std::string>(const std::string&, const std::string&)>;
// (state option, service, "on"/"off")
using StateSetter = std::function<Result<void>(const std::string&, const std::string&, const std::string&)>;

Result<void> clearOwnedSystemProxy(std::string_view socksAddr, std::string_view httpAddr,
                                   const ServiceLister& list, const ProxyReader& read,
                                   const StateSetter& setState);

}  // namespace mac

std::unique_ptr<ProxySettings> macProxySettings();

// GNOME and the desktops built on its settings: `gsettings` on
// org.gnome.system.proxy.
std::unique_ptr<ProxySettings> gnomeProxySettings();
// KDE Plasma: kioslaverc through kwriteconfig5 / kreadconfig5.
std::unique_ptr<ProxySettings> kdeProxySettings();

// The Linux desktop in use: KDE when it is the current desktop, else the
// GNOME settings when a session bus serves them; null when neither.
std::unique_ptr<ProxySettings> linuxDesktopProxySettings();

// The settings of the desktop this process runs in, or null when there is
// none it can change.
std::unique_ptr<ProxySettings> desktopProxySettings();

// The record of settings the client has made and not yet taken back, kept in
// the configuration folder so that a client that died while connected can
// clean up at its next start.
struct ProxyRecord {
  std::string socksAddr;
  std::string httpAddr;
  std::string previousMode;
};

inline constexpr std::string_view kProxyRecordFile = "system-proxy.rec";

std::optional<ProxyRecord> readProxyRecord(const std::filesystem::path& dir);
Result<void> writeProxyRecord(const std::filesystem::path& dir, const ProxyRecord& rec);
void removeProxyRecord(const std::filesystem::path& dir);

// At start-up: when a record is left over, switches off what still points at
// the recorded listeners, gives back the recorded mode and drops the record
// (kept when the clear failed, to try again next time). Logs what it did.
void recoverSystemProxy(const std::filesystem::path& dir, ProxySettings* settings);
void recoverSystemProxy(const std::filesystem::path& dir);

}  // namespace zv::platform
