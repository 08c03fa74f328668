// Finding a working base address of the account backend: a race between the
// sources of its configuration document (the cached base, the built-in
// primary, the cloud function, and after a head start the API gateway), the
// check of an announced root, the URL rules that turn documents, cache
// entries and bases into one another, and the sealed cache file that
// remembers the last good base together with the signed-in account.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http_client.h"
#include "core/config/config.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace zv {

// ---- Race options ----------------------------------------------------------

struct apiRaceOptions {
  std::string Racer = "auto";
  Duration Timeout = 8s;
  bool NoCache = false;
  std::string Proxy;
  std::string CachePath;
  std::string ForceURL;
  std::string gatewayBase;
  std::string failedBase;
  bool recovering = false;
  bool probeOnly = false;

  // Overridable for tests: the head start of the primary sources over the
  // gateway, and the limit of checking an announced root.
  Duration grace = 2s;
  Duration checkLimit = 1500ms;
  LogFn log;  // the process log when empty
};

// Reads ZORVANE_API_URL, ZORVANE_API_RACER, ZORVANE_API_TIMEOUT,
// ZORVANE_API_NO_CACHE and ZORVANE_API_PROXY over the defaults.
apiRaceOptions apiRaceOptionsFromEnv(std::string cachePath);
bool automatic(const apiRaceOptions& o);
// False for the gateway base and for the base that just failed.
bool canUsePrimary(const apiRaceOptions& o, std::string_view base);

// ---- Built-in addresses ----------------------------------------------------

// "https://" + label + "." + root, with ":port" when the api_port setting is
// not 443.
std::string apiHostBase(std::string_view root);
std::string builtinPrimaryBase();
std::string builtinPrimaryConfigURL();

// ---- URL operations (pure) -----------------------------------------------

bool validURL(std::string_view s);
std::string urlSchemeHost(std::string_view s);
std::string apiURLToBase(std::string_view s);
std::string apiBaseToURL(std::string_view s);
std::string apiConfigURL(std::string_view s);
std::string apiRootFromBase(std::string_view s);
// nullopt: not ok; "" : ok without a root; otherwise the root's base.
std::optional<std::string> parseFirstAPI(std::string_view data);
std::optional<std::string> normalizeAPIRoot(std::string_view s);
bool isLocalURL(std::string_view s);
bool equalURL(std::string_view a, std::string_view b);
std::string shortHost(std::string_view s);

// Removes an envelope ({code,data,msg} or {statusCode,body}) around a
// configuration document.
Result<std::string> unwrapAny(std::string_view data);

// ---- Race records ------------------------------------------------------------

struct raceResult {
  std::string name;
  std::string data;  // the unwrapped configuration document
  Duration elapsed{};
  std::optional<Error> err;
};

// A base with its route label, or the failure (line names the failed route).
struct apiResult {
  std::string base;
  std::string line;
  std::optional<Error> err;
};

struct raceSource {
  std::string name;
  std::function<Task<raceResult>(Context)> fn;
};

// A fresh transport with the proxy (empty: the environment's; unparsable:
// none), certificates verified, the total limit per request, and no redirect
// followed.
HttpClient newRaceClient(std::string_view proxy, Duration limit);

Task<raceResult> fetchAPIConfig(Context ctx, const HttpClient& client, std::string url, int redirects);

using apiResolver = std::function<Task<apiResult>(Context, apiRaceOptions)>;

Task<apiResult> resolveAPIBase(Context ctx, apiRaceOptions o);
using apiRun = std::function<Task<apiResult>(Context)>;
Task<apiResult> resolvePreferredAPI(Context ctx, Duration grace, apiRun primary, apiRun gateway);
Task<apiResult> resolvePrimaryAPI(Context ctx, Duration limit, apiRaceOptions o);
Task<apiResult> probeAPIGateway(Context ctx, Duration limit, apiRaceOptions o);
// The race itself over the given sources; exposed so tests can hand it
// sources of their own.
Task<apiResult> raceAPIResults(Context ctx, std::vector<raceSource> sources, std::string cachedURL,
                               const HttpClient& check, apiRaceOptions o);
Task<apiResult> validateAPICandidateWithOptions(Context ctx, std::string source, std::string cachedURL,
                                                const HttpClient& check, raceResult r,
                                                const apiRaceOptions& o);

// ---- The sealed cache file ---------------------------------------------------

struct apiCache {
  std::string URL;
  std::string Root;
  std::string Token;
  std::string Email;
  std::string SavedAt;
  std::string LearnedFrom;
};

inline constexpr const char* kAPICacheFile = "cache.bin";
inline constexpr const char* kAPICacheInvalid = "缓存内容无效，已删除";
inline constexpr const char* kAPICacheBadSuffix = ".bad";

// "cache.bin" beside the configuration file; set once at start-up.
std::filesystem::path apiCachePath();
void setAPICacheDir(std::filesystem::path dir);

std::string encodeAPICache(const apiCache& c);
// nullopt: no file. A file that cannot be opened is moved to "cache.bin.bad"
// (logged through log, the process log when empty) and counts as none; one
// that opens but holds no valid record is deleted and an error.
Result<std::optional<apiCache>> loadAPICache(const std::filesystem::path& path, const LogFn& log = {});
Result<void> saveAPICache(const std::filesystem::path& path, std::string_view base, std::string_view learnedFrom);
Result<void> saveAPIState(const Config& cfg);
Result<void> saveAPIStateAt(const std::filesystem::path& path, const Config& cfg);

}  // namespace zv
