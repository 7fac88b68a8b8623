// The agent's web interface in headless Chromium, against the real syncagent binary and
// drive-emulator on loopback ports: log-in, a two-way folder that syncs a local file, stopping and
// starting it, its exclusions and blacklist, an upload whose progress reaches 100 %, the sync log,
// the settings, switching the language, deleting the folder and logging out.
//
// Usage: node web_ui_test.mjs SYNCAGENT DRIVE_EMULATOR
// Exits 77 (skipped) when Chromium or puppeteer-core is not installed (scripts/bootstrap installs
// both). Every failing step saves a screenshot "failure-<step>.png" in the working directory; with
// SYNCAGENT_SCREENSHOTS=<dir> the screenshots of each page are saved there too (docs/screenshots).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { binaries, chromium, freePort, loadPuppeteer, startEmulator, startProcess, stopProcesses } from './harness.mjs';

const puppeteer = loadPuppeteer();
const [agentBinary, emulatorBinary] = binaries('web_ui_test.mjs');
const shotsDir = process.env.SYNCAGENT_SCREENSHOTS || '';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'web-ui-test-'));
const password = 'web-test-password';




async function startAgent(port) {
  port = port || await freePort();
  for (const d of ['data', 'run', 'logs']) fs.mkdirSync(path.join(work, d), { recursive: true, mode: 0o700 });
  const child = startProcess(agentBinary, ['-enable-websocket', '-api-port', String(port), '-log_dir', path.join(work, 'logs')],
    { XDG_DATA_HOME: path.join(work, 'data'), XDG_RUNTIME_DIR: path.join(work, 'run') });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`syncagent ended: ${child.stderrTail()}`);
    try {
      await fetch(`${base}/api/ping`);
      return { base, child };
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`syncagent did not answer: ${child.stderrTail()}`);
}

let emulator, agent, browser, page;
const pageErrors = [];
let outage = false;  // while the agent is down, failed websocket attempts are expected

async function remotePaths() {
  const r = await fetch(`${emulator}/_emulator/state?Limit=100000`);
  const entries = (await r.json()).Content.Entries;
  const byId = new Map(entries.map((e) => [e.Id, e]));
  return entries.map((e) => {
    const parts = [e.Name];
    for (let p = byId.get(e.ParentId); p; p = byId.get(p.ParentId)) parts.push(p.Name);
    return `/${parts.reverse().join('/')}`;
  });
}

async function shot(name) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

// A test step that leaves a screenshot behind when it fails.
function step(name, fn, timeout = 60000) {
  it(name, { timeout }, async () => {
    try {
      await fn();
    } catch (e) {
      const file = `failure-${name.replace(/[^a-z0-9]+/gi, '-')}.png`;
      await page?.screenshot({ path: file }).catch(() => {});
      console.log(`screenshot of the failure: ${path.resolve(file)}`);
      throw e;
    }
  });
}

const text = (sel) => page.$eval(sel, (n) => n.textContent);
const visible = (sel, timeout = 20000) => page.waitForSelector(sel, { visible: true, timeout });
const cardSel = (local) => `#folder-list li[data-path="${local}"]`;

