// Prints one chain specification of @substrate/connect-known-chains, by its
// export name (paseo, polkadot, westend2, ...), on standard output.
const name = process.argv[2];
const chains = await import("@substrate/connect-known-chains");
if (typeof chains[name] !== "string") {
  process.stderr.write(`no known chain ${name}\n`);
  process.exit(2);
}
process.stdout.write(chains[name]);
