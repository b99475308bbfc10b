// Runs the Ethereum-style parachain runtime from a genesis made by
// frontier_genesis.mjs under the runtime runner, and proves signed transfers
// from Alith to Baltathar are finalized and credited. Usage:
//   node frontier_check.mjs <genesis.json>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ApiPromise, WsProvider } from '@polkadot/api';
import { Keyring } from '@polkadot/keyring';

const genesisFile = process.argv[2];
if (!genesisFile) {
  console.error('usage: node frontier_check.mjs <genesis.json>');
  process.exit(2);
}
// Well-known public development accounts of Ethereum-style chains.
const ALITH_KEY = '0x5fb92d6e98884f76de468fa3f6278f8807c48bebc13595d45af5bdc4da702133';
const BALTATHAR = '0x3Cd0A705a2DC65e5b1E1205896BaA2be8A07c6e0';
const AMOUNT = 10n ** 18n;
// The relay chain's EPOCH_INDEX well-known key: the runtime's randomness
// inherent panics when the mocked relay state proof lacks it.
const RELAY_EPOCH_INDEX = '0x1cb6f36e027abb2091cfb5110ab5087f38316cbf8fa0da822a20ac1c55bf1be3';

const runner = fileURLToPath(new URL('node_modules/@acala-network/chopsticks/chopsticks.cjs', import.meta.url));
const started = Date.now();
const child = spawn(process.execPath, [runner, '--genesis', genesisFile, '--host', '127.0.0.1', '--port', '0', '--build-block-mode', 'Instant'], { stdio: ['ignore', 'pipe', 'pipe'] });
let log = '';
const port = await new Promise((resolve, reject) => {
  const onData = (chunk) => {
    log += chunk;
    const m = /ws:\/\/127\.0\.0\.1:(\d+)/.exec(log);
    if (m) resolve(Number(m[1]));
  };
  child.stdout.on('data', onData);
  child.stderr.on('data', onData);
  child.on('exit', (code) => reject(new Error(`runner exited with ${code}:\n${log}`)));
});
const startMs = Date.now() - started;
// A block the runner fails to build leaves the transfer waiting forever.
const deadline = setTimeout(() => {
  console.log(`FAILED: no outcome within 180 s\n${log.slice(-4000)}`);
  child.kill();
  process.exit(1);
}, 180_000);
deadline.unref();
const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024;

let failed = false;
const api = await ApiPromise.create({ provider: new WsProvider(`ws://127.0.0.1:${port}`), noInitWarn: true });
try {
  const genesisHash = api.genesisHash.toHex();
  // Block 1 needs an epoch index in the mocked relay state; later blocks copy
  // their parent's relay state, so this is needed once.
  await api.rpc('dev_newBlock', { relayChainStateOverrides: [[RELAY_EPOCH_INDEX, '0x0000000000000000']] });
  const alith = new Keyring({ type: 'ethereum' }).addFromUri(ALITH_KEY);
  // The randomness pallet expects a VRF pre-digest in every block after its
  // first, which the runner forges only by copying a parent's nimbus digest,
  // and genesis mode gives it none: forgetting the pallet's "not first block"
  // flag before each block makes every block a first one.
  const notFirstBlock = api.query.randomness.notFirstBlock.key();
  const transfer = async () => {
    await api.rpc('dev_setStorage', [[notFirstBlock, null]]);
    return new Promise((resolve, reject) => {
      api.tx.balances
        .transferKeepAlive(BALTATHAR, AMOUNT)
        .signAndSend(alith, { era: 32, tip: 0 }, ({ status, events }) => {
          if (status.isFinalized) resolve({ blockHash: status.asFinalized.toHex(), events });
          if (status.isInvalid || status.isDropped || status.isUsurped) reject(new Error(status.type));
        })
        .catch(reject);
    });
  };
  const before = (await api.query.system.account(BALTATHAR)).data.free.toBigInt();
  await transfer();
  // A second one proves the recipe holds block after block.
  const { blockHash, events } = await transfer();
  const after = (await api.query.system.account(BALTATHAR)).data.free.toBigInt();
  const names = events.map(({ event }) => `${event.section}.${event.method}`);
  const block = (await api.rpc.chain.getHeader(blockHash)).number.toNumber();
  console.log(`runner listened after ${startMs} ms, rss ${rssMb().toFixed(0)} MB, genesis hash ${genesisHash}`);
  console.log(`second transfer finalized in block #${block}: ${names.join(', ')}`);
  console.log(`Baltathar free ${before} -> ${after}`);
  failed = after - before !== 2n * AMOUNT || !names.includes('system.ExtrinsicSuccess');
} finally {
  await api.disconnect();
  child.kill();
}
console.log(failed ? 'FAILED' : 'OK');
process.exit(failed ? 1 : 0);
