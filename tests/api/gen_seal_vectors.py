#!/usr/bin/env python3
"""Seals the fixed blobs of seal_test.cc independently of the C++ code, with
Python's hashlib and the 'cryptography' package: key = SHA-256(40-byte secret
|| context), AES-256-GCM without associated data, output nonce || ciphertext
|| tag. Prints the C++ table rows (name, context, plaintext, key, sealed)."""
import hashlib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

secret = bytes((0xA5 ^ i * 7) & 0xFF for i in range(40))

cases = [
    # name, context, nonce, plaintext
    ("api cache record", b"",
     bytes.fromhex("000102030405060708090a0b"),
     b'{"url":"https://api.example.org","api_root":"example.org","token":"tok-42",'
     b'"email":"me@example.org","saved_at":"2024-01-02T03:04:05+08:00","learned_from":"direct"}'),
    ("node credential under a token", b"3f9a0c1e7b2d4f6a8c0e1a3b5d7f9a1c",
     bytes.fromhex("f0e1d2c3b4a5968778695a4b"),
     b"9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c"),
    ("empty plaintext", b"node",
     bytes.fromhex("ffffffffffffffffffffffff"),
     b""),
]

print(f'const std::string kSecretHex = "{secret.hex()}";')
for name, ctx, nonce, plain in cases:
    key = hashlib.sha256(secret + ctx).digest()
    sealed = nonce + AESGCM(key).encrypt(nonce, plain, None)
    print(f'    {{"{name}", "{ctx.decode()}", R"({plain.decode()})",')
    print(f'     "{key.hex()}",')
    print(f'     "{sealed.hex()}"}},')
