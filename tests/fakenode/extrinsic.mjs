// Signed transactions (format 4) as a client submits them: decoded by the
// metadata the node serves, and their signatures checked against the signing
// payload the node rebuilds itself. Nothing here trusts the client's framing.
import { compact, u32, Blake2256, AccountId } from "@polkadot-api/substrate-bindings";
import { verify as sr25519Verify } from "@scure/sr25519";
import { secp256k1 } from "@noble/curves/secp256k1";
import { keccak_256 } from "@noble/hashes/sha3.js";
import { fromCodecValue } from "./runtime.mjs";
import { concat, fromHex, toHex } from "./bytes.mjs";

export class Rejection extends Error {
  constructor(code, message, reason) {
    super(reason);
    this.code = code;
    this.rpcMessage = message;
  }
}
const badBytes = (reason) => new Rejection(1002, "Verification Error", reason);
const invalid = (reason) => new Rejection(1010, "Invalid Transaction", reason);

export const BAD_SIGNATURE = "Transaction has a bad signature";
export const ANCIENT_BIRTH = "Transaction has an ancient birth block";
export const OUTDATED = "Transaction is outdated";

const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// One value off the front of bytes[at..]; its bytes must be exactly the
// canonical encoding, so a padded compact or a short read is refused.
function take(codec, bytes, at, what) {
  let value, enc;
  try {
    value = codec.dec(bytes.slice(at));
    enc = codec.enc(value);
  } catch (e) {
    throw badBytes(`cannot decode ${what}: ${e.message}`);
  }
  const got = bytes.subarray(at, at + enc.length);
  if (!equal(enc, got)) throw badBytes(`${what} is truncated or not canonically encoded`);
  return [value, at + enc.length, got];
}

// Period and phase of a two-byte mortal era.
function mortalEra(b) {
  const encoded = b[0] | (b[1] << 8);
  const period = 2 << encoded % 16;
  const quantize = Math.max(period >> 12, 1);
  const phase = (encoded >> 4) * quantize;
  if (period < 4 || phase >= period) throw badBytes("era is neither immortal nor a valid mortal era");
  return { period, phase };
}
export const eraBirth = ({ period, phase }, current) => Math.floor((Math.max(current, phase) - phase) / period) * period + phase;

// Bytes -> the transaction's fields. Fills `into` as it goes, so a log entry
// shows what was read before a failure.
export function decodeExtrinsic(rt, bytes, into) {
  const native = rt.flavour === "native";
  const [len, start] = take(compact, bytes, 0, "length prefix");
  if (Number(len) !== bytes.length - start) throw badBytes(`length prefix ${len} but ${bytes.length - start} bytes follow`);
  if (bytes[start] !== 0x84) throw badBytes(`version byte 0x${(bytes[start] ?? 0).toString(16).padStart(2, "0")}: only signed format 4 (0x84) is accepted`);
  let at = start + 1;

  let address;
  [address, at] = take(rt.codec(rt.ids.address), bytes, at, "address");
  let signer;
  if (native) {
    if (address.type !== "Id") throw badBytes(`address MultiAddress::${address.type}: only Id is accepted`);
    signer = toHex(AccountId().enc(address.value));
  } else signer = address.toLowerCase();
  into.signer = signer;

  let sig;
  [sig, at] = take(rt.codec(rt.ids.signature), bytes, at, "signature");
  if (native && sig.type !== "Sr25519") throw badBytes(`signature MultiSignature::${sig.type}: only Sr25519 is accepted`);
  const signature = fromHex(native ? sig.value : sig);

  const explicitStart = at;
  const ext = {};
  for (const { identifier, type } of rt.signedExtensions) {
    let v, raw;
    [v, at, raw] = take(rt.codec(type), bytes, at, `${identifier} extension`);
    ext[identifier] = { value: v, raw };
  }
  const explicit = bytes.subarray(explicitStart, at);

  const callStart = at;
  const callEntry = rt.lookup(rt.ids.runtimeCall);
  let call;
  [call, at] = take(rt.codec(rt.ids.runtimeCall), bytes, at, "call");
  if (at !== bytes.length) throw badBytes(`${bytes.length - at} bytes after the call`);
  const json = fromCodecValue(callEntry, call);
  const [[pallet, inner]] = Object.entries(json);
  const [[name, args]] = typeof inner === "string" ? [[inner, {}]] : Object.entries(inner);
  into.call = { pallet, name, args: args ?? {} };

  const era = ext.CheckMortality?.raw;
  const out = {
    signer,
    signature,
    explicit,
    callBytes: bytes.subarray(callStart),
    call: { pallet, name, value: call.value.value },
    era: era && era.length === 2 ? mortalEra(era) : null,
    nonce: Number(ext.CheckNonce?.value ?? 0),
    tip: BigInt(ext.ChargeTransactionPayment?.value ?? 0),
    mode: ext.CheckMetadataHash ? ext.CheckMetadataHash.raw[0] : 0,
  };
  into.nonce = out.nonce;
  into.tip = String(out.tip);
  into.metadata_hash_mode = out.mode;
  return out;
}

// The signing payload: call, explicit extension bytes, then each extension's
// implicit data in metadata order.
export function signingPayload(rt, tx, { specVersion, txVersion, genesisHash, birthHash }) {
  const implicit = {
    CheckSpecVersion: u32.enc(specVersion),
    CheckTxVersion: u32.enc(txVersion),
    CheckGenesis: fromHex(genesisHash),
    CheckMortality: fromHex(birthHash),
    CheckMetadataHash: Uint8Array.of(0),
  };
  return concat([tx.callBytes, tx.explicit, ...rt.signedExtensions.map((x) => implicit[x.identifier] ?? new Uint8Array())]);
}

export function signatureValid(native, tx, payload) {
  const message = payload.length > 256 ? Blake2256(payload) : payload;
  try {
    if (native) return sr25519Verify(message, tx.signature, fromHex(tx.signer));
    const sig = tx.signature;
    let v = sig[64];
    if (v >= 27) v -= 27;
    if (v > 3) return false;
    const key = secp256k1.Signature.fromCompact(sig.subarray(0, 64)).addRecoveryBit(v).recoverPublicKey(keccak_256(message));
    const address = keccak_256(key.toRawBytes(false).subarray(1)).subarray(12);
    return toHex(address) === tx.signer;
  } catch {
    return false;
  }
}

export { invalid };
