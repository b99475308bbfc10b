// Builds a raw genesis chain spec for a runtime that ships without one (the
// Ethereum-style parachain runtime), offline: the runtime's own GenesisBuilder
// API builds its "development" preset over empty storage, and the storage it
// writes becomes genesis.raw.top. Usage:
//   node frontier_genesis.mjs <runtime.wasm.hex> <out.json>
import { readFileSync, writeFileSync } from 'node:fs';
import { run_task } from '@acala-network/chopsticks-executor';
import { compactAddLength, compactFromU8a, hexToU8a, stringToHex, stringToU8a, u8aToHex, u8aToString } from '@polkadot/util';

const [runtimeFile, outFile] = process.argv.slice(2);
if (!runtimeFile || !outFile) {
  console.error('usage: node frontier_genesis.mjs <runtime.wasm.hex> <out.json>');
  process.exit(2);
}
const started = process.hrtime.bigint();
const code = readFileSync(runtimeFile, 'utf8').trim();

// Genesis is built from nothing, so every read misses and no host service is
// needed.
const emptyStorage = {
  getStorage: async () => undefined,
  getNextKey: async () => undefined,
  offchainGetStorage: async () => undefined,
  offchainTimestamp: async () => 0,
  offchainRandomSeed: async () => u8aToHex(new Uint8Array(32)),
  offchainSubmitTransaction: async () => false,
};

async function call(method, args) {
  const reply = await run_task(
    { id: 0, wasm: code, calls: [[method, args]], mockSignatureHost: 0, allowUnresolvedImports: false, runtimeLogLevel: 0, storageProofSize: 0 },
    emptyStorage,
  );
  if (reply.Error) throw new Error(`${method}: ${reply.Error}`);
  return reply.Call;
}

// SCALE Vec<u8> of the given bytes.
const scaleBytes = (u8a) => compactAddLength(u8a);

// get_preset(Some("development")) -> Option<Vec<u8>> holding the preset's JSON.
const presetReply = hexToU8a((await call('GenesisBuilder_get_preset', [u8aToHex(new Uint8Array([1, ...scaleBytes(stringToU8a('development'))]))])).result);
if (presetReply[0] !== 1) throw new Error('the runtime has no "development" preset');
const [offset, length] = compactFromU8a(presetReply.subarray(1));
const presetJson = u8aToString(presetReply.subarray(1 + offset, 1 + offset + length.toNumber()));

// build_state(json) -> Result<(), String>; its writes are the genesis state.
const built = await call('GenesisBuilder_build_state', [u8aToHex(scaleBytes(stringToU8a(presetJson)))]);
const result = hexToU8a(built.result);
if (result[0] !== 0) throw new Error(`build_state failed: ${u8aToString(result.subarray(2))}`);

const top = { [stringToHex(':code')]: code };
for (const [key, value] of built.storageDiff) {
  if (key.startsWith(stringToHex(':child_storage:'))) throw new Error(`child storage at genesis is not supported: ${key}`);
  if (value !== null) top[key] = value;
}
// Sorted keys so that the same runtime always gives the same file.
const sortedTop = Object.fromEntries(Object.keys(top).sort().map((k) => [k, top[k]]));

const chainSpec = {
  name: 'Moonbase Development Testnet',
  id: 'moonbase_dev',
  chainType: 'Development',
  bootNodes: [],
  telemetryEndpoints: null,
  protocolId: null,
  properties: { ss58Format: 1287, tokenDecimals: 18, tokenSymbol: 'DEV' },
  relay_chain: 'dev-service',
  para_id: 0,
  codeSubstitutes: {},
  genesis: { raw: { top: sortedTop, childrenDefault: {} } },
};
writeFileSync(outFile, JSON.stringify(chainSpec, null, 2) + '\n');
const ms = Number(process.hrtime.bigint() - started) / 1e6;
console.log(`genesis of ${Object.keys(sortedTop).length} keys written to ${outFile} in ${ms.toFixed(0)} ms`);
