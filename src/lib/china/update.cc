#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/china/china.h"
#include "lib/china/fetch.h"
#include <boost/asio/thread_pool.hpp>

#include "runtime/async_mutex.h"
#include "runtime/format.h"

namespace zv::china {

namespace {

namespace fs = std::filesystem;

AsyncMutex& update_mutex() {
  static AsyncMutex m;
  return m;
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

std::chrono::system_clock::time_point mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

Error errno_error(std::string_view op, const fs::path& p) {
  return Error::with_cause(format("%s %s: %s", op, p.string(), std::strerror(errno)),
                           Error::from(std::error_code(errno, std::generic_category())));
}

// Writes path + ".tmp", flushes it to disk and renames it over path, so a
// reader sees the old file or the new one, never a part.
Result<void> write_atomic(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error("open", tmp));
  ::fchmod(fd, 0644);  // an old temp file may carry other bits
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = errno_error("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = errno_error("sync", tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = errno_error("rename", tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // The rename itself survives a crash only once the folder is synced.
  if (int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(const std::string& s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool plausible(const Info& i) { return i.Domains >= kMinDomains && i.IPRanges >= kMinIPRanges; }

struct Stored {
  std::shared_ptr<RuleSet> set;
  bool changed = false;
};

// Parses a downloaded pair and, when plausible, writes it to dir.
Task<Result<Stored>> parse_and_store(std::string dir, std::string domains, std::string ips) {
  auto set = RuleSet::parse(domains, ips);
  // A list in another format (a dnsmasq file, a web page) would otherwise
  // install thousands of junk suffixes that pass the size check.
  if (const auto& d = set->domains(); !mostly_names(d))
    co_return fail(format("china: downloaded domain list is not in the domain-list format (%d of %d lines name a "
                          "domain), keeping current",
                          d.named, d.lines));
  if (!plausible(set->info()))
    co_return fail(format("china: downloaded rules look wrong (%d domains, %d ranges), keeping current",
                          set->info().Domains, set->info().IPRanges));

  std::error_code ec;
  const fs::path d(dir);
  if (!fs::is_directory(d, ec)) {
    fs::create_directories(d, ec);
    if (ec) co_return fail(Error::wrap(format("mkdir %s", dir), Error::from(ec)));
    fs::permissions(d, fs::perms(0755), ec);
  }
  std::string old_domains, old_ips;
  read_file(d / kDomainsFile, old_domains);
  read_file(d / kIPsFile, old_ips);
  const bool changed = sha256(old_domains) != sha256(domains) || sha256(old_ips) != sha256(ips);

  if (auto w = write_atomic(d / kDomainsFile, domains); !w) co_return fail(w.error());
  if (auto w = write_atomic(d / kIPsFile, ips); !w) co_return fail(w.error());
  co_return Stored{std::move(set), changed};
}

// One thread for the blocking part of updates (they are serialised anyway).
asio::thread_pool& worker() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

Result<void> LoadCached(const std::string& dir) {
  const fs::path dpath = fs::path(dir) / kDomainsFile;
  std::string domains, ips;
  if (!read_file(dpath, domains) || !read_file(fs::path(dir) / kIPsFile, ips))
    return fail("china: no cached rules");
  auto set = RuleSet::parse(domains, ips);
  if (!plausible(set->info()))
    return fail(format("china: cached rules look truncated (%d domains, %d ranges)", set->info().Domains,
                       set->info().IPRanges));
  set->info().Source = "downloaded";
  set->info().UpdatedAt = mtime(dpath);
  install(std::move(set));
  return {};
}

Task<Result<bool>> Update(Context ctx, std::string dir, Sources sources) {
  auto guard = co_await update_mutex().lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));

  auto domains = co_await fetch_first(ctx, sources.domains);
  if (!domains) co_return fail_wrap("china: download domains", domains.error());
  auto ips = co_await fetch_first(ctx, sources.ips);
  if (!ips) co_return fail_wrap("china: download IPs", ips.error());

  // Parsing, hashing and the synced writes take tens of milliseconds: they
  // run on the worker thread so the caller's I/O thread keeps serving.
  auto stored = co_await asio::co_spawn(worker(), parse_and_store(dir, std::move(*domains), std::move(*ips)),
                                        asio::use_awaitable);
  if (!stored) co_return fail(stored.error());
  auto [set, changed] = std::move(*stored);
  set->info().Source = "downloaded";
  set->info().UpdatedAt = std::chrono::system_clock::now();
  install(std::move(set));
  co_return changed;
}

namespace {

std::string local_minutes(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

Task<void> auto_update_loop(Context ctx, std::string dir, Sources sources, LogFn log, AutoUpdateTiming timing) {
  if (co_await wait_any(ctx, nullptr, timing.first_check) == WaitOutcome::cancelled) co_return;
  for (;;) {
    // A successful download stamps the domain file, which keeps further
    // downloads away until the local date changes; a failed one is retried
    // on the next tick.
    if (!updated_today(dir)) {
      auto r = co_await Update(ctx.with_timeout(timing.update_timeout), dir, sources);
      if (ctx.done()) co_return;
      if (!r) {
        log(format("china rules: update failed: %v", r.error().message()));
      } else {
        const Info i = CurrentInfo();
        log(format("china rules: updated (changed=%v, %d domains, %d IP ranges)", *r, i.Domains, i.IPRanges));
      }
    }
    if (co_await wait_any(ctx, nullptr, timing.interval) == WaitOutcome::cancelled) co_return;
  }
}

}  // namespace

bool updated_today(const std::string& dir) {
  std::error_code ec;
  auto ft = fs::last_write_time(fs::path(dir) / kDomainsFile, ec);
  if (ec) return false;
  const std::time_t then = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(ft)));
  const std::time_t now = std::time(nullptr);
  std::tm a{}, b{};
  localtime_r(&then, &a);
  localtime_r(&now, &b);
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

void StartAutoUpdate(TaskGroup& tasks, std::string dir, Sources sources, LogFn log, AutoUpdateTiming timing) {
  if (auto r = LoadCached(dir); !r) {
    const Info i = CurrentInfo();
    log(format("china rules: using built-in lists (%d domains, %d IP ranges)", i.Domains, i.IPRanges));
  } else {
    const Info i = CurrentInfo();
    log(format("china rules: using downloaded lists (%d domains, %d IP ranges, %s)", i.Domains, i.IPRanges,
               local_minutes(i.UpdatedAt)));
  }
  // Not a coroutine itself: the loop gets its state as parameters, so the
  // closure's lifetime does not matter.
  tasks.spawn([dir = std::move(dir), sources = std::move(sources), log = std::move(log), timing](Context ctx) {
    return auto_update_loop(std::move(ctx), dir, sources, log, timing);
  });
}

}  // namespace zv::china
