// Drives the gateway's settings page in the system's headless Chromium:
//   node settings_page.mjs <gateway base URL> <fresh user data folder>
// Loads /settings, checks what it shows, makes two refused saves and one good one
// and prints one JSON line describing what it saw. Exits non-zero, with the
// reason on standard error, when the page does not behave.
import { writeSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [base, userDataDir] = process.argv.slice(2);
if (!base || !userDataDir) {
  console.error('usage: settings_page.mjs <base URL> <user data folder>');
  process.exit(2);
}

const SAVED = '已保存。重启客户端后生效。';
// Limits for a browser on a small machine busy with other work: they end a
// hung run, they are not what a run takes.
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 180000,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});

const seen = { dialogs: 0, pageErrors: [], requests: [] };
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('dialog', async (d) => { seen.dialogs += 1; await d.dismiss(); });
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  page.on('request', (r) => {
    if (r.method() === 'POST') seen.requests.push({ url: new URL(r.url()).pathname, body: r.postData() });
  });
  page.setDefaultTimeout(60000);

  await page.goto(base + '/settings');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('当前进程 agent_id'));
  seen.loadStatus = await page.textContent('#status');
  seen.title = await page.title();
  seen.personalityNote = await page.evaluate(() => document.getElementById('personalityHint').textContent);
  seen.imgElements = await page.evaluate(() => document.querySelectorAll('img').length);
  seen.noteChildren = await page.evaluate(() =>
    [...document.getElementById('personalityHint').childNodes].map((n) => n.nodeName));
  seen.xssRan = await page.evaluate(() => window.__xss === 1);
  seen.loaded = await page.evaluate(() => Object.fromEntries(
    ['min_gas_wei', 'signer_uri', 'qq_app_id', 'bootnodes', 'tick_interval_ms', 'ws_url', 'chain_spec_url']
      .filter((id) => document.getElementById(id))
      .map((id) => [id, document.getElementById(id).value])));
  seen.inputValues = await page.evaluate(() => [...document.querySelectorAll('input')].map((i) => i.value));
  seen.passwordInputs = await page.evaluate(() =>
    [...document.querySelectorAll('input[type=password]')].map((i) => i.id));

  // A refused save shows the answer in red and leaves the file alone.
  await page.fill('#tick_interval_ms', '99');
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('保存失败: '));
  seen.refusedStatus = await page.textContent('#status');
  seen.refusedColor = await page.evaluate(() => getComputedStyle(document.getElementById('status')).color);

  // A URL moved to another host with its masks is refused with the reason,
  // which the page shows; edited beside the masks on its own host it is saved.
  const shownWsUrl = await page.inputValue('#ws_url');
  await page.fill('#tick_interval_ms', '250');
  await page.fill('#ws_url', shownWsUrl.replace('node.example.org', 'other.example.org'));
  await page.click('#saveBtn');
  await page.waitForFunction((before) => {
    const text = document.getElementById('status').textContent;
    return text !== before && text.startsWith('保存失败: ');
  }, seen.refusedStatus);
  seen.movedStatus = await page.textContent('#status');
  await page.fill('#ws_url', shownWsUrl.replace('/ws/', '/ws2/'));

  await page.fill('#bind', '127.0.0.1:8799');
  await page.fill('#bootnodes', ' /dns/a/tcp/1 , ,b ');
  await page.fill('#min_gas_wei', '340282366920938463463374607431768211455');
  await page.fill('#qq_app_secret', 'typed-secret');
  await page.fill('#memory_window', '16');
  await page.fill('#allow_non_local_bind', 'Yes');
  await page.click('#saveBtn');
  await page.waitForFunction((text) => document.getElementById('status').textContent === text, SAVED);
  seen.savedStatus = await page.textContent('#status');
  seen.savedColor = await page.evaluate(() => getComputedStyle(document.getElementById('status')).color);
  writeSync(1, JSON.stringify(seen) + '\n');
} catch (e) {
  writeSync(2, String(e && e.stack ? e.stack : e) + '\n' + JSON.stringify(seen) + '\n');
  process.exitCode = 1;
} finally {
  // What was seen is written already: a browser that hangs on its way out
  // does not hold the run.
  const closed = await Promise.race([
    context.close().then(() => true),
    new Promise((r) => setTimeout(() => r(false), 30000)),
  ]);
  if (!closed) writeSync(2, 'the browser did not close within 30 s\n');
  process.exit(process.exitCode ?? 0);
}
