/*
 * Serves the embedded web pages over the control server. The handler turns a request path into an
 * embedded file name, looks it up, and replies with the bytes and a content type taken from the
 * extension. It keeps no state besides the folder record it was built with.
 */
#include "core/control/gui.h"

extern const zv::EmbeddedFile zv_dist_files[];
extern const std::size_t zv_dist_files_count;

namespace zv {

EmbeddedFolder distFiles() { return {zv_dist_files, zv_dist_files_count}; }

std::string contentTypeFor(std::string_view name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last dot counts: "app.min.JS" gives ".JS", lowered to ".js" before the table lookup.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The lambda copies just the pointer and the count, so the file table must outlive the handler.
HttpHandler guiHandler(EmbeddedFolder dist) {
  return [dist](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (!dist.files) {
      w.text(500, "open dist: embedded folder unavailable");
      co_return;
    }
    std::string_view name = req.path;
    if (name == "/" || name == "/index.html") {
      name = "/index.html";
    }
    // The lookup name has no leading slash: "/index.html" is searched as "index.html".
    name.remove_prefix(1);
    auto data = find_embedded(dist.files, dist.count, name);
    if (!data || name.empty()) {
      w.text(404, "404 page not found");
      co_return;
    }
    w.status = 200;
    w.set_header("Content-Type", name == "index.html" ? "text/html; charset=utf-8" : contentTypeFor(name));
    w.body = std::string(*data);
    co_return;
  };
}

}  // namespace zv
