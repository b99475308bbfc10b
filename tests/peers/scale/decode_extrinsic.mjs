// Decodes a signed transaction against runtime metadata with the independent
// codec and prints what it holds, one "key=value" line each.
//
//   node decode_extrinsic.mjs <metadata.scale> <transaction hex>
import { readFileSync } from "node:fs";
import { decAnyMetadata, unifyMetadata, compact, extrinsicFormat, u8 } from "@polkadot-api/substrate-bindings";
import { getLookupFn, getDynamicBuilder } from "@polkadot-api/metadata-builders";

const [metaPath, txHex] = process.argv.slice(2);
if (!metaPath || !txHex) {
  console.error("usage: node decode_extrinsic.mjs <metadata.scale> <transaction hex>");
  process.exit(2);
}

const raw = decAnyMetadata(new Uint8Array(readFileSync(metaPath)));
const meta = unifyMetadata(raw);
const lookup = getLookupFn(meta);
const builder = getDynamicBuilder(lookup);
const hex = (b) => Buffer.from(b).toString("hex");
const show = (v) =>
  JSON.stringify(v, (_, x) => {
    if (typeof x === "bigint") return x.toString();
    if (x instanceof Uint8Array) return "0x" + hex(x);
    if (x && typeof x.asHex === "function") return x.asHex();
    return x;
  });

// The address and signature types; version 14 names them only as
// parameters of the extrinsic type.
let addressType = meta.extrinsic.address;
let signatureType = meta.extrinsic.signature;
if (addressType === undefined) {
  const ext = raw.metadata.value.extrinsic.type;
  const params = raw.metadata.value.lookup[ext].params;
  addressType = params.find((p) => p.name === "Address").type;
  signatureType = params.find((p) => p.name === "Signature").type;
}

let bytes = Uint8Array.from(Buffer.from(txHex.replace(/^0x/, ""), "hex"));
// Decodes one value and advances by its re-encoded length.
const take = (codec) => {
  const value = codec.dec(bytes);
  const len = codec.enc(value).length;
  bytes = bytes.slice(len);
  return value;
};

const length = take(compact);
if (Number(length) !== bytes.length) throw new Error(`length prefix ${length} but ${bytes.length} bytes follow`);
const format = extrinsicFormat.dec(bytes.slice(0, 1));
bytes = bytes.slice(1);
const out = [`version=${format.version}`, `type=${format.type}`];
let extVersion = 0;
if (format.type === "signed") {
  out.push(`address=${show(take(builder.buildDefinition(addressType)))}`);
  out.push(`signature=${show(take(builder.buildDefinition(signatureType)))}`);
} else if (format.type === "general") {
  extVersion = take(u8);
  out.push(`extension_version=${extVersion}`);
}
for (const ext of meta.extrinsic.extensionsByVersion[extVersion]) {
  const id = ext.identifier;
  if (id === "CheckMortality") {
    const era = bytes.slice(0, 2);
    bytes = bytes.slice(2);
    const encoded = era[0] | (era[1] << 8);
    const period = 2 ** ((encoded % 16) + 1);
    const quantize = Math.max(period >> 12, 1);
    out.push(`era=mortal period=${period} phase=${(encoded >> 4) * quantize}`);
    continue;
  }
  const value = take(builder.buildDefinition(ext.type));
  if (id === "CheckNonce") out.push(`nonce=${show(value)}`);
  else if (id === "ChargeTransactionPayment") out.push(`tip=${show(value)}`);
  else if (id === "VerifySignature") out.push(`verify=${value.type} account=${show(value.value?.account)}`);
  else if (id === "CheckMetadataHash") out.push(`metadata_hash=${show(value)}`);
}
const palletIndex = bytes[0];
const pallet = meta.pallets.find((p) => p.index === palletIndex);
const call = builder.buildDefinition(pallet.calls.type).dec(bytes.slice(1));
const callLen = builder.buildDefinition(pallet.calls.type).enc(call).length;
if (callLen + 1 !== bytes.length) throw new Error(`${bytes.length - 1 - callLen} bytes after the call`);
out.push(`call=${pallet.name}.${call.type}`);
out.push(`args=${show(call.value)}`);
console.log(out.join("\n"));
