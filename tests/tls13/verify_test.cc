/*
 * Checks how a TrustStore judges a server's Certificate message: the path to a trusted root, the
 * validity period and the host name. Certificates are issued on the spot, a store is loaded from
 * the PEM of the chosen root, and the chain and host are passed to verify. Refusals are compared
 * by their full message, so a chain rejected for another reason than the intended one fails the
 * test. The later tests cover the callable form of the check and the loading of roots from files.
 */
#include "lib/tls13/verify.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "tls13/test_pki.h"

namespace zv::tls13 {
namespace {

using testpki::Issued;
using testpki::KeyType;

// Throws instead of using an assertion, because gtest's fatal assertions work only in functions
// returning void.
std::shared_ptr<const TrustStore> store_of(const Issued& root) {
  auto s = TrustStore::from_pem(root.cert_pem());
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

TEST(Verify, ChainsAndNames) {
  const auto pki = testpki::server_pki();
  const Issued other_ca = testpki::issue("other CA", KeyType::ec_p256, nullptr, true, "");
  const Issued inter = testpki::issue("zv intermediate", KeyType::ec_p256, &pki.ca, true, "");
  // The wildcard does not cover the bare api.test, so that name is listed separately.
  const Issued via_inter =
      testpki::issue("api.test", KeyType::rsa2048, &inter, false, "DNS:api.test,DNS:*.api.test");
  // Valid from ten days ago until yesterday, and otherwise a good certificate for localhost, so
  // only the dates can cause the refusal.
  const Issued expired =
      testpki::issue("localhost", KeyType::ec_p256, &pki.ca, false, "DNS:localhost", -10, -1);
  // Used twice: accepted when it is itself the root, refused when the store holds only the CA.
  const Issued self = testpki::issue("localhost", KeyType::ed25519, nullptr, false, "DNS:localhost");
  const Issued no_san = testpki::issue("localhost", KeyType::ec_p256, &pki.ca, false, "");

  struct Case {
    const char* name;
    // Points at one of the certificates above, which have to outlive the table.
    const Issued* root;
    Certificate chain;
    std::string host;
    std::string error;  // empty: accepted
  };
  Certificate garbage;
  garbage.entries.push_back({Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, {}});
  Certificate trailing = testpki::chain_of({&pki.server});
  // A DER parser stops where the certificate ends, so the extra byte is noticed only by checking
  // that the whole entry was consumed.
  trailing.entries[0].data.push_back(0);
  // The wildcard cases use one chain: *.api.test matches x.api.test, but a.b.api.test has two
  // labels in place of the star. Both send the intermediate, since the store knows only the root;
  // the case without it shows that the path then cannot be built.
  const std::vector<Case> cases = {
      {"name in SAN", &pki.ca, testpki::chain_of({&pki.server}), "localhost", ""},
      {"IP in SAN", &pki.ca, testpki::chain_of({&pki.server}), "127.0.0.1", ""},
      {"bracketed IP", &pki.ca, testpki::chain_of({&pki.server}), "[127.0.0.1]", ""},
      {"name case-insensitive", &pki.ca, testpki::chain_of({&pki.server}), "LocalHost", ""},
      {"intermediate sent", &pki.ca, testpki::chain_of({&via_inter, &inter}), "x.api.test", ""},
      {"self-signed trusted itself", &self, testpki::chain_of({&self}), "localhost", ""},
      {"other name", &pki.ca, testpki::chain_of({&pki.server}), "example.test",
       "tls: failed to verify certificate: hostname mismatch"},
      {"other IP", &pki.ca, testpki::chain_of({&pki.server}), "127.0.0.2",
       "tls: failed to verify certificate: IP address mismatch"},
      {"wildcard covers one label only", &pki.ca, testpki::chain_of({&via_inter, &inter}), "a.b.api.test",
       "tls: failed to verify certificate: hostname mismatch"},
      {"CN without SAN is not a name", &pki.ca, testpki::chain_of({&no_san}), "example.test",
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong CA", &other_ca, testpki::chain_of({&pki.server}), "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"intermediate missing", &pki.ca, testpki::chain_of({&via_inter}), "api.test",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"expired", &pki.ca, testpki::chain_of({&expired}), "localhost",
       "tls: failed to verify certificate: certificate has expired"},
      {"self-signed not trusted", &pki.ca, testpki::chain_of({&self}), "localhost",
       "tls: failed to verify certificate: self-signed certificate"},
      {"no certificate", &pki.ca, Certificate{}, "localhost", "tls: server sent no certificate"},
      {"malformed", &pki.ca, garbage, "localhost", "tls: malformed server certificate"},
      {"trailing bytes", &pki.ca, trailing, "localhost", "tls: malformed server certificate"},
      {"no host", &pki.ca, testpki::chain_of({&pki.server}), "",
       "tls: no server name to verify the certificate against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_of(*c.root)->verify(c.chain, c.host);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // Has to be an ASSERT, since the next line reads the error. A failure here ends the test and
      // skips the remaining cases.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Verify, ChainCheckIsTheStoreForOneHost) {
  const auto pki = testpki::server_pki();
  // The store passed in is a temporary, so the check must hold its own share of it to be usable on
  // the next line.
  auto check = chain_check(store_of(pki.ca), "localhost");
  EXPECT_TRUE(check(testpki::chain_of({&pki.server})).has_value());
  // Same root and same chain as before; only the host differs, so the mismatch must come from the
  // name bound into the check.
  auto wrong = chain_check(store_of(pki.ca), "example.test");
  auto r = wrong(testpki::chain_of({&pki.server}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST(Verify, LoadingRoots) {
  zv::testing::TempDir dir;
  const auto pki = testpki::server_pki();
  const Issued second = testpki::issue("second CA", KeyType::ec_p384, nullptr, true, "");
  // Signed by the root that comes second in the file, so it verifies only if reading went on past
  // the first PEM block.
  const Issued by_second = testpki::issue("localhost", KeyType::ec_p256, &second, false, "DNS:localhost");
  zv::testing::write_file(dir / "roots.pem", pki.ca.cert_pem() + second.cert_pem());
  zv::testing::write_file(dir / "empty.pem", "not a certificate\n");

  auto both = TrustStore::from_file((dir / "roots.pem").string());
  ASSERT_TRUE(both.has_value()) << both.error().message();
  // Every certificate of the file is an anchor, not only the first.
  EXPECT_TRUE((*both)->verify(testpki::chain_of({&pki.server}), "localhost").has_value());
  EXPECT_TRUE((*both)->verify(testpki::chain_of({&by_second}), "localhost").has_value());

  // A file that can be read but holds no certificate is an error, not an empty store, and its
  // message differs from the one for a missing file.
  auto none = TrustStore::from_file((dir / "empty.pem").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "tls: no certificates in " + (dir / "empty.pem").string());
  auto missing = TrustStore::from_file((dir / "missing.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "tls: cannot read trusted roots " + (dir / "missing.pem").string());
  auto empty_pem = TrustStore::from_pem("");
  ASSERT_FALSE(empty_pem.has_value());
  // from_pem has no path to report, so the message names the trusted roots in general.
  EXPECT_EQ(empty_pem.error().message(), "tls: no certificates in the trusted roots");
}

}  // namespace
}  // namespace zv::tls13
