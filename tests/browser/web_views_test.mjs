// The views a person meets every day, in headless Chromium against the real syncagent binary
// (started with no options, as a first run would) and drive-emulator on loopback ports: two
// two-way folders chosen with the local and the drive picker only, each credited with its own
// sync-log rows and activity; a conflict settled each of the three ways and both sides agreeing;
// the transfer queue and the speed limits after a reload; the page while the agent restarts.
//
// Usage: node web_views_test.mjs SYNCAGENT DRIVE_EMULATOR
// Exits 77 (skipped) when Chromium or puppeteer-core is not installed. A failing step leaves
// "failure-<step>.png" in the working directory; SYNCAGENT_SCREENSHOTS=<dir> saves the pages'
// screenshots there.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  binaries, chromium, firstLine, freePort, loadPuppeteer, startEmulator, startProcess, stopProcesses,
  until as untilWithin,
} from './harness.mjs';

const puppeteer = loadPuppeteer();
const [agentBinary, emulatorBinary] = binaries('web_views_test.mjs');
// This page's waits are longer: two folders and a restart.
const until = (what, pred, timeout = 60000) => untilWithin(what, pred, timeout, 200);
const shotsDir = process.env.SYNCAGENT_SCREENSHOTS || '';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'web-views-test-'));
const home = path.join(work, 'home');
const password = 'web-views-password';





// The agent as a person starts it: no option but the port; it prints the page's address.
async function startAgent(port) {
  port = port || await freePort();
  for (const d of ['data', 'run', 'logs']) fs.mkdirSync(path.join(work, d), { recursive: true, mode: 0o700 });
  const child = startProcess(agentBinary, ['-api-port', String(port), '-log_dir', path.join(work, 'logs')],
    { XDG_DATA_HOME: path.join(work, 'data'), XDG_RUNTIME_DIR: path.join(work, 'run'), HOME: home, LANG: 'C.UTF-8' });
  const address = await firstLine(child, 'syncagent');
  assert.equal(address, `http://127.0.0.1:${port}/`);
  return { base: `http://127.0.0.1:${port}`, child };
}

let emulator, agent, browser, page;
const pageErrors = [];
let outage = false;

