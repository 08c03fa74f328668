// What X25519MLKEM768 costs a client per handshake: key generation and
// decapsulation (the server's encapsulation alongside), and the whole
// hybrid share against X25519 alone.
#include <benchmark/benchmark.h>

#include "lib/mlkem/mlkem768.h"
#include "lib/tls13/key_share.h"

namespace {

using namespace zv;

mlkem::Seed seed(std::uint8_t v) {
  mlkem::Seed s;
  s.fill(v);
  return s;
}

void BM_KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::generate_key(seed(1), seed(2)));
}
BENCHMARK(BM_KeyGen);

void BM_Encapsulate(benchmark::State& state) {
  const auto kp = mlkem::generate_key(seed(1), seed(2));
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encapsulate(kp.encapsulation_key, seed(3)));
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  const auto kp = mlkem::generate_key(seed(1), seed(2));
  const auto e = mlkem::encapsulate(kp.encapsulation_key, seed(3));
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decapsulate(kp.decapsulation_key, e->ciphertext));
}
BENCHMARK(BM_Decapsulate);

// A fresh share and the secret from the server's answer, as one handshake
// spends them.
void BM_ClientShare(benchmark::State& state) {
  const auto group = static_cast<std::uint16_t>(state.range(0));
  auto server = tls13::X25519Key::generate();
  auto probe = tls13::KeyShare::generate(group);
  const auto answer = tls13::answer_key_share(group, probe->public_share(), *server, seed(4));
  for (auto _ : state) {
    auto share = tls13::KeyShare::generate(group);
    benchmark::DoNotOptimize(share->public_share());
    // The answer was made for another share: the secret differs, the work
    // is the same.
    benchmark::DoNotOptimize(share->shared_secret(answer->share));
  }
}
BENCHMARK(BM_ClientShare)->Arg(tls13::kGroupX25519)->Arg(tls13::kGroupX25519MLKEM768);

}  // namespace

BENCHMARK_MAIN();
