/*
 * Decides whether a server's certificate chain leads to a trusted root and names the host that was
 * dialled. A TrustStore is filled by one of three loaders and is handed out as a shared const
 * object. Its verify method builds a fresh OpenSSL context for each call, so the store is the only
 * thing that calls share. chain_check wraps a store and a host name into the callback the
 * handshake takes.
 */
#include "lib/tls13/verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "lib/tls13/plain_hello.h"

namespace zv::tls13 {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Gives null for malformed input as well as for a certificate followed by extra bytes, so callers
// need only one test.
X509Ptr parse_der(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();  // trailing bytes
  return x;
}

Result<int> add_pem(X509_STORE* store, BIO* bio) {
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the local one is freed whether or not the add
    // succeeds. Only successful adds count, which lets callers reject a source that gave no root.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // reading ends with a "no start line" error
  return added;
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

Result<std::shared_ptr<const TrustStore>> TrustStore::from_pem(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("tls: out of memory");
  // From here ts owns the store, so each early return below frees it. The constructor is private,
  // which rules out std::make_shared.
  std::shared_ptr<const TrustStore> ts(new TrustStore(store));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("tls: out of memory");
  auto added = add_pem(store, bio);
  BIO_free(bio);
  if (!added || *added == 0) return fail("tls: no certificates in the trusted roots");
  return ts;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::from_file(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("tls: out of memory");
  std::shared_ptr<const TrustStore> ts(new TrustStore(store));
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return fail("tls: cannot read trusted roots " + path);
  }
  auto added = add_pem(store, bio);
  BIO_free(bio);
  if (!added || *added == 0) return fail("tls: no certificates in " + path);
  return ts;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::system() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("tls: out of memory");
  std::shared_ptr<const TrustStore> ts(new TrustStore(store));
  // Unlike the two PEM loaders, this one does not count certificates, so success does not prove
  // that a root was found.
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return fail("tls: cannot load the system's trusted roots");
  }
  return ts;
}

Result<void> TrustStore::verify(const Certificate& chain, std::string_view host) const {
  if (chain.entries.empty()) return fail("tls: server sent no certificate");
  // With an empty name OpenSSL would skip the name match, and a trusted chain for any host would
  // pass.
  if (host.empty()) return fail("tls: no server name to verify the certificate against");
  X509Ptr leaf = parse_der(chain.entries[0].data);
  if (!leaf) return fail("tls: malformed server certificate");
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return fail("tls: out of memory");
  for (std::size_t i = 1; i < chain.entries.size(); ++i) {
    X509Ptr c = parse_der(chain.entries[i].data);
    if (!c) return fail("tls: malformed certificate in the server's chain");
    // A failed push leaves ownership with c, which is why release comes only after success;
    // releasing earlier would leak the certificate.
    if (sk_X509_push(untrusted.get(), c.get()) <= 0) return fail("tls: out of memory");
    c.release();  // the stack owns it now
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The context borrows leaf and untrusted without owning them. It is declared after both and so
  // destroyed before them.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return fail("tls: cannot set up certificate verification");
  }
  // "ssl_server": the purpose and trust settings of a TLS server chain.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  // param belongs to ctx and must not be freed.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  std::string name(host);
  // Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" before the address test.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // An address is matched against the certificate's IP entries and a name against its host names,
  // so a literal must not go through the host setter.
  const int set = is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    ERR_clear_error();
    return fail("tls: bad server name " + name);
  }
  const int ok = X509_verify_cert(ctx.get());
  // Clearing the thread's error queue loses nothing here, as the verification error read below is
  // kept in ctx.
  ERR_clear_error();
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(err));
  }
  return {};
}

// The callback holds a share of the store, so it stays valid after the caller drops its own
// pointer.
ClientHandshake::CertificateCheck chain_check(std::shared_ptr<const TrustStore> roots, std::string host) {
  return [roots = std::move(roots), host = std::move(host)](const Certificate& c) {
    return roots->verify(c, host);
  };
}

}  // namespace zv::tls13
