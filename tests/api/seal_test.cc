// Sealed blobs made outside this code (gen_seal_vectors.py, Python's
// 'cryptography'): a change of the key derivation, the nonce or tag position
// or the cipher cannot pass unnoticed, since the round-trip tests in
// cache_test.cc would still agree with themselves.
#include <gtest/gtest.h>

#include "core/api/seal.h"
#include "runtime/format.h"

namespace zv {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string kSecretHex = "a5a2abb0b9868f949d9ae3e8f1fec7ccd5d2db2029363f040d0a1318616e777c45424b5059a6afb4";

struct Vector {
  const char* name;
  std::string context;
  std::string plain;
  std::string keyHex;
  std::string sealedHex;
};

const std::vector<Vector> kVectors = {
    {"api cache record", "", R"({"url":"https://api.example.org","api_root":"example.org","token":"tok-42","email":"me@example.org","saved_at":"2024-01-02T03:04:05+08:00","learned_from":"direct"})",
     "d5c0e79070e3ca9a33ef6e62e6daaa570bda55581280154b880ed33802447b46",
     "000102030405060708090a0bd5042744ee4b60c792ffca8b1c576cfbe97429e049270d656c1d51273c52eeb7efa281864b5ec5779c1357"
     "2434b0d76be736ef5b36d829d9fb72584eef0af8dea87c5774a70f7ac0ca25824f7bb75cfdbd956f6e27dd246287dac7b4c9ccc12b486e"
     "5740999cb0b38fa46d755879d47a952979ac226d5f4229089d2fd2cf7ec598ff443cdee3c380df7546eec7ce0eb128687c0111de01a652"
     "d6afe3943eb336af2fa3a1ed68a22ccaf293fee5be00c7dbe4c1"},
    {"node credential under a token", "3f9a0c1e7b2d4f6a8c0e1a3b5d7f9a1c", R"(9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c)",
     "89f7784894a34dddcb225294edf79bc23482b3ca801f49e8aad41d6de0830ffd",
     "f0e1d2c3b4a5968778695a4b09b7cd7cd9c9335097093ab1b1c6ba04997ab16a280f51e0a8ec0f995b384316dcde34cb231a74be24bc9b"
     "5161bc69ae913517fe"},
    {"empty plaintext", "node", R"()",
     "31709fd08c028791498de973598080e46e32d03d6b5b7d078c826175033c63d9",
     "ffffffffffffffffffffffffc8f254d0ef9b828e1b7361b66180e3cb"},
};

TEST(SealKnownAnswer, OpensBlobsSealedElsewhere) {
  const std::string secret = unhex(kSecretHex);
  ASSERT_EQ(secret.size(), 40u);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hex_encode(gcmKey(secret, v.context)), v.keyHex);
    const std::string sealed = unhex(v.sealedHex);
    ASSERT_EQ(sealed.size(), kGCMNonceSize + v.plain.size() + kGCMTagSize);
    auto open = gcmOpenWith(secret, sealed, v.context);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, v.plain);
    // The same blob under another context is another key.
    EXPECT_FALSE(gcmOpenWith(secret, sealed, v.context + "x"));
  }
}

}  // namespace
}  // namespace zv
