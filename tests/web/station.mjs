// The station under test for the page's browser tests: kx_web_station (the whole station with the
// page on) driven over its stdin, clients that ask over TCP like any client, and Debian's chromium
// through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export const kTypes = { coordinate: 0, option: 1, other: 2, double: 3 };
export const kWaitMs = 20000; // every asynchronous result is awaited at most this long

export function loadChromium() {
  try {
    return require('playwright-core').chromium;
  } catch {
    throw new Error('playwright-core is missing: run "npm ci" in tests/web (scripts/kx.sh test does)');
  }
}

export const kChromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Playwright gives the browser a fresh profile folder of its own (--user-data-dir) and removes it.
export async function launchChromium() {
  return loadChromium().launch({
    executablePath: process.env.KX_CHROMIUM || '/usr/bin/chromium', args: kChromiumArgs, headless: true,
  });
}

// Polls check() until it gives something truthy, at most kWaitMs.
export async function until(check, what) {
  const end = Date.now() + kWaitMs;
  for (;;) {
    const value = await check();
    if (value)
      return value;
    if (Date.now() > end)
      throw new Error(`not within ${kWaitMs} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export class Station {
  static async start() {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'kx-web-station-'));
    const program = process.env.KX_WEB_STATION;
    if (!program)
      throw new Error('KX_WEB_STATION is not set (ctest sets it)');
    const child = spawn(program, [folder], { stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', SDL_AUDIODRIVER: 'dummy' } });
    const station = new Station(child, folder);
    const ready = await station.line(/^ready /);
    const [, web, port] = ready.match(/web=(\d+) station=(\d+)/);
    station.base = `http://127.0.0.1:${web}`;
    station.webPort = Number(web);
    station.port = Number(port);
    return station;
  }

  constructor(child, folder) {
    this.child = child;
    this.folder = folder;
    this.lines = [];
    this.waiters = [];
    let pending = '';
    child.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
      this.wake();
    });
    this.exited = new Promise((resolve) => child.on('exit', (code) => { this.gone = true; this.wake(); resolve(code); }));
  }

  wake() {
    for (const waiter of this.waiters.splice(0))
      waiter();
  }

  async line(pattern) {
    const end = Date.now() + kWaitMs;
    for (;;) {
      const index = this.lines.findIndex((line) => pattern.test(line));
      if (index >= 0)
        return this.lines.splice(index, 1)[0];
      if (this.gone || Date.now() > end)
        throw new Error(`the station did not say ${pattern}`);
      await new Promise((resolve) => { this.waiters.push(resolve); setTimeout(resolve, 100); });
    }
  }

  async command(text) {
    const verb = text.split(' ')[0];
    this.child.stdin.write(`${text}\n`);
    return (await this.line(new RegExp(`^${verb} `))).slice(verb.length + 1);
  }

  async windowHolds() {
    return (await this.command('window')).trim();
  }

  async jpeg(width, height, seed = 1) {
    return Buffer.from(await this.command(`jpeg ${width} ${height} ${seed}`), 'base64');
  }

  // The image panel's rule, computed by the station's own code.
  async place(cw, ch, fw, fh, x, y) {
    const [left, top, width, height, px, py] = (await this.command(`place ${cw} ${ch} ${fw} ${fh} ${x} ${y}`))
      .split(' ').map(Number);
    return { view: { left, top, width, height }, pixel: px < 0 ? null : { x: px, y: py } };
  }

  async stop() {
    if (!this.gone) {
      this.child.stdin.write('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), kWaitMs);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// A client's request: 48-byte header (Id, Tag, Type, DataLength, Reserved) and the container.
export function request({ id, tag = 'web', type, frames, delay = 100 }) {
  const container = Buffer.concat([Buffer.from('KXFQ'), int32(frames.length), int32(delay),
    ...frames.flatMap((frame) => [int32(frame.length), frame])]);
  const header = Buffer.alloc(48);
  header.writeUInt32LE(id >>> 0, 0);
  header.write(tag, 4, 'latin1');
  header.writeUInt32LE(type, 36);
  header.writeUInt32LE(container.length, 40);
  return Buffer.concat([int32(48 + container.length), header, container]);
}

function int32(value) {
  const bytes = Buffer.alloc(4);
  bytes.writeInt32LE(value, 0);
  return bytes;
}

// The answer record a station sends for `answer` (bytes, already GBK): length, Id, Tag, Answer.
export function answerBytes({ id, tag = 'web' }, answer) {
  const bytes = Buffer.alloc(296);
  bytes.writeUInt32LE(292, 0);
  bytes.writeUInt32LE(id >>> 0, 4);
  bytes.write(tag, 8, 'latin1');
  Buffer.concat([Buffer.from('OK:'), answer]).copy(bytes, 40);
  return bytes;
}

// One client asking one question; `answer` resolves with every byte it received once the station
// closed or 296 bytes came, `closed` tells whether the connection ended.
export function ask(port, question) {
  const socket = net.connect(port, '127.0.0.1');
  const received = [];
  const answer = new Promise((resolve, reject) => {
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no answer in time')); }, 3 * kWaitMs);
    const done = () => { clearTimeout(timer); socket.destroy(); resolve(Buffer.concat(received)); };
    socket.on('data', (chunk) => { received.push(chunk); if (Buffer.concat(received).length >= 296) done(); });
    socket.on('close', done);
    socket.on('error', done);
  });
  socket.write(request(question));
  return { answer, close: () => socket.destroy() };
}

export async function logIn(page, base, name, password) {
  await page.goto(base);
  await page.waitForSelector('#login:not([hidden])', { timeout: kWaitMs });
  await page.fill('#name', name);
  await page.fill('#password', password);
  await page.click('#login-button');
}

// A logged-in page in a browser context of its own (its own cookies); close with page.context().close().
export async function openDesk(browser, base, name, password = `${name} password`, locale = 'en-US') {
  const context = await browser.newContext({ viewport: { width: 1200, height: 700 }, locale });
  const page = await context.newPage();
  await logIn(page, base, name, password);
  await page.waitForSelector('#desk:not([hidden])', { timeout: kWaitMs });
  return page;
}

// The question the page holds ("" for none).
export async function heldBy(page) {
  return (await page.evaluate(() => window.kxDesk && window.kxDesk.held)) || '';
}

export async function shown(page, id) {
  return page.evaluate((q) => window.kxDesk.shown[q], id);
}
