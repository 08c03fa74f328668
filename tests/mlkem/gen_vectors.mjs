// Writes vectors.txt, the ML-KEM-768 known answers mlkem768_test.cc checks,
// with @noble/post-quantum (an implementation independent of ours):
//   npm ci && node gen_vectors.mjs > vectors.txt
// Each case: seeds d and z, message m, the key pair, the encapsulation, and
// a ciphertext with one bit flipped with the implicit-rejection secret its
// decapsulation gives.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
// Fixed, distinct seeds: byte i of seed s is (s * 37 + i * 11) mod 256.
const seed = (s) => Uint8Array.from({ length: 32 }, (_, i) => (s * 37 + i * 11) & 0xff);

const flips = [0, 500, 1087];  // first byte, inside u, last byte of v
const lines = ['# ML-KEM-768 known answers from @noble/post-quantum ' +
               '(tests/mlkem/gen_vectors.mjs); one blank line between cases.'];
for (let c = 0; c < 3; c++) {
  const d = seed(3 * c + 1), z = seed(3 * c + 2), m = seed(3 * c + 3);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(Uint8Array.from([...d, ...z]));
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  if (hex(ml_kem768.decapsulate(ct, dk)) !== hex(ss)) throw new Error('round trip failed');
  const bad = Uint8Array.from(ct);
  bad[flips[c]] ^= 1 << c;
  const rejected = ml_kem768.decapsulate(bad, dk);
  lines.push('', `d = ${hex(d)}`, `z = ${hex(z)}`, `m = ${hex(m)}`, `ek = ${hex(ek)}`, `dk = ${hex(dk)}`,
             `ct = ${hex(ct)}`, `ss = ${hex(ss)}`, `bad_ct = ${hex(bad)}`, `bad_ss = ${hex(rejected)}`);
}
console.log(lines.join('\n'));
