/*
 * Keeps two text lists in memory, each whole and cut short, and answers GET requests for them over
 * HTTP. load reads the files once, and the strings do not change afterwards. The switches and
 * counters are atomics, so a flipped switch takes effect from the next request on. The handler
 * holds a pointer to the Mirror, which must outlive it.
 */
#include "sandbox/mirror.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/format.h"

namespace zv::sandbox {

namespace {

Result<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(format("mirror: cannot read %s", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// With n = 2, "a\nb\nc" moves pos to 2 and then 4, giving "a\nb\n". A last line without a line
// feed counts as a line, and a text shorter than n lines comes back whole.
std::string Mirror::first_lines(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    auto nl = text.find('\n', pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return text.substr(0, pos);
}

Result<std::unique_ptr<Mirror>> Mirror::load(Options opts) {
  std::unique_ptr<Mirror> m(new Mirror());
  const std::filesystem::path dir(opts.data_dir);
  auto d = read_all(dir / "china-domains.txt");
  if (!d) return fail(d.error());
  auto i = read_all(dir / "china-ips.txt");
  if (!i) return fail(i.error());
  m->domains_ = std::move(*d);
  m->ips_ = std::move(*i);
  m->domains_cut_ = first_lines(m->domains_, opts.truncated_lines);
  m->ips_cut_ = first_lines(m->ips_, opts.truncated_lines);
  return m;
}

HttpHandler Mirror::handler() {
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    const bool domains = req.path == kMirrorDomainsPath;
    if (!domains && req.path != kMirrorIPsPath) {
      w.text(404, "not found");
      co_return;
    }
    if (req.method != "GET") {
      w.text(405, "method not allowed");
      co_return;
    }
    // Being down wins over being truncated, and counts as refused. Wrong paths and methods were
    // answered above and count nowhere.
    if (down_.load()) {
      refused_.fetch_add(1);
      w.text(503, "mirror down");
      co_return;
    }
    // Read once, so the counter and the body agree even if the switch flips meanwhile.
    const bool cut = truncated_.load();
    (cut ? served_truncated_ : served_full_).fetch_add(1);
    w.status = 200;
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.body = domains ? (cut ? domains_cut_ : domains_) : (cut ? ips_cut_ : ips_);
  };
}

nlohmann::ordered_json Mirror::stats() const {
  return {{"served_full", served_full_.load()},
          {"served_truncated", served_truncated_.load()},
          {"refused", refused_.load()},
          {"truncated", truncated_.load()},
          {"down", down_.load()}};
}

}  // namespace zv::sandbox
