// The rule-list mirror: serves the mainland-China domain and IP lists the
// client's updater downloads, read from a data folder at start. Switches make
// it serve cut-short lists (which the updater must refuse) or fail outright.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/http.h"
#include "runtime/error.h"

namespace zv::sandbox {

inline constexpr std::string_view kMirrorDomainsPath = "/china/china-domains.txt";
inline constexpr std::string_view kMirrorIPsPath = "/china/china-ips.txt";

class Mirror {
 public:
  struct Options {
    std::string data_dir;  // holds china-domains.txt and china-ips.txt
    // Lines kept by the truncated switch: well below what the updater takes
    // as a complete list.
    std::size_t truncated_lines = 1000;
  };

  // Reads both lists; fails naming the file that cannot be read.
  static Result<std::unique_ptr<Mirror>> load(Options opts);

  HttpHandler handler();

  void set_truncated(bool on) { truncated_.store(on); }
  bool truncated() const { return truncated_.load(); }
  // Every list request answers 503.
  void set_down(bool on) { down_.store(on); }
  bool down() const { return down_.load(); }

  nlohmann::ordered_json stats() const;

  // The first n lines of text (each with its line feed).
  static std::string first_lines(const std::string& text, std::size_t n);

 private:
  Mirror() = default;
  std::string domains_, ips_;
  std::string domains_cut_, ips_cut_;
  std::atomic<bool> truncated_{false}, down_{false};
  std::atomic<std::uint64_t> served_full_{0}, served_truncated_{0}, refused_{0};
};

}  // namespace zv::sandbox
