// What the browser tests share: finding Chromium and puppeteer-core (exit 77, skipped, when either
// is missing), their two binary arguments, free loopback ports, the child processes they start
// (stopped together at the end), drive-emulator on an ephemeral port, and waiting for a condition.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;
export const chromium = process.env.SYNCAGENT_CHROMIUM || '/usr/bin/chromium';
const toolsDir = process.env.SYNCAGENT_TOOLS_DIR || path.join(os.homedir(), '.cache', 'syncagent');

// puppeteer-core, or the process ends as skipped.
export function loadPuppeteer() {
  try {
    if (!fs.existsSync(chromium)) throw new Error(`${chromium} not found`);
    return createRequire(path.join(toolsDir, 'puppeteer', 'package.json'))('puppeteer-core');
  } catch (e) {
    console.log(`skipped: ${e.message} (scripts/bootstrap installs chromium and puppeteer-core)`);
    process.exit(SKIP);
  }
}

// [syncagent, drive-emulator] from the command line, or the usage text and exit 2.
export function binaries(script) {
  const [agent, emulator] = process.argv.slice(2);
  if (!agent || !emulator) {
    console.error(`usage: ${script} SYNCAGENT DRIVE_EMULATOR`);
    process.exit(2);
  }
  return [agent, emulator];
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const children = [];

// A child with the tail of its standard error (`stderrTail()`) and all of its standard output
// (`stdoutText()`).
export function startProcess(binary, args, env) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderrTail = () => stderr;
  child.stdoutText = () => stdout;
  return child;
}

// Every child still running gets SIGTERM; resolves when all have ended.
export async function stopProcesses() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once('exit', r)))));
}

// The first line a child prints, within 15 s.
export function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing: ${child.stderrTail()}`)), 15000);
    const look = () => {
      const out = child.stdoutText();
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', look);
      resolve(out.slice(0, nl).trim());
    };
    child.stdout.on('data', look);
    look();
    child.once('exit', (code) => reject(new Error(`${what} ended (${code}): ${child.stderrTail()}`)));
  });
}

// drive-emulator on an ephemeral port with its admin routes and one user; its first line of
// standard output is "host:port". Resolves to its base address.
export async function startEmulator(binary, stateDir, user, password) {
  const child = startProcess(binary, ['-listen', '127.0.0.1:0', '-state', stateDir, '-admin', '-user',
    `${user}:${password}`], {});
  return `http://${await firstLine(child, 'drive-emulator')}`;
}

// Polls `check` every `every` ms until it is true, or fails after `timeout` ms.
export async function until(what, check, timeout = 30000, every = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
