#!/usr/bin/env python3
"""Derives the fixed VMess vectors of header_test.cc from the protocol
definition, independently of the C++ code: the nested KDF is built the way
the reference builds it (an HMAC whose hash function is the previous HMAC),
with Python's hmac and the 'cryptography' package for AES."""
import hashlib, hmac, struct, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def kdf(key, *path):
    # Each level makes a fresh HMAC over a fresh instance of the level below.
    def level(k, prev):
        return lambda data=b"": hmac.new(k, data, digestmod=prev)
    cons = level(b"VMess AEAD KDF", hashlib.sha256)
    for p in path:
        cons = level(p, cons)
    h = cons()
    h.update(key)
    return h.digest()


def fnv1a(b):
    h = 0x811C9DC5
    for x in b:
        h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h


uuid = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")
cmd_key = hashlib.md5(uuid + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
req_key = bytes(range(0x10, 0x20))
req_iv = bytes(range(0x40, 0x50))
resp_v = 0xA7
padding = bytes([0xEE, 0xDD, 0xCC])
sec = 3
t = 1700000000
auth_rand = bytes([1, 2, 3, 4])
conn_nonce = bytes([9, 8, 7, 6, 5, 4, 3, 2])

# example.com:443 as a domain target
hdr = bytes([1]) + req_iv + req_key + bytes([resp_v, 0x05, (len(padding) << 4) | sec, 0, 1])
hdr += struct.pack(">H", 443) + bytes([2, len(b"example.com")]) + b"example.com" + padding
hdr += struct.pack(">I", fnv1a(hdr))
print("request_plain", hdr.hex())

print("kdf_one", kdf(cmd_key, b"AES Auth ID Encryption").hex())
print("kdf_three", kdf(b"key", b"a", b"bb", b"c" * 70).hex())

ts = struct.pack(">Q", t)
plain_id = ts + auth_rand
plain_id += struct.pack(">I", zlib.crc32(plain_id))
aes = Cipher(algorithms.AES(kdf(cmd_key, b"AES Auth ID Encryption")[:16]), modes.ECB()).encryptor()
auth_id = aes.update(plain_id) + aes.finalize()
print("auth_id", auth_id.hex())

def seal(klabel, nlabel, data):
    k = kdf(cmd_key, klabel, auth_id, conn_nonce)[:16]
    n = kdf(cmd_key, nlabel, auth_id, conn_nonce)[:12]
    return AESGCM(k).encrypt(n, data, auth_id)

wire = auth_id + seal(b"VMess Header AEAD Key_Length", b"VMess Header AEAD Nonce_Length", struct.pack(">H", len(hdr)))
wire += conn_nonce + seal(b"VMess Header AEAD Key", b"VMess Header AEAD Nonce", hdr)
print("aead_wire", wire.hex())

auth = hmac.new(uuid, ts, hashlib.md5).digest()
iv = hashlib.md5(ts * 4).digest()
cfb = Cipher(algorithms.AES(cmd_key), modes.CFB(iv)).encryptor()
print("legacy_wire", (auth + cfb.update(hdr) + cfb.finalize()).hex())

# Response headers as a server would send them.
resp_key = hashlib.sha256(req_key).digest()[:16]
resp_iv = hashlib.sha256(req_iv).digest()[:16]
rh = bytes([resp_v, 0, 0, 0])
lk = kdf(resp_key, b"AEAD Resp Header Len Key")[:16]
ln = kdf(resp_iv, b"AEAD Resp Header Len IV")[:12]
pk = kdf(resp_key, b"AEAD Resp Header Key")[:16]
pn = kdf(resp_iv, b"AEAD Resp Header IV")[:12]
print("aead_response", (AESGCM(lk).encrypt(ln, struct.pack(">H", len(rh)), None) + AESGCM(pk).encrypt(pn, rh, None)).hex())
lresp_key = hashlib.md5(req_key).digest()
lresp_iv = hashlib.md5(req_iv).digest()
c = Cipher(algorithms.AES(lresp_key), modes.CFB(lresp_iv)).encryptor()
print("legacy_response", (c.update(rh) + c.finalize()).hex())

# The first two request chunks ("hello", then 300 bytes of 0x5a) per body security.
mask = hashlib.shake_128(req_iv).digest(4)
def chunks(aead):
    out = b""
    for i, data in enumerate([b"hello", b"\x5a" * 300]):
        nonce = struct.pack(">H", i) + req_iv[2:12]
        body = aead.encrypt(nonce, data, None) if aead else data
        m = struct.unpack(">H", mask[2 * i:2 * i + 2])[0]
        out += struct.pack(">H", len(body) ^ m) + body
    return out
print("chunks_aes128gcm", chunks(AESGCM(req_key)).hex())
ck = hashlib.md5(req_key).digest()
print("chunks_chacha20poly1305", chunks(ChaCha20Poly1305(ck + hashlib.md5(ck).digest())).hex())
print("chunks_none", chunks(None).hex())
