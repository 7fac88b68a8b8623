// The held-deletions banner of the web interface in headless Chromium, against the real syncagent
// binary and drive-emulator on loopback ports: a two-way folder loses most of its files on the
// disk, the agent holds the deletions, and the folder's card offers "Delete N files on the
// service" and "Restore them"; each choice does what it says.
//
// Usage: node held_deletions_test.mjs SYNCAGENT DRIVE_EMULATOR
// Exits 77 (skipped) when Chromium or puppeteer-core is not installed (scripts/bootstrap installs
// both). A failing step saves a screenshot "failure-held-<step>.png" in the working directory.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { binaries, chromium, freePort, loadPuppeteer, startEmulator, startProcess, stopProcesses, until } from './harness.mjs';

const puppeteer = loadPuppeteer();
const [agentBinary, emulatorBinary] = binaries('held_deletions_test.mjs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'held-deletions-test-'));
const password = 'held-test-password';
const files = 30;
const deleted = 25;




async function startAgent() {
  const port = await freePort();
  for (const d of ['data', 'run', 'logs']) fs.mkdirSync(path.join(work, d), { recursive: true, mode: 0o700 });
  const child = startProcess(agentBinary, ['-enable-websocket', '-api-port', String(port), '-log_dir', path.join(work, 'logs')],
    { XDG_DATA_HOME: path.join(work, 'data'), XDG_RUNTIME_DIR: path.join(work, 'run') });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`syncagent ended: ${child.stderrTail()}`);
    try {
      await fetch(`${base}/api/ping`);
      return base;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`syncagent did not answer: ${child.stderrTail()}`);
}

let emulator, agent, browser, page;
const pageErrors = [];

// The names of the files the service holds (directories left out).
async function remoteFiles() {
  const r = await fetch(`${emulator}/_emulator/state?Limit=100000`);
  return (await r.json()).Content.Entries.filter((e) => e.FileType !== 1 && e.Name.startsWith('f')).map((e) => e.Name);
}


function step(name, fn, timeout = 60000) {
  it(name, { timeout }, async () => {
    try {
      await fn();
    } catch (e) {
      const file = `failure-held-${name.replace(/[^a-z0-9]+/gi, '-')}.png`;
      await page?.screenshot({ path: file }).catch(() => {});
      console.log(`screenshot of the failure: ${path.resolve(file)}`);
      throw e;
    }
  });
}

const banner = (local) => `#folder-list li[data-path="${local}"] .held-deletions`;

describe('held deletions', () => {
  const local = path.join(work, 'Local');
  const localFiles = () => fs.readdirSync(local).filter((n) => n.startsWith('f'));
  const deleteLocally = () => {
    for (let i = 0; i < deleted; i++) fs.rmSync(path.join(local, `f${i}.txt`));
  };

  before(async () => {
    fs.mkdirSync(local, { recursive: true });
    for (let i = 0; i < files; i++) fs.writeFileSync(path.join(local, `f${i}.txt`), `content ${i}`);
    emulator = await startEmulator(emulatorBinary, path.join(work, 'emulator'), 'demo', password);
    agent = await startAgent();
    browser = await puppeteer.launch({ executablePath: chromium, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    page = await browser.newPage();
    page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopProcesses();
    fs.rmSync(work, { recursive: true, force: true });
  });

  step('log in and sync a two-way folder', async () => {
    await page.goto(`${agent}/`, { waitUntil: 'networkidle0' });
    await page.waitForSelector('#view-login', { visible: true });
    await page.select('#login-lang', 'en-US');
    await page.type('#login-endpoint', emulator);
    await page.type('#login-username', 'demo');
    await page.type('#login-password', password);
    await page.click('#login-submit');
    await page.waitForSelector('#view-folders', { visible: true });
    const r = await fetch(`${agent}/api/folder/create`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ SyncMode: 0, LocalRootPath: local, RemoteRootPath: '/Held', RemoteRootPathID: -1, ExcludePaths: [], AutoCreatePath: true }) });
    const reply = await r.json();
    assert.equal(reply.Code, 0, reply.Message);
    await until('the first pass', async () => (await remoteFiles()).length === files);
    await page.waitForSelector(`#folder-list li[data-path="${local}"]`, { visible: true });
    assert.equal(await page.$eval(banner(local), (n) => n.hidden), true, 'nothing held yet');
  });

  step('deletions on the disk are held and the card offers both choices', async () => {
    deleteLocally();
    await page.waitForSelector(banner(local), { visible: true, timeout: 30000 });
    assert.equal(await page.$eval(`${banner(local)} .held-delete`, (n) => n.textContent), `Delete ${deleted} files on the service`);
    assert.equal(await page.$eval(`${banner(local)} .held-restore`, (n) => n.textContent), 'Restore them');
    assert.equal((await remoteFiles()).length, files, 'nothing deleted on the service');
  });

  step('"Restore them" brings the files back to the disk', async () => {
    await page.click(`${banner(local)} .held-restore`);
    await until('the files restored on the disk', () => localFiles().length === files);
    assert.equal(fs.readFileSync(path.join(local, 'f3.txt'), 'utf8'), 'content 3');
    await page.waitForSelector(banner(local), { hidden: true });
    assert.equal((await remoteFiles()).length, files);
  });

  step('"Delete N files on the service" deletes exactly those', async () => {
    // Let the folder settle after the restore before the next mass deletion.
    await until('the folder listening', async () =>
      (await page.$eval(`#folder-list li[data-path="${local}"]`, (n) => n.dataset.status)) === 'listening');
    deleteLocally();
    await page.waitForSelector(banner(local), { visible: true, timeout: 30000 });
    await page.click(`${banner(local)} .held-delete`);
    await until('the deletions on the service', async () => (await remoteFiles()).length === files - deleted);
    await page.waitForSelector(banner(local), { hidden: true });
    assert.deepEqual(pageErrors, []);
  });
});
