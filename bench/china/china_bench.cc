// Lookup and load costs of the China rule sets. Targets: a domain lookup under
// 150 ns, an IP lookup under 50 ns, building the built-in set under 150 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/china/china.h"

namespace {

using namespace zv::china;

// Mixed names: listed, under a listed suffix, unlisted, and .cn.
const std::vector<std::string>& names() {
  static const std::vector<std::string> v = {
      "www.baidu.com",       "img.alicdn.com.",        "api.github.com",   "www.example.org",
      "a.b.c.d.qq.com",      "news.sina.com.cn",       "cdn.jsdelivr.net", "mail.google.com",
      "static.zhihu.com",    "login.microsoftonline.com", "bilibili.com",  "unlisted-name.io",
  };
  return v;
}

// One loop for every name lookup: the built-in set, names cycled in order.
template <bool (*Lookup)(std::string_view)>
void BM_NameLookup(benchmark::State& st) {
  install(nullptr);
  builtin_rules();
  const auto& v = names();
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(Lookup(v[i]));
    if (++i == v.size()) i = 0;
  }
}
BENCHMARK(BM_NameLookup<IsChineseDomain>)->Name("BM_DomainLookup");
BENCHMARK(BM_NameLookup<IsChineseHost>)->Name("BM_HostLookupName");

void BM_IPLookup(benchmark::State& st) {
  install(nullptr);
  builtin_rules();
  std::mt19937 rng(7);
  std::vector<std::array<std::uint8_t, 4>> ips(4096);
  for (auto& a : ips)
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(IsChineseIP(ips[i]));
    i = (i + 1) & 4095;
  }
}
BENCHMARK(BM_IPLookup);

// The same lookups with a downloaded-style set installed (the atomic load of
// the current set is on the path).
void BM_IPLookupInstalled(benchmark::State& st) {
  const std::string d = gunzip(detail::builtin_domains_gz);
  const std::string p = gunzip(detail::builtin_ips_gz);
  install(RuleSet::parse(d, p));
  std::mt19937 rng(7);
  std::vector<std::array<std::uint8_t, 4>> ips(4096);
  for (auto& a : ips)
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(IsChineseIP(ips[i]));
    i = (i + 1) & 4095;
  }
  install(nullptr);
}
BENCHMARK(BM_IPLookupInstalled);

void BM_DomainLookupInstalled(benchmark::State& st) {
  const std::string d = gunzip(detail::builtin_domains_gz);
  const std::string p = gunzip(detail::builtin_ips_gz);
  install(RuleSet::parse(d, p));
  const auto& v = names();
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(IsChineseDomain(v[i]));
    if (++i == v.size()) i = 0;
  }
  install(nullptr);
}
BENCHMARK(BM_DomainLookupInstalled);

// Decompressing and parsing both built-in lists, as the first lookup does.
void BM_BuildBuiltinSet(benchmark::State& st) {
  for (auto _ : st) {
    const std::string d = gunzip(detail::builtin_domains_gz);
    const std::string p = gunzip(detail::builtin_ips_gz);
    auto s = RuleSet::parse(d, p);
    benchmark::DoNotOptimize(s.get());
  }
}
BENCHMARK(BM_BuildBuiltinSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
