/*
 * Serves the update and site-link routes as JSON. Each route that needs the backend's version
 * record fetches it again through fetchServerVersion, so a changed address or version takes effect
 * on the next request and nothing is cached here. A failure is answered with a message from the
 * header followed by the error text, and a download or site address is opened in the browser by
 * this process, not by the caller. The handlers keep a reference to the control they are built
 * with, so it must outlive the router that holds them.
 */
#include "core/control/update_routes.h"

#include <openssl/sha.h>

#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/api/url.h"
#include "core/control/envelope.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "platform/opener.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace zv {

namespace {


// The digest goes to format as a view with an explicit length, because its raw bytes may include
// zeros that would end a C string early.
std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return format("%x", std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}


// Text that is not JSON, and JSON that is not an object, both become an empty object, so a handler
// can look up keys without checking the type first.
nlohmann::json bodyOf(const HttpRequest& req) {
  auto j = parseJSONOrDiscarded(req.body);
  return j.is_object() ? j : nlohmann::json::object();
}

ojson linksJSON(const std::map<std::string, std::string>& links) {
  ojson o = ojson::object();
  for (const auto& [k, v] : links) o[k] = v;
  return o;
}

// The record's failure ends the request before anything is compared. On success the shared update
// state is also touched: its required flag is cleared, in line with the false that the answer
// reports.
HttpHandler updateCheckHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    auto v = co_await fetchServerVersion(c);
    if (!v) {
      writeJSON(w, jerr(kMsgNoVersion + v.error().message()));
      co_return;
    }
    const std::string latest = std::string(trim_space(v->version));
    const std::string current = clientVersion();
    // All three conditions must hold. A newer version without an acceptable macOS download address
    // gives has_update false, although the answer still shows that version as latest.
    const bool has_update = !latest.empty() && cmpVersion(latest, current) == 1 && safeHTTPURL(v->mac_download_url);
    c.pcUpdate.required.store(false);
    writeJSON(w, jok(ojson{{"current", current},
                           {"latest", latest},
                           {"has_update", has_update},
                           {"required", false},
                           {"automatic", false},
                           {"android_apk", false},
                           {"release_notes", v->release_notes},
                           {"site", siteURL(*v)},
                           {"login_links", linksJSON(loginLinks(*v))}}));
  };
}

HttpHandler updateDownloadHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    auto v = co_await fetchServerVersion(c);
    if (!v) {
      writeJSON(w, jerr(kMsgNoVersion + v.error().message()));
      co_return;
    }
    // Checked before the browser is involved, so a missing or unacceptable address gives its own
    // message instead of a failure to open.
    if (!safeHTTPURL(v->mac_download_url)) {
      writeJSON(w, jerr(kMsgNoDownload));
      co_return;
    }
    if (auto r = co_await platform::open_url(Context::background(), v->mac_download_url); !r) {
      writeJSON(w, jerr(kMsgNoBrowser + r.error().message()));
      co_return;
    }
    writeJSON(w, jok(ojson{{"url", v->mac_download_url}, {"opened", true}, {"android_apk", false}}));
  };
}

HttpHandler updateStatusHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    // One snapshot feeds all six fields, so the answer does not mix values read at different
    // moments.
    auto s = c.pcUpdate.snapshot();
    writeJSON(w, jok(ojson{{"phase", s.phase},
                           {"message", s.message},
                           {"downloaded", s.downloaded},
                           {"total", s.total},
                           {"percent", s.percent},
                           {"version", s.version}}));
    co_return;
  };
}

HttpHandler updateApplyHandler() {
  return [](const HttpRequest&, HttpResponse& w) -> Task<void> {
    writeJSON(w, jerr(kMsgApplyRefused));
    co_return;
  };
}

// The request names a link by key and never supplies an address itself: the address opened comes
// from the backend's record. The key is checked first, so an unknown one is refused without asking
// the backend.
HttpHandler openSiteHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    auto in = bodyOf(req);
    std::string link;
    if (auto it = in.find("link"); it != in.end() && it->is_string()) link = it->get<std::string>();
    // A body without a link, with a link that is not a string or with an empty one means the main
    // site.
    if (link.empty()) link = "site";
    // Serves two purposes: its keys are the link names accepted, and its values are the messages
    // for a known link the backend has no address for. A new kind of link must be added here or it
    // is refused.
    static const std::map<std::string, const char*> missing = {
        {"site", "官网地址未配置，请联系客服"},  {"backup", "备用官网地址未配置，请联系客服"},
        {"windows", "下载地址未配置，请联系客服"}, {"portable", "下载地址未配置，请联系客服"},
        {"android", "下载地址未配置，请联系客服"}, {"mac", "下载地址未配置，请联系客服"},
    };
    auto known = missing.find(link);
    if (known == missing.end()) {
      writeJSON(w, jerr(kMsgBadLink));
      co_return;
    }
    auto v = co_await fetchServerVersion(c);
    if (!v) {
      writeJSON(w, jerr(kMsgNoLink + v.error().message()));
      co_return;
    }
    auto links = loginLinks(*v);
    auto it = links.find(link);
    if (it == links.end()) {
      writeJSON(w, jerr(known->second));
      co_return;
    }
    if (auto r = co_await platform::open_url(Context::background(), it->second); !r) {
      writeJSON(w, jerr(kMsgNoBrowser + r.error().message()));
      co_return;
    }
    writeJSON(w, jok(ojson{{"url", it->second}, {"opened", true}}));
  };
}

}  // namespace

// The device hash and the version go out together or not at all. Without a device ID and with dist
// "x" the result is dist=x&platform=mac; with an ID, current_version comes first and update_device
// last. New keys must be inserted at their alphabetical place, since nothing sorts the list.
std::string versionQuery(const std::string& deviceID, const std::string& version, const std::string& dist) {
  // Keys in alphabetical order.
  std::vector<std::pair<std::string, std::string>> q;
  if (!deviceID.empty()) q.emplace_back("current_version", version);
  if (!dist.empty()) q.emplace_back("dist", dist);
  q.emplace_back("platform", "mac");
  if (!deviceID.empty()) q.emplace_back("update_device", sha256Hex(deviceID));
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

Task<Result<serverVersion>> fetchServerVersion(control& c) {
  const std::string query = versionQuery(c.config().DeviceID, clientVersion(), settings().dist_code);
  nlohmann::json data;
  auto r = co_await c.acct->call(false, "GET", std::string(backend::kConfig) + "?" + query, "", std::nullopt, &data);
  // Two kinds of failure: the call itself did not succeed, or the backend answered with a code
  // other than OK, in which case its own message becomes the error.
  if (!r) co_return fail(r.error());
  if (r->code != backend::kCodeOK) co_return fail(Error(r->msg));
  // An answer without data is decoded as JSON null, so the decoder decides what a missing record
  // means.
  auto v = decodeServerVersion(r->data.empty() ? nlohmann::json() : data);
  if (!v) co_return fail(v.error());
  v->version = updateVersionFor("darwin", *v);
  co_return v;
}

void addUpdateRoutes(Router& r, control& c) {
  r.handle("/v1/update/check", updateCheckHandler(c));
  r.handle("/v1/update/download", updateDownloadHandler(c));
  r.handle("/v1/update/status", updateStatusHandler(c));
  r.handle("/v1/update/apply", updateApplyHandler());
  r.handle("/v1/open_site", openSiteHandler(c));
}

}  // namespace zv