async function admin(route, body) {
  const r = await fetch(`${emulator}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const j = await r.json();
  assert.equal(j.Code, 200000, JSON.stringify(j));
  return j.Content;
}

// Every entry of the drive: "/path" → size.
async function remoteTree() {
  const entries = (await (await fetch(`${emulator}/_emulator/state?Limit=100000`)).json()).Content.Entries;
  const byId = new Map(entries.map((e) => [e.Id, e]));
  const out = new Map();
  for (const e of entries) {
    const parts = [e.Name];
    for (let p = byId.get(e.ParentId); p; p = byId.get(p.ParentId)) parts.push(p.Name);
    out.set(`/${parts.reverse().join('/')}`, e.Size);
  }
  return out;
}


async function agentPost(route, body) {
  const r = await fetch(`${agent.base}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

async function shot(name) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

function step(name, fn, timeout = 90000) {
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
// A conflict copy's name as the two-way engine makes it ("꞉" is U+A789).
const copyName = (stem) => `${stem}( 文件冲突 2027-01-02 10\uA78900\uA78900 ).txt`;

async function logIn() {
  await visible('#view-login');
  await page.$eval('#login-endpoint', (n) => { n.value = ''; });
  await page.type('#login-endpoint', emulator);
  await page.$eval('#login-username', (n) => { n.value = ''; });
  await page.type('#login-username', 'demo');
  await page.$eval('#login-password', (n) => { n.value = ''; });
  await page.type('#login-password', password);
  await page.click('#login-submit');
  await visible('#view-folders');
}

// A two-way folder made with the pickers only: the local folder `name` under the home and the
// drive folder `remote` under the drive's root.
async function createWithPickers(name, remote) {
  await page.click('#folder-new-btn');
  await visible('#folder-dialog');
  await page.click('#folder-local-browse');
  await visible(`#local-list li[data-name="${name}"] .picker-open`);
  if (name === 'A') await shot('local-picker');
  await page.click(`#local-list li[data-name="${name}"] .picker-open`);
  await page.waitForFunction((n) => document.querySelector('#local-path').textContent.endsWith(`/${n}`), {}, name);
  await page.click('#local-choose');
  await page.waitForSelector('#local-dialog', { hidden: true });
  assert.equal(await page.$eval('#folder-local', (n) => n.value), fs.realpathSync(path.join(home, name)));
  await page.click('#folder-remote-browse');
  await visible(`#picker-list li[data-name="${remote}"] .picker-open`);
  await page.click(`#picker-list li[data-name="${remote}"] .picker-open`);
  await page.waitForFunction((r) => document.querySelector('#picker-path').textContent === `/${r}`, {}, remote);
  await page.click('#picker-choose');
  await page.waitForSelector('#picker-dialog', { hidden: true });
  assert.equal(await page.$eval('#folder-remote', (n) => n.value), `/${remote}`);
  await page.click('#folder-submit');
  await page.waitForSelector('#folder-dialog', { hidden: true });
  await visible(cardSel(fs.realpathSync(path.join(home, name))));
}

describe('web views', () => {
  let folderA, folderB;

  before(async () => {
    for (const d of ['A', 'B', 'Other/Deep']) fs.mkdirSync(path.join(home, d), { recursive: true });
    folderA = fs.realpathSync(path.join(home, 'A'));
    folderB = fs.realpathSync(path.join(home, 'B'));
    emulator = await startEmulator(emulatorBinary, path.join(work, 'emulator'), 'demo', password);
    agent = await startAgent();
    browser = await puppeteer.launch({ executablePath: chromium, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 860 });
    page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error' && !outage) pageErrors.push(`console: ${m.text()}`); });
    await page.evaluateOnNewDocument(() => localStorage.setItem('syncagent.lang', 'en-US'));
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopProcesses();
    fs.rmSync(work, { recursive: true, force: true });
  });

  step('a plain start serves the page; log in', async () => {
    const res = await page.goto(`${agent.base}/`, { waitUntil: 'networkidle0' });
    assert.equal(res.status(), 200);
    await page.waitForSelector('#ws-state[data-state="open"]', { timeout: 10000 });
    await logIn();
  });

  step('two folders of one mode, chosen with the pickers only, each credited with its own rows', async () => {
    for (const name of ['RA', 'RB']) await admin('/_emulator/entry', { ParentId: 0, UserName: 'demo', FileName: name, FileType: 1 });
    await createWithPickers('A', 'RA');
    await createWithPickers('B', 'RB');
    fs.writeFileSync(path.join(folderA, 'only-in-a.txt'), 'a'.repeat(2048));
    fs.writeFileSync(path.join(folderB, 'only-in-b.txt'), 'b'.repeat(4096));
    await until('both files on the drive', async () => {
      const tree = await remoteTree();
      return tree.get('/RA/only-in-a.txt') === 2048 && tree.get('/RB/only-in-b.txt') === 4096;
    });
    // Each card counts its own file, never the other folder's (2 KiB in A, 4 KiB in B).
    await page.waitForFunction((a, b) => {
      const stats = (p) => document.querySelector(`#folder-list li[data-path="${p}"] .folder-stats`).textContent;
      return stats(a).includes('1 synced, 2.00 KiB') && stats(b).includes('1 synced, 4.00 KiB');
    }, { timeout: 30000 }, folderA, folderB);
    assert.ok((await text(`${cardSel(folderA)} .folder-stats`)).includes('last sync'));
    await shot('folders-activity');
    // The sync log names the same files.
    await page.click('.tab[data-view="synclog"]');
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#synclog-body tr')].map((r) => r.textContent);
      return rows.some((r) => r.includes('A/only-in-a.txt')) && rows.some((r) => r.includes('B/only-in-b.txt'));
    }, { timeout: 20000 });
    await page.click('.tab[data-view="folders"]');
  });

  step('a conflict settled each of the three ways, and both sides agree', async () => {
    const contents = { current: ['mine', 'theirs, longer'], copy: ['mine', 'theirs, longer'], both: ['mine', 'theirs, longer'] };
    for (const [stem, [mine, theirs]] of Object.entries(contents)) {
      fs.writeFileSync(path.join(folderA, `${stem}.txt`), mine);
      fs.writeFileSync(path.join(folderA, copyName(stem)), theirs);
    }
    await until('the copies on the drive', async () => {
      const tree = await remoteTree();
      return ['current', 'copy', 'both'].every((s) => tree.has(`/RA/${copyName(s)}`) && tree.has(`/RA/${s}.txt`));
    });
    await page.click(`${cardSel(folderA)} .folder-conflicts`);
    await visible('#conflict-dialog');
    await page.waitForFunction(() => document.querySelectorAll('#conflict-list li.conflict').length === 3, { timeout: 20000 });
    const both = '#conflict-list li[data-original="both.txt"]';
    assert.match(await text(both), /Current file\s*4 B/);
    await shot('conflicts');
    for (const [original, choice] of [['current.txt', 'keep-current'], ['copy.txt', 'keep-copy'], ['both.txt', 'keep-both']]) {
      const button = `#conflict-list li[data-original="${original}"] .conflict-${choice}`;
      await page.click(button);
      await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: 20000 }, button);
    }
    await visible('#conflict-empty');
    assert.match(await text('#conflict-ok'), /both \(2\)\.txt/);
    await page.click('#conflict-dialog [data-close]');
    // Locally as chosen, and the drive follows on the folder's next pass.
    assert.equal(fs.readFileSync(path.join(folderA, 'current.txt'), 'utf8'), 'mine');
    assert.equal(fs.readFileSync(path.join(folderA, 'copy.txt'), 'utf8'), 'theirs, longer');
    assert.equal(fs.readFileSync(path.join(folderA, 'both.txt'), 'utf8'), 'mine');
    assert.equal(fs.readFileSync(path.join(folderA, 'both (2).txt'), 'utf8'), 'theirs, longer');
    await until('the drive to agree', async () => {
      const tree = await remoteTree();
      return tree.get('/RA/current.txt') === 4 && tree.get('/RA/copy.txt') === 14 && tree.get('/RA/both.txt') === 4 &&
        tree.get('/RA/both (2).txt') === 14 && ['current', 'copy', 'both'].every((s) => !tree.has(`/RA/${copyName(s)}`));
    });
  }, 120000);

  step('the transfer queue and the speed limits after a reload', async () => {
    await page.click('.tab[data-view="settings"]');
    await page.$eval('#speed-up', (n) => { n.value = ''; });
    await page.type('#speed-up', '64');
    await page.click('#speed-submit');
    await visible('#speed-ok');
    // Uploads held by the service stay in the queue while the page reloads.
    await admin('/_emulator/fault', { Method: 'POST', Path: '/upload/file', DelayMs: 15000, Count: 3 });
    assert.equal((await agentPost('/api/transfer/resetConcurrent', { Concurrent: 1 })).Code, 0);
    const src = path.join(work, 'queued');
    fs.mkdirSync(src);
    for (const n of ['q1.bin', 'q2.bin', 'q3.bin']) fs.writeFileSync(path.join(src, n), n.repeat(1000));
    assert.equal((await agentPost('/api/transfer/upload', { Items: [{ Path: src }], Dest: { FileId: 0 } })).Code, 0);
    await until('the queue to hold the files', async () => {
      const r = await (await fetch(`${agent.base}/api/transfer/list`)).json();
      return r.Code === 0 && r.Data.TotalCount === 3;
    });
    await page.reload({ waitUntil: 'networkidle0' });
    await visible('#view-settings');
    assert.equal(await page.$eval('#speed-up', (n) => n.value), '64');
    assert.match(await text('#speed-current'), /upload 64 KiB\/s, download no limit/);
    await page.click('.tab[data-view="transfers"]');
    await page.waitForFunction(() => {
      const names = [...document.querySelectorAll('#task-list li.task .task-name')].map((n) => n.textContent);
      return ['q1.bin', 'q2.bin', 'q3.bin'].every((n) => names.includes(n));
    }, { timeout: 20000 });
    await shot('transfers-after-reload');
    await page.click('#transfer-cancel-all-btn');
    await visible('#confirm-dialog');
    await page.click('#confirm-yes');
    await until('the queue to empty', async () => (await (await fetch(`${agent.base}/api/transfer/list`)).json()).Data.TotalCount === 0);
    await admin('/_emulator/fault', { Clear: true });
  }, 120000);

  step('while the agent restarts the page says so, then reconnects', async () => {
    await page.click('.tab[data-view="folders"]');
    const port = Number(new URL(agent.base).port);
    outage = true;
    agent.child.kill('SIGTERM');
    await new Promise((r) => (agent.child.exitCode !== null ? r() : agent.child.once('exit', r)));
    await visible('#agent-down', 15000);
    assert.match(await text('#agent-down-text'), /cannot be reached/);
    await shot('agent-down');
    agent = await startAgent(port);
    await page.click('#agent-retry').catch(() => {});  // the button only hurries the next attempt
    await page.waitForSelector('#ws-state[data-state="open"]', { timeout: 30000 });
    await page.waitForSelector('#agent-down', { hidden: true, timeout: 5000 });
    outage = false;
    // The restarted agent is not logged in; after the log-in its folders come back.
    await logIn();
    await visible(cardSel(folderA));
    await visible(cardSel(folderB));
    assert.deepEqual(pageErrors, []);
  }, 90000);
});
