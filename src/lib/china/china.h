// Mainland-China and LAN decisions for the routing of the local proxies.
// One current rule set (replaced atomically, read without locks) answers the
// lookups; until cached or downloaded lists are installed the built-in lists,
// compiled into the program, answer them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/china/rules.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/tasks.h"

namespace zv::china {

// Cache file names inside the directory given to LoadCached / Update.
inline constexpr std::string_view kDomainsFile = "china-domains.txt";
inline constexpr std::string_view kIPsFile = "china-ips.txt";
// A list pair below either count is taken as cut short and refused.
inline constexpr int kMinDomains = 50000;
inline constexpr int kMinIPRanges = 3000;

// A host as the client asked for it: name or address, brackets optional.
bool IsChineseHost(std::string_view host);
// 4 bytes, or 16 bytes holding an IPv4-mapped address; any other IPv6 is false.
bool IsChineseIP(std::span<const std::uint8_t> ip);
bool IsChineseDomain(std::string_view name);
bool IsLAN(std::string_view host);

// Statistics of the current set, else of the built-in set.
Info CurrentInfo();

// Installs the cached lists of dir when they look complete.
Result<void> LoadCached(const std::string& dir);

// Download sources, tried in order for each list.
struct Sources {
  std::vector<std::string> domains;
  std::vector<std::string> ips;
};

// Downloads both lists, checks them, writes them to dir and installs them.
// Returns whether the lists differ from the cached ones. One at a time.
Task<Result<bool>> Update(Context ctx, std::string dir, Sources sources);

struct AutoUpdateTiming {
  Duration first_check = std::chrono::seconds(20);  // after start
  Duration interval = std::chrono::hours(1);        // between later checks
  Duration update_timeout = std::chrono::seconds(180);
};

// Loads the cached lists of dir, logs which lists serve, and starts a task on
// tasks that downloads fresh lists when the cached ones are not from today
// (local date), first after timing.first_check and then every interval. The
// task ends with the group.
void StartAutoUpdate(TaskGroup& tasks, std::string dir, Sources sources, LogFn log,
                     AutoUpdateTiming timing = {});

// Whether dir's cached domain list was written on today's local date.
bool updated_today(const std::string& dir);

// The built-in set (built once, on first use).
const RuleSet& builtin_rules();
// Installs a set as current; null goes back to the built-in lists.
void install(std::shared_ptr<const RuleSet> set);

namespace detail {
// The compiled-in gzip streams.
extern const std::string_view builtin_domains_gz;
extern const std::string_view builtin_ips_gz;
}  // namespace detail

// Decompresses a gzip stream; empty when it does not decode.
std::string gunzip(std::string_view gz);

}  // namespace zv::china
