// The JSON replies of the control API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/control/http.h"

namespace zv {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr const char* kAPIConnecting = "网络连接中，请稍后";

// Status 200, application/json, the value and a line break.
void writeJSON(HttpResponse& w, const ojson& value);
void writeJSON(HttpResponse& w, const json& value);

ojson jok(ojson data);
ojson jerr(std::string_view message, std::string_view field = "");
// The `field` member of a JSON object, or empty.
std::string splitField(std::string_view bytes);

// Encodes JSON as the API does: invalid UTF-8 becomes U+FFFD instead of failing.
std::string dumpJSON(const ojson& v, int indent = -1);

}  // namespace zv
