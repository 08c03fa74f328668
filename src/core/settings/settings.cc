/*
 * Keeps the process-wide settings record and lays a JSON override over it. A table pairs each
 * accepted key with a function that checks the value and stores it. Changes are made on a copy
 * that replaces the record only once the whole document has passed, so a bad file leaves the
 * settings as they were. The secrets are assembled outside the record, so no key can set them.
 */
#include "core/settings/settings.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "brand_name.h"
#include "lib/node/reality_dialer.h"
#include "runtime/format.h"

namespace zv {

namespace {

#include "secrets.inc"

std::mutex g_mu;
// Built on first use, which makes it independent of the order in which other files initialise
// their statics. The build's values are put in here, before a caller can see the record.
Settings& storage() {
  static Settings s = [] {
    Settings d;
    d.port_offset = ZV_DEFAULT_PORT_OFFSET;
    d.brand_name = ZV_BRAND_NAME;
    return d;
  }();
  return s;
}

using json = nlohmann::json;

// One entry per overridable key: how to read it from JSON into the record.
struct Field {
  const char* key;
  // Returns false to reject the value, which makes the whole override fail.
  bool (*apply)(Settings&, const json&);
};

// Taking the member as a template argument gives each key its own plain function, which fits the
// table's function pointer where a capturing lambda would not.
template <std::string Settings::*M>
bool text(Settings& s, const json& v) {
  if (!v.is_string()) return false;
  s.*M = v.get<std::string>();
  return true;
}

template <std::vector<std::string> Settings::*M>
bool list(Settings& s, const json& v) {
  if (!v.is_array()) return false;
  // Gathered aside so that a non-string element leaves the old list intact. An empty array is
  // accepted and clears the list.
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  s.*M = std::move(out);
  return true;
}

bool port(Settings& s, const json& v) {
  if (!v.is_number_integer()) return false;
  // An unsigned number too large for long long turns negative here and is rejected by the range
  // check below.
  auto p = v.get<long long>();
  if (p <= 0 || p > 65535) return false;
  s.api_port = static_cast<int>(p);
  return true;
}

bool offset(Settings& s, const json& v) {
  // Decimal text like the build-time value; a number is accepted too.
  if (v.is_string()) {
    s.port_offset = v.get<std::string>();
    return true;
  }
  if (v.is_number_integer()) {
    s.port_offset = std::to_string(v.get<long long>());
    return true;
  }
  return false;
}

bool realityVersion(Settings& s, const json& v) {
  // The parse serves only as a check; the text is stored as given.
  if (!v.is_string() || !node::parseRealityVersion(v.get<std::string>())) return false;
  s.reality_version = v.get<std::string>();
  return true;
}

bool scale(Settings& s, const json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  // Zero is refused because it would shrink each scaled() duration to nothing. The negated form
  // would reject NaN too.
  if (!(d > 0)) return false;
  s.time_scale = d;
  return true;
}

constexpr Field kFields[] = {
    {"api_host_label", text<&Settings::api_host_label>},
    {"primary_root", text<&Settings::primary_root>},
    {"gateway_base", text<&Settings::gateway_base>},
    {"lambda_region", text<&Settings::lambda_region>},
    {"lambda_function", text<&Settings::lambda_function>},
    {"lambda_endpoint", text<&Settings::lambda_endpoint>},
    {"api_port", port},
    {"probe_ip_url", text<&Settings::probe_ip_url>},
    {"probe_204_url", text<&Settings::probe_204_url>},
    {"test_ip_addr", text<&Settings::test_ip_addr>},
    {"china_domain_sources", list<&Settings::china_domain_sources>},
    {"china_ip_sources", list<&Settings::china_ip_sources>},
    {"dist_code", text<&Settings::dist_code>},
    {"reality_version", realityVersion},
    {"port_offset", offset},
    {"brand_name", text<&Settings::brand_name>},
    {"brand_folder", text<&Settings::brand_folder>},
    {"time_scale", scale},
};

// XORs the two halves byte by byte. Both must hold at least n bytes; the length comes from n, not
// from a terminator, so zero bytes in the result are kept.
std::string unmask(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

}  // namespace

const Settings& settings() { return storage(); }

void set_settings(Settings s) {
  std::lock_guard lock(g_mu);
  storage() = std::move(s);
}

Result<void> apply_settings_json(Settings& s, std::string_view text, const LogFn& log) {
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("settings: not valid JSON");
  if (!doc.is_object()) return fail("settings: not a JSON object");
  Settings next = s;  // all or nothing
  for (const auto& [key, value] : doc.items()) {
    const Field* f = nullptr;
    for (const auto& c : kFields)
      if (key == c.key) f = &c;
    if (!f) {
      if (log) log(format("settings: unknown key %q", key));
      continue;
    }
    if (!f->apply(next, value)) return fail(format("settings: bad value for %q", key));
  }
  s = std::move(next);
  return {};
}

Result<void> load_settings_override(const LogFn& log) {
  const char* path = std::getenv("ZORVANE_SETTINGS");
  // An unset or empty variable counts as success and changes nothing.
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(format("bad settings %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // Starts from the current record, so keys absent from the file keep their values.
  Settings s = settings();
  if (auto r = apply_settings_json(s, ss.str(), log); !r)
    return fail(Error::with_cause(format("bad settings %s", path), r.error()));
  set_settings(std::move(s));
  return {};
}

std::string base_secret() { return unmask(kBaseSecretA, kBaseSecretB, sizeof kBaseSecretA); }
std::string lambda_key_text() { return unmask(kLambdaKeyA, kLambdaKeyB, sizeof kLambdaKeyA); }

}  // namespace zv
