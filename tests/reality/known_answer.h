// The REALITY known-answer vector (data/known-answer.txt, computed outside
// this project): "name = hex" lines.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "lib/tls13/bytes.h"
#include "testing/testing.h"

namespace zv::reality::testdata {

inline tls13::Bytes unhex(std::string_view s) {
  tls13::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<tls13::u8>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every value of the vector by name; fails the calling test when the file
// is missing.
inline const std::map<std::string, tls13::Bytes>& known_answer() {
  static const std::map<std::string, tls13::Bytes> values = [] {
    std::map<std::string, tls13::Bytes> m;
    std::istringstream in(zv::testing::read_file(zv::testing::source_dir() / "tests/reality/data/known-answer.txt"));
    std::string name, eq, value;
    while (in >> name >> eq >> value) m[name] = unhex(value);
    return m;
  }();
  return values;
}

inline const tls13::Bytes& ka(const std::string& name) {
  const auto& m = known_answer();
  auto it = m.find(name);
  static const tls13::Bytes empty;
  EXPECT_NE(it, m.end()) << "missing known answer " << name;
  return it == m.end() ? empty : it->second;
}

template <std::size_t N>
std::array<tls13::u8, N> ka_array(const std::string& name) {
  std::array<tls13::u8, N> a{};
  const auto& b = ka(name);
  EXPECT_EQ(b.size(), N) << name;
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

}  // namespace zv::reality::testdata
