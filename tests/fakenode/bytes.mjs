// Hex and byte helpers shared by the node's modules.
import { Blake2256 } from "@polkadot-api/substrate-bindings";

export function fromHex(hex) {
  if (typeof hex !== "string" || !/^0x([0-9a-fA-F]{2})*$/.test(hex)) throw new Error(`not 0x-prefixed hex bytes: ${hex}`);
  return Uint8Array.from(Buffer.from(hex.slice(2), "hex"));
}
export const toHex = (bytes) => "0x" + Buffer.from(bytes).toString("hex");
export const textBytes = (s) => Uint8Array.from(Buffer.from(s, "utf8"));
export const blake2 = (...parts) => Blake2256(textBytes(parts.join(":")));

export function concat(chunks) {
  return Uint8Array.from(Buffer.concat(chunks.map((c) => Buffer.from(c))));
}

// A SCALE vector of already encoded items, as hex.
export const vecHex = (items) => toHex(concat([compactLen(items.length), ...items]));

// SCALE compact length.
export function compactLen(n) {
  if (n < 64) return Uint8Array.of(n << 2);
  if (n < 1 << 14) return Uint8Array.of(((n << 2) | 1) & 0xff, n >> 6);
  if (n < 1 << 30) {
    const v = (n << 2) | 2;
    return Uint8Array.of(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
  }
  const b = Buffer.alloc(5);
  b[0] = 3;
  b.writeUInt32LE(n, 1);
  return Uint8Array.from(b);
}
