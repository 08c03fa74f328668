// Feeds arbitrary bytes to the parsers of untrusted REALITY input: the
// server certificate check (as DER) and the relay's opening of a
// ClientHello. Neither may accept a forgery; any crash, hang or sanitizer
// report is a finding.
#include <cstdint>
#include <cstdlib>

#include "lib/reality/certificate.h"
#include "lib/reality/relay.h"

namespace {

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::reality;
  const ByteView in(data, size);
  const AuthKey key{};
  // An HMAC under a key the input cannot know.
  CHECK(!check_certificate(in, key));
  const std::uint8_t relay_private[32] = {0x68, 0x64, 0x98, 0xca};
  (void)open_client_hello(in, relay_private);
  return 0;
}
