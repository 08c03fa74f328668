/*
 * Gives test suites scratch folders, whole-file reads and writes, one-shot raw TCP exchanges and
 * build or source paths that the environment can override.
 */
#include "testing/testing.h"

#include "runtime/tcp.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace zv::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("zv-test-" + std::to_string(rd()));
    // False means the name is already taken, so another is drawn; other failures throw instead of
    // looping.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

Task<std::string> raw_exchange(std::string addr, std::string request) {
  auto c = co_await dial_tcp(Context::background().with_timeout(2s), addr);
  if (!c) co_return std::string();
  (*c)->set_deadline(Clock::now() + 5s);
  if (!co_await (*c)->write(as_bytes(request))) co_return std::string();
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(buf)));
    // The peer's close, a passed deadline or another read error ends the loop alike, and the bytes
    // gathered so far are still returned.
    if (!n) break;
    out.append(buf, *n);
  }
  co_return out;
}

std::filesystem::path build_dir() {
  if (const char* d = std::getenv("ZV_BUILD_DIR")) return d;
  return ZV_DEFAULT_BUILD_DIR;
}

std::filesystem::path source_dir() {
  if (const char* d = std::getenv("ZV_SOURCE_DIR")) return d;
  return ZV_DEFAULT_SOURCE_DIR;
}

}  // namespace zv::testing
