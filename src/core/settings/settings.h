// Build-time settings: every value the client leaves to the build (brand,
// port offset, API hosts, probe targets, rule sources...) in one record with
// its compiled-in defaults. At start-up, a JSON file named by the environment
// variable ZORVANE_SETTINGS may override any of them (tests, the sandbox and
// resellers use it); the two secrets are never taken from that file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/log.h"

namespace zv {

struct Settings {
  std::string api_host_label = "api";
  std::string primary_root = "zorvane.com";
  std::string gateway_base = "https://gw.zorvane.com";
  std::string lambda_region = "ap-southeast-1";
  std::string lambda_function = "zorvane-api-config";
  std::string lambda_endpoint;  // empty: the public Invoke API of the region
  int api_port = 443;
  std::string probe_ip_url = "https://api.ipify.org/";
  std::string probe_204_url = "https://www.gstatic.com/generate_204";
  std::string test_ip_addr = "api.ipify.org:80";
  // Mirrors first, the repository's raw file last. The domain source is a
  // list in the domain-list format ("full:", "regexp:" and plain lines).
  std::vector<std::string> china_domain_sources = {
      "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt",
      "https://fastly.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt",
      "https://gcore.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt",
      "https://raw.githubusercontent.com/Loyalsoldier/v2ray-rules-dat/release/direct-list.txt",
  };
  std::vector<std::string> china_ip_sources = {
      "https://cdn.jsdelivr.net/gh/17mon/china_ip_list@master/china_ip_list.txt",
      "https://fastly.jsdelivr.net/gh/17mon/china_ip_list@master/china_ip_list.txt",
      "https://gcore.jsdelivr.net/gh/17mon/china_ip_list@master/china_ip_list.txt",
      "https://raw.githubusercontent.com/17mon/china_ip_list/master/china_ip_list.txt",
  };
  std::string dist_code = "ZV000001";
  // The client version shown to REALITY relays (three numbers of 0 to 255);
  // current relays refuse versions older than 26.3.27.
  std::string reality_version = "26.7.28";
  std::string port_offset = "0";  // the build's value is applied in settings()
  // The brand's full name (window title); the build's value, the same text as
  // the pages' brand record, is applied in settings().
  std::string brand_name;
  std::string brand_folder = "Zorvane";
  // Test-only: multiplies the fixed periods and retry delays of background
  // tasks (never protocol timers or request limits).
  double time_scale = 1.0;
};

// The process-wide settings (defaults until load_settings_override ran).
const Settings& settings();
// Replaces the process-wide settings; for tests.
void set_settings(Settings s);

// Applies the keys of a JSON object to s. Unknown keys are logged and
// ignored; a value of the wrong type is an error naming the key.
Result<void> apply_settings_json(Settings& s, std::string_view json, const LogFn& log);

// Reads the file named by ZORVANE_SETTINGS, when set, over the defaults.
// Errors carry "bad settings <path>".
Result<void> load_settings_override(const LogFn& log);

// The two secrets, assembled from their stored halves.
std::string base_secret();     // 40 bytes
std::string lambda_key_text();  // "<key id>:<secret key>", base32 each

// A duration of a background task's schedule, scaled by time_scale.
template <class D>
D scaled(D d) {
  return std::chrono::duration_cast<D>(d * settings().time_scale);
}

}  // namespace zv
