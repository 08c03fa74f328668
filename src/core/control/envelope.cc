/*
 * Builds and encodes the control API's replies: jok and jerr shape the object, and writeJSON sends
 * it with status 200 even for an error, so clients have to read the ok member.
 */
#include "core/control/envelope.h"

namespace zv {

std::string dumpJSON(const ojson& v, int indent) {
  return v.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

void writeJSON(HttpResponse& w, const ojson& value) {
  w.status = 200;
  w.set_header("Content-Type", "application/json");
  w.body = dumpJSON(value) + "\n";
}

void writeJSON(HttpResponse& w, const json& value) {
  w.status = 200;
  w.set_header("Content-Type", "application/json");
  w.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

ojson jok(ojson data) {
  ojson o = ojson::object();
  o["ok"] = true;
  o["code"] = 200;
  o["msg"] = "ok";
  o["data"] = std::move(data);
  return o;
}

ojson jerr(std::string_view message, std::string_view field) {
  ojson o = ojson::object();
  o["ok"] = false;
  o["code"] = 0;
  // A message that merely contains the connecting text is cut down to that text and flagged with
  // api_connecting, so a prefix added by a caller does not reach the page.
  bool connecting = message.find(kAPIConnecting) != std::string_view::npos;
  o["msg"] = connecting ? std::string(kAPIConnecting) : std::string(message);
  o["field"] = std::string(field);
  if (connecting) o["api_connecting"] = true;
  return o;
}

std::string splitField(std::string_view bytes) {
  // With exceptions off, bad input gives a discarded value, which is not an object and so returns
  // empty.
  json j = json::parse(bytes, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("field");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace zv
