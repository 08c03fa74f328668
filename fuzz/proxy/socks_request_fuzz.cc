// The SOCKS5 request decoder, fed as the server feeds it (exact reads of
// what it asks for) and all at once. Besides crashes, checks that
//  - every "more" asks for more than it has, and the stepwise decode ends
//    where the whole-input decode does;
//  - a decoded request takes no byte past its end and encodes back to the
//    bytes it came from; a refusal carries the code its cause calls for.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/proxy/socks.h"

namespace {

using namespace zv;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool same(const SocksRequest& a, const SocksRequest& b) {
  return a.status == b.status && a.need == b.need && a.code == b.code && a.host == b.host && a.port == b.port &&
         a.size == b.size;
}

// The request bytes for what r says, in the address type of the original.
std::string encode(const SocksRequest& r, std::uint8_t atyp) {
  std::string out = {5, 1, 0, static_cast<char>(atyp)};
  unsigned char b[16];
  if (atyp == 3) {
    out += static_cast<char>(r.host.size());
    out += r.host;
  } else if (atyp == 1) {
    if (inet_pton(AF_INET, r.host.c_str(), b) != 1) broken("IPv4 host text does not parse");
    out.append(reinterpret_cast<char*>(b), 4);
  } else if (inet_pton(AF_INET6, r.host.c_str(), b) == 1) {
    out.append(reinterpret_cast<char*>(b), 16);
  } else if (inet_pton(AF_INET, r.host.c_str(), b + 12) == 1) {
    // An IPv4-mapped address is named in dotted form.
    std::memset(b, 0, 10);
    b[10] = b[11] = 0xff;
    out.append(reinterpret_cast<char*>(b), 16);
  } else {
    broken("IPv6 host text does not parse");
  }
  out += static_cast<char>(r.port >> 8);
  out += static_cast<char>(r.port & 0xff);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  SocksRequest whole = socksDecodeRequest(in);

  // As the server reads: never past what was asked for.
  std::size_t have = 0;
  SocksRequest step;
  for (;;) {
    step = socksDecodeRequest(in.first(have));
    if (step.status != SocksRequest::more) break;
    if (step.need <= have || step.need > kSocksMaxRequest) broken("asks for no progress or too much");
    if (step.need > size) break;
    have = step.need;
  }
  if (step.status == SocksRequest::more) {
    if (whole.status != SocksRequest::more || whole.need <= size) broken("incomplete input decoded");
    return 0;
  }
  if (!same(step, whole)) broken("stepwise and whole decodes differ");

  if (whole.status == SocksRequest::refused) {
    bool bad_cmd = data[0] != 5 || data[1] != 1;
    bool bad_atyp = data[3] != 1 && data[3] != 3 && data[3] != 4;
    std::uint8_t want = bad_cmd ? kSocksCmdNotSupported : kSocksAddrNotSupported;
    if (!(bad_cmd || bad_atyp) || whole.code != want) broken("refusal with the wrong code");
    if (!whole.host.empty() || whole.size != 0) broken("refusal carries a target");
    return 0;
  }
  if (whole.size > size || whole.size != have) broken("request size beyond what was read");
  std::string back = encode(whole, data[3]);
  back[2] = static_cast<char>(data[2]);  // the reserved byte is not looked at
  if (back.size() != whole.size || std::memcmp(back.data(), data, back.size()) != 0)
    broken("request does not encode back to its bytes");
  return 0;
}