describe('web interface', () => {
  const local = path.join(work, 'Local');
  const uploadFile = path.join(work, 'report.bin');

  before(async () => {
    fs.mkdirSync(local, { recursive: true });
    emulator = await startEmulator(emulatorBinary, path.join(work, 'emulator'), 'demo', password);
    agent = await startAgent();
    browser = await puppeteer.launch({ executablePath: chromium, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 820 });
    page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error' && !outage) pageErrors.push(`console: ${m.text()}`); });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopProcesses();
    fs.rmSync(work, { recursive: true, force: true });
  });

  step('the page is served with its security headers and shows the log-in', async () => {
    const res = await page.goto(`${agent.base}/`, { waitUntil: 'networkidle0' });
    assert.equal(res.status(), 200);
    const csp = res.headers()['content-security-policy'];
    assert.match(csp, /default-src 'self'/);
    assert.ok(csp.includes(`connect-src 'self' ws://${new URL(agent.base).host}`), csp);
    assert.equal(res.headers()['x-content-type-options'], 'nosniff');
    await visible('#view-login');
    // The agent's default language first; the rest of the test (and its screenshots) in English.
    assert.equal(await text('#login-submit'), '登录');
    await page.select('#login-lang', 'en-US');
    assert.equal(await text('#login-submit'), 'Log in');
    assert.equal(await page.$eval('#lang-select', (n) => n.value), 'en-US');
    await page.waitForSelector('#ws-state[data-state="open"]', { timeout: 10000 });
    await shot('login');
  });

  step('a wrong password is shown next to the log-in button', async () => {
    await page.type('#login-endpoint', emulator);
    await page.type('#login-username', 'demo');
    await page.type('#login-password', 'not-the-password');
    await page.click('#login-submit');
    await visible('#login-error');
    assert.notEqual((await text('#login-error')).trim(), '');
    assert.equal(await page.$eval('#view-login', (n) => n.hidden), false);
  });

  step('log in', async () => {
    await page.$eval('#login-password', (n) => { n.value = ''; });
    await page.type('#login-password', password);
    await page.click('#login-submit');
    await visible('#view-folders');
    await visible('#folders-empty');
    assert.equal(await page.$eval('#tabs', (n) => n.hidden), false);
  });

  step('create a two-way folder', async () => {
    await page.click('#folder-new-btn');
    await visible('#folder-dialog');
    assert.match(await text('#folder-mode-desc'), /Keeps both sides equal/);
    await page.select('#folder-mode', '1');
    assert.equal(await page.$eval('#folder-schedule', (n) => n.hidden), false);
    assert.equal(await page.$eval('#folder-encrypt-row', (n) => n.hidden), false);
    await shot('create-copy-folder');
    await page.select('#folder-mode', '0');
    assert.equal(await page.$eval('#folder-schedule', (n) => n.hidden), true);
    // A refusal of the agent is shown in the dialog, which stays open.
    await page.type('#folder-local', 'not/absolute');
    await page.type('#folder-remote', '/WebTest');
    await page.click('#folder-submit');
    await visible('#folder-error');
    assert.ok((await text('#folder-error')).includes('not/absolute'), await text('#folder-error'));
    assert.equal(await page.$eval('#folder-dialog', (n) => n.open), true);
    await page.$eval('#folder-local', (n) => { n.value = ''; });
    await page.type('#folder-local', local);
    assert.equal(await page.$eval('#folder-error', (n) => n.hidden), true, 'editing clears the error');
    await page.type('#folder-excludes', 'tmp');
    await shot('create-folder');
    await page.click('#folder-submit');
    await page.waitForSelector('#folder-dialog', { hidden: true });
    await visible(cardSel(local));
    assert.equal(await text(`${cardSel(local)} .remote-path`), '/WebTest');
    assert.match(await text(`${cardSel(local)} .meta`), /1 excluded/);
  });

  step('a file created locally appears as synced', async () => {
    fs.writeFileSync(path.join(local, 'hello.txt'), 'written on this computer\n');
    await page.waitForFunction((sel) => {
      const a = document.querySelector(`${sel} .activity`);
      return a && !a.hidden && a.textContent.includes('hello.txt');
    }, { timeout: 60000 }, cardSel(local));
    await page.waitForSelector(`${cardSel(local)}[data-status="listening"]`, { timeout: 60000 });
    assert.ok((await remotePaths()).includes('/WebTest/hello.txt'));
    await shot('folders');
  }, 90000);

  step('stop and start the folder', async () => {
    await page.click(`${cardSel(local)} button.folder-stop`);
    await page.waitForSelector(`${cardSel(local)}[data-status="stopped"]`, { timeout: 30000 });
    assert.notEqual((await text(`${cardSel(local)} .folder-msg`)).trim(), '');
    await page.click(`${cardSel(local)} button.folder-start`);
    await page.waitForFunction((sel) => ['listening', 'scanning'].includes(document.querySelector(sel)?.dataset.status),
      { timeout: 30000 }, cardSel(local));
  });

  step('exclusions: add and remove one', async () => {
    await page.click(`${cardSel(local)} button.folder-excludes`);
    await visible('#exclude-dialog');
    await page.type('#exclude-input', 'cache');
    await page.click('#exclude-form button[type="submit"]');
    const excluded = () => page.$$eval('#exclude-list .path', (ns) => ns.map((n) => n.textContent).sort().join(','));
    await page.waitForFunction(() => document.querySelectorAll('#exclude-list .path').length === 2);
    assert.equal(await excluded(), 'cache,tmp');
    await shot('exclusions');
    const items = await page.$$('#exclude-list li');
    for (const li of items) {
      if ((await li.$eval('.path', (n) => n.textContent)) === 'tmp') await (await li.$('button')).click();
    }
    await page.waitForFunction(() => document.querySelectorAll('#exclude-list .path').length === 1);
    assert.equal(await excluded(), 'cache');
    await page.click('#exclude-dialog [data-close]');
  });

  step('the blacklist opens with its pager', async () => {
    await page.click(`${cardSel(local)} button.folder-blacklist`);
    await visible('#blacklist-dialog');
    await visible('#blacklist-empty');
    assert.equal(await text('#blacklist-page'), 'Page 1 of 1');
    assert.equal(await page.$eval('#blacklist-next', (n) => n.disabled), true);
    await shot('blacklist');
    await page.click('#blacklist-dialog [data-close]');
  });

  step('an upload shows its progress up to 100 %', async () => {
    fs.writeFileSync(uploadFile, Buffer.alloc(6 * 1024 * 1024, 7));
    // A speed limit keeps the transfer running long enough to be seen on its way.
    await page.click('.tab[data-view="settings"]');
    await page.$eval('#concurrency', (n) => { n.value = '4'; });
    await page.click('#concurrency-submit');
    await visible('#concurrency-ok');
    await page.$eval('#speed-up', (n) => { n.value = ''; });
    await page.type('#speed-up', '2048');
    await page.click('#speed-submit');
    await visible('#speed-ok');
    await page.click('.tab[data-view="transfers"]');
    await page.type('#upload-paths', uploadFile);
    // The destination from the remote picker: into /WebTest and back up to the root.
    await page.click('#upload-dest-browse');
    await visible('#picker-dialog');
    await page.waitForFunction(() => document.querySelector('#picker-path').textContent === '/');
    await visible('#picker-list li[data-name="WebTest"] .picker-open');
    await page.click('#picker-list li[data-name="WebTest"] .picker-open');
    await page.waitForFunction(() => document.querySelector('#picker-path').textContent === '/WebTest');
    await page.waitForFunction(() => [...document.querySelectorAll('#picker-list li')].length === 0);
    await page.click('#picker-up');
    await page.waitForFunction(() => document.querySelector('#picker-path').textContent === '/');
    await page.click('#picker-choose');
    await page.waitForSelector('#picker-dialog', { hidden: true });
    assert.equal(await page.$eval('#upload-dest', (n) => n.value), '0');
    assert.equal(await text('#upload-dest-path'), '/');
    await page.click('#upload-submit');
    await visible('#upload-ok');
    const row = '#task-list li.task';
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((n) =>
      n.dataset.stage === 'transferring' && n.querySelector('.task-speed').textContent !== ''), { timeout: 30000 }, row);
    await shot('transfers');
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((n) =>
      n.dataset.stage === 'finish' && n.querySelector('.task-percent').textContent === '100%'), { timeout: 60000 }, row);
    assert.ok((await remotePaths()).includes('/report.bin'));
    await page.click('.tab[data-view="settings"]');
    await page.$eval('#speed-up', (n) => { n.value = '0'; });
    await page.click('#speed-submit');
    await visible('#speed-ok');
    await shot('settings');
  }, 120000);

  step('the bandwidth timetable and the trash setting', async () => {
    await page.click('.tab[data-view="settings"]');
    // The fixed limits set back to 0 above are an empty timetable.
    await page.waitForFunction(() => document.querySelector('#trash-enabled').checked &&
      document.querySelector('#timetable-text').value === '');
    await page.type('#timetable-text', 'nonsense');
    await page.click('#timetable-submit');
    await visible('#timetable-error');
    await page.$eval('#timetable-text', (n) => { n.value = ''; });
    await page.type('#timetable-text', 'Mon-Fri 08:00 512 512\nMon-Fri 19:00 0 0');
    await page.click('#timetable-submit');
    await visible('#timetable-ok');
    assert.equal(await page.$eval('#timetable-text', (n) => n.value), 'Mon-Fri 08:00 512 512\nMon-Fri 19:00 0 0');
    // Back to no limit, so that the next steps run at full speed.
    await page.$eval('#timetable-text', (n) => { n.value = ''; });
    await page.click('#timetable-submit');
    await visible('#timetable-ok');
    await page.click('#trash-enabled');
    await page.click('.tab[data-view="folders"]');
    await page.click('.tab[data-view="settings"]');
    await page.waitForFunction(() => !document.querySelector('#trash-enabled').checked && !document.querySelector('#trash-enabled').disabled);
    await page.click('#trash-enabled');
    await page.waitForFunction(() => document.querySelector('#trash-enabled').checked && !document.querySelector('#trash-enabled').disabled);
  });

  step('a download of files chosen in the picker', async () => {
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    await page.click('.tab[data-view="transfers"]');
    // Pausing and starting the queue answer next to the buttons.
    await page.click('#transfer-stop-btn');
    await page.waitForFunction(() => document.querySelector('#transfers-ok').textContent === 'Queue paused.');
    await page.click('#transfer-start-btn');
    await page.waitForFunction(() => document.querySelector('#transfers-ok').textContent === 'Queue started.');
    await page.click('#transfer-clear-btn');
    await visible('#transfers-empty');
    await page.click('#download-browse');
    await visible('#picker-list li[data-name="report.bin"] input[type="checkbox"]');
    assert.equal(await page.$eval('#picker-choose', (n) => n.disabled), true);
    await page.click('#picker-list li[data-name="report.bin"] input[type="checkbox"]');
    await shot('picker');
    await page.click('#picker-choose');
    await page.waitForSelector('#picker-dialog', { hidden: true });
    assert.equal(await text('#download-names'), 'report.bin');
    await page.type('#download-dir', downloads);
    await page.click('#download-submit');
    await visible('#download-ok');
    await page.waitForFunction(() => [...document.querySelectorAll('#task-list li.task')].some((n) =>
      n.dataset.stage === 'finish' && n.querySelector('.task-percent').textContent === '100%'), { timeout: 60000 });
    const got = path.join(downloads, 'report.bin');
    for (let i = 0; i < 50 && !fs.existsSync(got); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(fs.readFileSync(got).equals(fs.readFileSync(uploadFile)), 'the download equals the upload');
  }, 90000);

  step('the sync log lists the synced file', async () => {
    await page.click('.tab[data-view="synclog"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#synclog-body tr')].some((r) => r.textContent.includes('hello.txt')),
      { timeout: 20000 });
    await shot('synclog');
    // Clearing asks first, then empties the list.
    await page.click('#synclog-clear-btn');
    await visible('#confirm-dialog');
    await page.click('#confirm-yes');
    await visible('#synclog-empty');
    await page.click('#synclog-refresh-btn');
    await visible('#synclog-empty');
    assert.equal(await page.$$eval('#synclog-body tr', (rows) => rows.length), 0);
  });

  step('switching the language changes every text at once', async () => {
    await page.select('#lang-select', 'zh-CN');
    assert.equal(await text('.tab[data-view="synclog"]'), '同步日志');
    assert.equal(await text('#synclog-clear-btn'), '清空');
    await page.click('.tab[data-view="folders"]');
    await visible(cardSel(local));
    assert.equal(await text('#folder-new-btn'), '新建同步目录');
    assert.match(await text(`${cardSel(local)} .badge.mode`), /双向同步/);
    // The agent's own messages follow.
    const refused = await (await fetch(`${agent.base}/api/lang`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    })).json();
    assert.equal(refused.Message, '参数错误');
    await shot('folders-zh');
    // No text of the page is left without its translation (a missing one shows its key).
    const untranslated = () => page.$$eval('[data-i18n]', (ns) => ns.filter((n) => n.textContent === n.dataset.i18n)
      .map((n) => n.dataset.i18n));
    assert.deepEqual(await untranslated(), []);
    await page.select('#lang-select', 'en-US');
    assert.equal(await text('#folder-new-btn'), 'New folder');
    assert.deepEqual(await untranslated(), []);
  });

  step('delete the folder after confirming', async () => {
    await page.click(`${cardSel(local)} button.folder-delete`);
    await visible('#confirm-dialog');
    await shot('confirm-delete');
    await page.click('#confirm-no');
    assert.ok(await page.$(cardSel(local)));
    await page.click(`${cardSel(local)} button.folder-delete`);
    await visible('#confirm-dialog');
    await page.click('#confirm-yes');
    await page.waitForSelector(cardSel(local), { hidden: true, timeout: 30000 });
    assert.ok(fs.existsSync(path.join(local, 'hello.txt')), 'deleting a folder keeps its files');
  });

  step('the page reconnects when the agent comes back', async () => {
    const port = Number(new URL(agent.base).port);
    outage = true;
    agent.child.kill('SIGTERM');
    await new Promise((r) => (agent.child.exitCode !== null ? r() : agent.child.once('exit', r)));
    await page.waitForSelector('#ws-state[data-state="closed"]', { timeout: 15000 });
    agent = await startAgent(port);
    await page.waitForSelector('#ws-state[data-state="open"]', { timeout: 30000 });
    outage = false;
    // The restarted agent is not logged in: the page asks for the log-in again.
    await visible('#view-login');
    await page.$eval('#login-password', (n) => { n.value = ''; });
    await page.type('#login-password', password);
    await page.click('#login-submit');
    await visible('#view-folders');
    await visible('#folders-empty');
  }, 90000);

  step('log out', async () => {
    await page.click('#logout-btn');
    await visible('#view-login');
    const r = await (await fetch(`${agent.base}/api/ping`)).json();
    assert.equal(r.Code, 10000);
    assert.deepEqual(pageErrors, []);
  });

  step('stop the agent', async () => {
    await page.click('#stop-btn');
    await visible('#confirm-dialog');
    await page.click('#confirm-yes');
    await visible('#view-stopped');
    const status = await new Promise((r) => (agent.child.exitCode !== null ? r(agent.child.exitCode) : agent.child.once('exit', r)));
    assert.equal(status, 0);
  }, 30000);
});
