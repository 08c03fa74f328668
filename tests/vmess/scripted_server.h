// The server side of one VMess connection, driven step by step by a test:
// it decodes the client's request header (AEAD or legacy), reads its chunks
// and sends whatever response and chunks, valid or not, the test asks for.
#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <optional>
#include <string>

#include "lib/vmess/chunk.h"
#include "lib/vmess/header.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::vmess::testing {

// Decrypts a single block. Padding is switched off because OpenSSL would otherwise hold the last
// block back for a final call, and the update would write nothing to out.
inline Block aes128_decrypt_block(const Block& key, const Block& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Block out{};
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A test sets conn, uuid and aead, then awaits read_request, which fills the public fields and,
// through parse_header, the private cipher state. The response and chunk methods depend on that
// state, so they come after it succeeds. Building a chunk advances the mask and the nonce counter
// even if it isn't sent, so chunks have to go out in the order they were built.
class ScriptedServer {
 public:
  std::unique_ptr<zv::Conn> conn;
  Uuid uuid{};
  bool aead = true;
  SessionKeys keys;
  u8 options = 0, security = 0;
  std::size_t padding = 0;
  Target target;
  std::int64_t client_time = 0;

  // Reads exactly n bytes.
  Task<Result<std::vector<u8>>> read(std::size_t n) {
    std::vector<u8> b(n);
    if (auto r = co_await read_full(*conn, std::as_writable_bytes(std::span(b))); !r) co_return fail(r.error());
    co_return b;
  }
  // Taking the vector by value keeps the bytes in this coroutine's frame until the write finishes,
  // so callers can pass temporaries.
  Task<Result<void>> send(std::vector<u8> b) { co_return co_await conn->write(std::as_bytes(std::span(b))); }

  // Decodes the request header, checking every field the client fills.
  Task<Result<void>> read_request() {
    Block cmd = command_key(uuid);
    std::vector<u8> header;
    std::int64_t now = std::time(nullptr);
    if (aead) {
      // The fixed part holds the 16-byte auth id, the sealed 2-byte length with its 16-byte tag,
      // and an 8-byte nonce, which therefore starts at offset 34.
      auto fixed = co_await read(16 + 18 + 8);
      if (!fixed) co_return fail(fixed.error());
      Block id{};
      std::copy_n(fixed->begin(), 16, id.begin());
      Block idkey{};
      auto k = kdf(cmd, {view("AES Auth ID Encryption")});
      std::copy_n(k.begin(), 16, idkey.begin());
      Block plain = aes128_decrypt_block(idkey, id);
      std::uint32_t crc = 0;
      // The decrypted id carries the time in bytes 0 to 7 and, in bytes 12 to 15, a big-endian
      // CRC32 of the 12 bytes before it. A wrong uuid gives a wrong key and normally shows up
      // here.
      for (int i = 12; i < 16; ++i) crc = crc << 8 | plain[i];
      if (crc != crc32(ByteView(plain.data(), 12))) co_return fail("auth id: bad crc");
      for (int i = 0; i < 8; ++i) client_time = client_time << 8 | plain[i];
      if (std::abs(client_time - now) > 5) co_return fail("auth id: time off");
      std::array<u8, 8> nonce{};
      std::copy_n(fixed->begin() + 34, 8, nonce.begin());
      // Key and nonce are each derived from the command key with their own label, the auth id and
      // the nonce sent by the client. The still encrypted id is also the associated data, which
      // ties both sealed parts to it. Data is decrypted in place, and the result is the plaintext
      // size.
      auto open = [&](std::string_view kl, std::string_view nl, std::span<u8> data) -> Result<std::size_t> {
        Block key{};
        Aead::Nonce n{};
        auto kk = kdf(cmd, {view(kl), id, nonce});
        auto nn = kdf(cmd, {view(nl), id, nonce});
        std::copy_n(kk.begin(), 16, key.begin());
        std::copy_n(nn.begin(), 12, n.begin());
        auto a = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::open);
        if (!a) return fail(a.error());
        return a->open(n, id, data);
      };
      auto len = open("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length",
                      std::span(*fixed).subspan(16, 18));
      if (!len) co_return fail(Error::wrap("open length", len.error()));
      // The opened length now lies where its ciphertext was. Bytes 0x00 0x31 give 49, so 49 + 16 =
      // 65 more bytes are read to include the tag.
      std::size_t n = static_cast<std::size_t>((*fixed)[16] << 8 | (*fixed)[17]);
      auto sealed = co_await read(n + 16);
      if (!sealed) co_return fail(sealed.error());
      auto got = open("VMess Header AEAD Key", "VMess Header AEAD Nonce", *sealed);
      if (!got) co_return fail(Error::wrap("open header", got.error()));
      header.assign(sealed->begin(), sealed->begin() + *got);
    } else {
      auto auth = co_await read(16);
      if (!auth) co_return fail(auth.error());
      bool found = false;
      // The legacy form sends only a hash of the time, so each of the eleven seconds around now is
      // hashed until one matches. The matching second is needed again below for the IV.
      for (std::int64_t t = now - 5; t <= now + 5 && !found; ++t) {
        std::array<u8, 8> be{};
        for (int i = 0; i < 8; ++i) be[i] = static_cast<u8>(static_cast<std::uint64_t>(t) >> (8 * (7 - i)));
        Block h = hmac_md5(uuid, be);
        if (std::equal(h.begin(), h.end(), auth->begin())) {
          found = true;
          client_time = t;
        }
      }
      if (!found) co_return fail("legacy auth: no matching time");
      std::array<u8, 8> be{};
      for (int i = 0; i < 8; ++i) be[i] = static_cast<u8>(static_cast<std::uint64_t>(client_time) >> (8 * (7 - i)));
      Cfb cfb(cmd, md5({be, be, be, be}), Cfb::Dir::decrypt);
      // No header length is sent in legacy mode, so the header is read in steps, each telling how
      // much comes next. All steps share one cfb, because the cipher state has to run on from one
      // piece to the next.
      auto take = [&](std::size_t n) -> Task<Result<void>> {
        auto b = co_await read(n);
        if (!b) co_return fail(b.error());
        cfb.apply(*b);
        header.insert(header.end(), b->begin(), b->end());
        co_return Result<void>{};
      };
      if (auto r = co_await take(41); !r) co_return r;
      std::size_t addr = header[40] == 1 ? 4 : header[40] == 3 ? 16 : 0;
      if (header[40] == 2) {
        if (auto r = co_await take(1); !r) co_return r;
        addr = header[41];
      }
      // What remains is the address, the padding and the 4-byte checksum. A name of 11 bytes with
      // padding 5 leaves 11 + 5 + 4 = 20 bytes.
      if (auto r = co_await take(addr + (header[35] >> 4) + 4); !r) co_return r;
    }
    co_return parse_header(header);
  }

  // Both header forms end up here as plaintext. The smallest size is 41 fixed bytes plus the
  // 4-byte checksum, which is compared before any field is stored.
  Result<void> parse_header(const std::vector<u8>& h) {
    if (h.size() < 45 || h[0] != 1) return fail("bad version or size");
    std::uint32_t check = 0;
    for (std::size_t i = h.size() - 4; i < h.size(); ++i) check = check << 8 | h[i];
    if (check != fnv1a32(ByteView(h.data(), h.size() - 4))) return fail("bad fnv check");
    Block iv{}, key{};
    std::copy_n(h.begin() + 1, 16, iv.begin());
    std::copy_n(h.begin() + 17, 16, key.begin());
    keys = derive_keys(key, iv, h[33], aead);
    options = h[34];
    // One byte holds two values: 0x53 means 5 bytes of padding and security 3.
    padding = h[35] >> 4;
    security = h[35] & 0x0f;
    if (h[36] != 0 || h[37] != 1) return fail("bad reserved byte or command");
    target.port = static_cast<std::uint16_t>(h[38] << 8 | h[39]);
    target.atyp = h[40];
    std::size_t at = 41, n = target.atyp == 1 ? 4 : target.atyp == 3 ? 16 : h[at++];
    target.addr.assign(reinterpret_cast<const char*>(&h[at]), n);
    if (at + n + padding + 4 != h.size()) return fail("bad header length");
    opener_.emplace(*ChunkOpener::create(security, keys.req_key, keys.req_iv));
    mask_.emplace(keys.resp_iv);
    // Without body encryption sealer_ stays empty, which is how chunk() knows to send the data as
    // it is.
    if (security != kSecNone) {
      auto a = Aead::create(security == kSecAes128Gcm ? Aead::Kind::aes128gcm : Aead::Kind::chacha20poly1305,
                            body_key(security, keys.resp_key), Aead::Dir::seal);
      sealer_.emplace(std::move(*a));
    }
    return {};
  }

  // The response header with the given check byte and command.
  Task<Result<void>> send_response(u8 v, u8 command = 0, std::vector<u8> extra = {}) {
    // The size of extra travels in one byte, so it must not exceed 255.
    std::vector<u8> plain = {v, 0, command, static_cast<u8>(extra.size())};
    plain.insert(plain.end(), extra.begin(), extra.end());
    co_return co_await send(seal_response(plain));
  }

  // Legacy mode encrypts the header as one CFB stream of unchanged size. AEAD mode seals a 2-byte
  // length and the header separately, so a 4-byte header becomes 18 + 20 = 38 bytes.
  std::vector<u8> seal_response(const std::vector<u8>& plain) {
    if (!aead) {
      std::vector<u8> out = plain;
      Cfb(keys.resp_key, keys.resp_iv, Cfb::Dir::encrypt).apply(out);
      return out;
    }
    auto seal = [&](std::string_view kl, std::string_view nl, const std::vector<u8>& p) {
      Block key{};
      Aead::Nonce n{};
      auto kk = kdf(keys.resp_key, {view(kl)});
      auto nn = kdf(keys.resp_iv, {view(nl)});
      std::copy_n(kk.begin(), 16, key.begin());
      std::copy_n(nn.begin(), 12, n.begin());
      std::vector<u8> out(p.size() + 16);
      ConstBytes piece(reinterpret_cast<const std::byte*>(p.data()), p.size());
      (void)Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::seal)->seal(n, {}, std::span(&piece, 1), out);
      return out;
    };
    std::vector<u8> len = {static_cast<u8>(plain.size() >> 8), static_cast<u8>(plain.size())};
    auto out = seal("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", len);
    auto body = seal("AEAD Resp Header Key", "AEAD Resp Header IV", plain);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // A masked length word, as is.
  std::vector<u8> length_word(std::size_t len) {
    // Every call uses up one mask word, even when no body follows. Length 20 (0x0014) under mask
    // 0x1234 goes out as 0x1220.
    std::uint16_t w = static_cast<std::uint16_t>(len) ^ mask_->next();
    return {static_cast<u8>(w >> 8), static_cast<u8>(w)};
  }
  // One chunk carrying data (empty: the end marker); flip tampers a byte.
  std::vector<u8> chunk(std::string_view data, bool flip = false) {
    std::vector<u8> body;
    if (sealer_) {
      body.resize(data.size() + Aead::kTag);
      ConstBytes piece = as_bytes(data);
      (void)sealer_->seal(chunk_nonce(keys.resp_iv, count_++), {}, std::span(&piece, 1), body);
    } else {
      body.assign(data.begin(), data.end());
    }
    // The flip comes after sealing, so the length word stays correct and only the body is damaged.
    if (flip && !body.empty()) body[body.size() / 2] ^= 0x10;
    auto out = length_word(body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // The client's next chunk; nullopt for its end-of-stream marker.
  Task<Result<std::optional<std::string>>> read_chunk() {
    auto lb = co_await read(2);
    if (!lb) co_return fail(lb.error());
    auto len = opener_->length(lb->data());
    if (!len) co_return fail(len.error());
    // For an AEAD body the marker's tag is still unread at this point; read_end_marker is the
    // method that consumes it too.
    if (len->end) co_return std::optional<std::string>();
    auto body = co_await read(len->size);
    if (!body) co_return fail(body.error());
    auto n = opener_->open(*body);
    if (!n) co_return fail(n.error());
    co_return std::optional<std::string>(std::string(reinterpret_cast<char*>(body->data()), *n));
  }

  // The client's end-of-stream marker arrives whole: for an AEAD body the tag
  // of the empty chunk follows the length word.
  Task<Result<void>> read_end_marker() {
    auto lb = co_await read(2);
    if (!lb) co_return fail(lb.error());
    auto len = opener_->length(lb->data());
    if (!len) co_return fail(len.error());
    if (!len->end) co_return fail("not the end marker");
    if (opener_->overhead() > 0) {
      auto tag = co_await read(opener_->overhead());
      if (!tag) co_return fail(tag.error());
      if (!opener_->open(*tag)) co_return fail("end marker tag does not open");
    }
    co_return Result<void>{};
  }

 private:
  std::optional<ChunkOpener> opener_;
  std::optional<LengthMask> mask_;
  std::optional<Aead> sealer_;
  // Numbers the sealed response chunks for their nonces, starting at 0 for the first one.
  std::uint16_t count_ = 0;
};

}  // namespace zv::vmess::testing
