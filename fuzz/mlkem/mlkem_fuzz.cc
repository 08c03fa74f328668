// Feeds arbitrary bytes where a peer chooses them: as an encapsulation key
// (a server encapsulating to it), as a ciphertext for a fixed decapsulation
// key, and as the server's X25519MLKEM768 share. Besides crashes and
// sanitizer reports, a finding is: a key accepted with a coefficient >= q,
// a ciphertext of the right size refused, or a changed ciphertext that
// decapsulates to the genuine secret.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "lib/mlkem/mlkem768.h"
#include "lib/tls13/key_share.h"

namespace {

using namespace zv;

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

mlkem::Seed seed(std::uint8_t v) {
  mlkem::Seed s;
  s.fill(v);
  return s;
}

bool coefficients_below_q(std::span<const std::uint8_t> ek) {
  for (std::size_t i = 0; i + 3 <= mlkem::kEncapsulationKeySize - 32; i += 3) {
    const unsigned a = ek[i] | (ek[i + 1] & 0x0f) << 8, b = ek[i + 1] >> 4 | ek[i + 2] << 4;
    if (a >= 3329 || b >= 3329) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mlkem::KeyPair kp = mlkem::generate_key(seed(1), seed(2));
  static const auto genuine = mlkem::encapsulate(kp.encapsulation_key, seed(3));
  std::span<const std::uint8_t> in(data, size);

  auto e = mlkem::encapsulate(in, seed(4));
  CHECK(e.has_value() == (size == mlkem::kEncapsulationKeySize && coefficients_below_q(in)));

  auto d = mlkem::decapsulate(kp.decapsulation_key, in);
  CHECK(d.has_value() == (size == mlkem::kCiphertextSize));
  if (d && !std::equal(in.begin(), in.end(), genuine->ciphertext.begin())) CHECK(*d != genuine->shared_secret);

  static const auto share = [] {
    auto x = tls13::X25519Key::from_private(tls13::Bytes(32, 5));
    return tls13::KeyShare::x25519_mlkem768(mlkem::generate_key(seed(6), seed(7)), std::move(*x));
  }();
  auto s = share.shared_secret(in);
  if (s) CHECK(size == tls13::kHybridServerShareSize && s->size() == 64);
  return 0;
}
