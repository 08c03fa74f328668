// The sandbox's side of direct mode: its CA and server certificate, and the
// v2ray VMess nodes it runs (dialled here through the node transport).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include "lib/node/node.h"
#include "sandbox/nodes.h"
#include "sandbox/pki.h"
#include "testing/testing.h"
#include "v2ray_harness.h"

namespace zv::sandbox {
namespace {

namespace h = zv::vmess::harness;

// The BIO reads the string's memory without copying it, so pem must stay alive until the BIO is
// freed. The certificate does not depend on either; the caller owns it and frees it with
// X509_free. Text that does not parse gives null.
X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

TEST(SandboxPki, ServerCertificateChainsToTheCAForTheSandboxNames) {
  Pki pki = Pki::make();
  X509* ca = parseCert(pki.ca_pem);
  X509* srv = parseCert(pki.cert_pem);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(srv, nullptr);

  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca stays valid after the store is freed and still needs
  // the X509_free at the end.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediates are passed, so the issuer has to be found in the store, which holds only this
  // CA.
  X509_STORE_CTX_init(ctx, store, srv, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  struct Case {
    const char* name;
    bool ip;
    bool ok;
  } cases[] = {
      {"localhost", false, true},
      // OpenSSL never matches a wildcard right under a top-level name, so
      // *.localhost serves no OpenSSL client: deeper names are listed.
      {"api.localhost", false, false},
      {"api.sandbox.localhost", false, true},
      {"target.sandbox.test", false, true}, {"127.0.0.1", true, true},     {"::1", true, true},
      {"example.com", false, false},      {"a.b.sandbox.test", false, false}, {"10.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    // Both functions return 1 for a match, 0 for none and a negative number for an error, so only
    // 1 counts as a match. Names and addresses need different calls because they are separate
    // kinds of entry in the certificate.
    int r = c.ip ? X509_check_ip_asc(srv, c.name, 0) : X509_check_host(srv, c.name, 0, 0, nullptr);
    EXPECT_EQ(r == 1, c.ok) << c.name;
  }
  // Each start makes a new CA: a second one does not vouch for the first.
  Pki other = Pki::make();
  EXPECT_NE(other.ca_pem, pki.ca_pem);
  X509_free(ca);
  X509_free(srv);
}

TEST(SandboxNodes, WithoutV2rayThereAreNoNodes) {
  std::vector<std::string> lines;
  // A missing v2ray is not an error: start succeeds with no nodes and one log line. The directory
  // does not exist either, so this path must not depend on it.
  auto n = VMessNodes::start({.v2ray = "", .dir = "/nonexistent", .log = [&](std::string_view l) {
                                lines.emplace_back(l);
                              }});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_TRUE((*n)->nodes().empty());
  EXPECT_TRUE((*n)->json().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("v2ray is not installed"), std::string::npos) << lines[0];
}

TEST(SandboxNodes, EveryNodeCarriesAConnectionAndDiesWithClose) {
  const std::string bin = findV2ray();
  if (bin.empty()) GTEST_SKIP() << "v2ray is not installed";
  testing::TempDir dir;
  Pki pki = Pki::make();
  h::write_text(dir / "cert.pem", pki.cert_pem);
  h::write_text(dir / "key.pem", pki.key_pem);
  h::write_text(dir / "ca.pem", pki.ca_pem);
  // Copied into a string because setenv may invalidate the pointer that getenv returned. OpenSSL
  // reads its default trust file from this variable, so pointing it at the new CA lets the TLS
  // nodes verify.
  std::string saved;
  if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);

  auto started = VMessNodes::start({.v2ray = bin, .dir = dir.path().string(), .hosts = {"target.sandbox.test"},
                                    .log = [](std::string_view) {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& nodes = **started;
  // Three securities, each with and without TLS, make six. The two sets below drop duplicates, so
  // their sizes also prove that ids and combinations are distinct.
  ASSERT_EQ(nodes.nodes().size(), 6u);
  std::set<std::string> ids, combos;
  for (const auto& d : nodes.descriptors()) {
    ids.insert(d.ID);
    // A node without a security shows up as "?", which is not in the expected set.
    combos.insert(d.extra_string("security").value_or("?") + (d.TLS ? "+tls" : ""));
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(combos, (std::set<std::string>{"aes-128-gcm", "aes-128-gcm+tls", "chacha20-poly1305",
                                           "chacha20-poly1305+tls", "none", "none+tls"}));

  // Each node reaches the echo target by the sandbox's name, which only
  // v2ray's own hosts table resolves.
  h::Target target;
  const std::string dest = "target.sandbox.test:" + std::to_string(target.port4());
  for (const auto& d : nodes.descriptors()) {
    auto r = testing::run<Result<std::string>>([&]() -> Task<Result<std::string>> {
      // The deadline makes a node that does not answer fail the test rather than hang it.
      auto c = co_await node::Dial(Context::background().with_timeout(std::chrono::seconds(10)), dest, d);
      if (!c) co_return fail(c.error());
      if (auto w = co_await (*c)->write(as_bytes("Eping")); !w) co_return fail(w.error());
      std::string back(4, '\0');
      auto rd = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
      (*c)->close();
      if (!rd) co_return fail(rd.error());
      co_return back;
    });
    ASSERT_TRUE(r.has_value()) << d.ID << ": " << r.error().message();
    EXPECT_EQ(*r, "ping") << d.ID;
  }

  // The ids are taken while the processes run, to be checked after close. Three processes serve
  // the six nodes.
  auto pids = nodes.pids();
  ASSERT_EQ(pids.size(), 3u);
  nodes.close();
  // Signal 0 sends nothing and only asks whether the process exists. A child that has exited but
  // was not waited for still exists, so close() must reap its children as well as stop them.
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "v2ray " << p << " outlived close()";
  if (saved.empty())
    ::unsetenv("SSL_CERT_FILE");
  else
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
}

}  // namespace
}  // namespace zv::sandbox
