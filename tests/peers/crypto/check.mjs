// Answers requests from our unit tests with independent implementations:
// one request per input line ("command arg ..."; arguments in hex), one
// answer per output line, "error <text>" when a request fails.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { pbkdf2 } from '@noble/hashes/pbkdf2.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { mnemonicToEntropy } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import * as sr25519 from '@scure/sr25519';
import { createInterface } from 'node:readline';

const DEV_PHRASE = 'bottom drive obey lake curtain smoke basket hold race lonely fit walk';

function compactLength(n) {
  if (n < 64) return Uint8Array.of(n << 2);
  if (n < 1 << 14) return Uint8Array.of(((n << 2) | 1) & 0xff, n >> 6);
  throw new Error('junction too long for this peer');
}

// The framework's junction id: a u64 as 8 little-endian bytes, else the
// SCALE-encoded string; hashed when the encoding exceeds 32 bytes.
function junctionId(code) {
  let encoded;
  if (/^\+?[0-9]+$/.test(code) && BigInt(code) < 1n << 64n) {
    encoded = new Uint8Array(8);
    new DataView(encoded.buffer).setBigUint64(0, BigInt(code), true);
  } else {
    const bytes = utf8ToBytes(code);
    encoded = concatBytes(compactLength(bytes.length), bytes);
  }
  if (encoded.length > 32) return blake2b(encoded, { dkLen: 32 });
  const id = new Uint8Array(32);
  id.set(encoded);
  return id;
}

function parseUri(uri) {
  const m = /^([a-zA-Z0-9 ]+)?((?:\/\/?[^/]+)*)(?:\/\/\/(.*))?$/.exec(uri);
  if (!m) throw new Error('uri does not parse');
  const junctions = [...m[2].matchAll(/\/(\/?[^/]+)/g)].map(([, j]) =>
    j.startsWith('/') ? { hard: true, id: junctionId(j.slice(1)) } : { hard: false, id: junctionId(j) });
  return { phrase: m[1] ?? DEV_PHRASE, junctions, password: m[3] ?? '' };
}

function rootSeed({ phrase, password }) {
  if (phrase.startsWith('0x')) {
    const seed = hexToBytes(phrase.slice(2));
    if (seed.length !== 32) throw new Error('seed is not 32 bytes');
    return seed;
  }
  const entropy = mnemonicToEntropy(phrase, wordlist);
  return pbkdf2(sha512, entropy, utf8ToBytes('mnemonic' + password), { c: 2048, dkLen: 64 }).slice(0, 32);
}

function secpHard(seed, cc) {
  return blake2b(concatBytes(compactLength(13), utf8ToBytes('Secp256k1HDKD'), seed, cc), { dkLen: 32 });
}

// A schnorrkel secret (canonical scalar, nonce) in this package's layout,
// which keeps the scalar times the cofactor as Ed25519 does.
function scureSecret(hex) {
  const raw = hexToBytes(hex);
  if (raw.length !== 64) throw new Error('secret is not 64 bytes');
  let scalar = 0n;
  for (let i = 31; i >= 0; i--) scalar = (scalar << 8n) | BigInt(raw[i]);
  scalar <<= 3n;
  const out = new Uint8Array(64);
  for (let i = 0; i < 32; i++, scalar >>= 8n) out[i] = Number(scalar & 0xffn);
  out.set(raw.slice(32), 32);
  return out;
}

const ethAddress = (pub65) => keccak_256(pub65.slice(1)).slice(12);
const text = (hex) => new TextDecoder().decode(hexToBytes(hex));

const commands = {
  sr_uri(uriHex) {
    const uri = parseUri(text(uriHex));
    let secret = sr25519.secretFromSeed(rootSeed(uri));
    for (const j of uri.junctions) secret = j.hard ? sr25519.HDKD.secretHard(secret, j.id) : sr25519.HDKD.secretSoft(secret, j.id);
    return bytesToHex(sr25519.getPublicKey(secret));
  },
  sr_public_soft: (pub, cc) => bytesToHex(sr25519.HDKD.publicSoft(hexToBytes(pub), hexToBytes(cc))),
  sr_sign: (secret, msg, random) => bytesToHex(sr25519.sign(scureSecret(secret), hexToBytes(msg), hexToBytes(random))),
  sr_verify(pub, msg, sig) {
    // A malformed signature point throws: that is a rejection too.
    try {
      return String(sr25519.verify(hexToBytes(msg), hexToBytes(sig), hexToBytes(pub)));
    } catch {
      return 'false';
    }
  },
  eth_uri(uriHex) {
    const uri = parseUri(text(uriHex));
    let seed = rootSeed(uri);
    for (const j of uri.junctions) {
      if (!j.hard) throw new Error('soft junction');
      seed = secpHard(seed, j.id);
    }
    return `${bytesToHex(seed)} ${bytesToHex(ethAddress(secp256k1.getPublicKey(seed, false)))}`;
  },
  eth_hdkd: (seed, cc) => bytesToHex(secpHard(hexToBytes(seed), hexToBytes(cc))),
  eth_recover(msg, sigHex) {
    const sig = hexToBytes(sigHex);
    if (sig.length !== 65) throw new Error('signature is not 65 bytes');
    const parsed = secp256k1.Signature.fromBytes(sig.slice(0, 64), 'compact');
    if (parsed.hasHighS()) throw new Error('high s');
    const point = parsed.addRecoveryBit(sig[64]).recoverPublicKey(keccak_256(hexToBytes(msg)));
    return bytesToHex(ethAddress(point.toBytes(false)));
  },
  keccak: (data) => bytesToHex(keccak_256(hexToBytes(data))),
  // A secret key's uncompressed public key and its address.
  eth_key(secret) {
    const pub = secp256k1.getPublicKey(hexToBytes(secret), false);
    return `${bytesToHex(pub)} ${bytesToHex(ethAddress(pub))}`;
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === '') continue;
  const [name, ...args] = line.trim().split(/\s+/);
  const args2 = args.map((a) => (a === '-' ? '' : a));
  try {
    if (!(name in commands)) throw new Error(`unknown command ${name}`);
    process.stdout.write(commands[name](...args2) + '\n');
  } catch (e) {
    process.stdout.write(`error ${String(e.message).replace(/\s+/g, ' ')}\n`);
  }
}
