// Writes vectors.txt, the HPKE known answers hpke_test.cc checks beside the
// RFC's, with @hpke/core (an implementation independent of ours):
//   npm ci && node gen_vectors.mjs > vectors.txt
// Per AEAD: the receiver's key pair and the sender's ephemeral key (both
// derived from fixed seeds), the encapsulated key, sealed messages in order
// and exported secrets.
import { Aes128Gcm, Aes256Gcm, CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';

const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const seed = (s, n = 32) => Uint8Array.from({ length: n }, (_, i) => (s * 41 + i * 7) & 0xff);
const text = (s) => new TextEncoder().encode(s);

const aeads = [[1, new Aes128Gcm()], [2, new Aes256Gcm()], [3, new Chacha20Poly1305()]];
const lines = ['# HPKE base-mode known answers from @hpke/core (tests/hpke/gen_vectors.mjs).'];
for (const [id, aead] of aeads) {
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead });
  const recipient = await suite.kem.deriveKeyPair(seed(id));
  const ephemeral = await suite.kem.deriveKeyPair(seed(id + 10));
  const info = text(`zorvane hpke case ${id}`);
  const sender = await suite.createSenderContext({ recipientPublicKey: recipient.publicKey, info, ekm: ephemeral });
  lines.push(`suite ${id}`,
             `skR ${hex(await suite.kem.serializePrivateKey(recipient.privateKey))}`,
             `pkR ${hex(await suite.kem.serializePublicKey(recipient.publicKey))}`,
             `skE ${hex(await suite.kem.serializePrivateKey(ephemeral.privateKey))}`,
             `enc ${hex(sender.enc)}`, `info ${hex(info)}`);
  // Empty, short and longer than one block; the aad changes each time.
  for (const [i, pt] of [new Uint8Array(0), text('hello'), seed(id + 20, 300)].entries()) {
    const aad = text(`aad ${i}`);
    lines.push(`aad ${hex(aad)}`, `pt ${pt.length ? hex(pt) : '-'}`, `ct ${hex(await sender.seal(pt, aad))}`);
  }
  for (const [ctx, len] of [[new Uint8Array(0), 32], [text('exporter'), 48]])
    lines.push(`exporter_context ${ctx.length ? hex(ctx) : '-'}`, `L ${len}`,
               `exported_value ${hex(await sender.export(ctx, len))}`);
  lines.push('end');
}
console.log(lines.join('\n'));
