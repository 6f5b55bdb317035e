// The answering page in Debian's chromium against the whole station: log-in, each kind of answer
// reaching the client byte for byte, desks never sharing a question, a closed page giving its
// question back, refused origins and cookies, and clicks mapped to the picture's own pixels by the
// image panel's rule.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import {
  Station, answerBytes, ask, heldBy, kTypes, kWaitMs, launchChromium, logIn, openDesk, shown, until,
} from './station.mjs';

let station;
let browser;
let nextId = 0x5000;
const screenshots = process.env.KX_WEB_SCREENSHOTS;

before(async () => {
  station = await Station.start();
  browser = await launchChromium();
  if (screenshots)
    mkdirSync(screenshots, { recursive: true });
  // The window is a desk too: it holds this question throughout, so the pages get the others.
  const parked = ask(station.port, { id: 1, type: kTypes.option, frames: [await station.jpeg(64, 48)] });
  station.parked = parked;
  await until(async () => (await station.windowHolds()) !== '0', 'the window holds a question');
});

after(async () => {
  if (station && station.parked)
    station.parked.close();
  if (browser)
    await browser.close();
  if (station)
    await station.stop();
});

// Asks a question and waits until `page` shows its first frame; the page's id for it.
async function putTo(page, question) {
  // Every question the page has shown so far: the new one is the one held and not among them.
  const seen = new Set(Object.keys(await page.evaluate(() => window.kxDesk.shown)));
  const client = ask(station.port, { id: nextId++, ...question });
  const id = await until(async () => {
    const held = await heldBy(page);
    return held && !seen.has(held) && (await shown(page, held)) ? held : null;
  }, 'the page shows the question');
  return { client, id, question: { ...question, id: nextId - 1 } };
}

async function canvasBox(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('canvas');
    const box = canvas.getBoundingClientRect();
    return { x: box.left, y: box.top, width: canvas.width, height: canvas.height };
  });
}

async function shot(page, name) {
  if (screenshots)
    await page.screenshot({ path: path.join(screenshots, `web-${name}.png`) });
}

test('log-in is refused with a wrong password and taken with the right one', async () => {
  const context = await browser.newContext({ locale: 'zh-CN' });
  const page = await context.newPage();
  await logIn(page, station.base, 'alice', 'wrong password');
  await until(async () => (await page.textContent('#login-error')) === '用户名或密码错误', 'the refusal is shown');
  assert.equal(await page.isHidden('#desk'), true);
  await logIn(page, station.base, 'carol', 'alice password');
  await until(async () => (await page.textContent('#login-error')) === '用户名或密码错误', 'an unknown name is refused');
  await logIn(page, station.base, 'alice', 'alice password');
  await page.waitForSelector('#desk:not([hidden])', { timeout: kWaitMs });
  assert.equal(await page.textContent('#operator'), 'alice');
  const cookies = await context.cookies();
  const session = cookies.find((cookie) => cookie.name === 'kx_session');
  assert.ok(session && /^[0-9a-f]{64}$/.test(session.value));
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  await context.close();
});

test('each kind of answer given in the page reaches the client byte for byte', async () => {
  const page = await openDesk(browser, station.base, 'alice', 'alice password', 'zh-CN');
  const picture = await station.jpeg(640, 360, 2);

  // Coordinate: a click puts the point in the answer, a double click sends it.
  let asked = await putTo(page, { type: kTypes.coordinate, frames: [picture], tag: 'coord' });
  let box = await canvasBox(page);
  let expected = await station.place(box.width, box.height, 640, 360, 300, 200);
  await page.mouse.click(box.x + 300, box.y + 200);
  assert.equal(await page.inputValue('#answer'), `${expected.pixel.x},${expected.pixel.y}`);
  await shot(page, 'coordinate');
  await page.mouse.dblclick(box.x + 300, box.y + 200);
  assert.deepEqual(await asked.client.answer,
    answerBytes(asked.question, Buffer.from(`${expected.pixel.x},${expected.pixel.y}`)));

  // Option: the key 3 chooses, Enter sends.
  asked = await putTo(page, { type: kTypes.option, frames: [picture], tag: 'option' });
  await page.keyboard.press('3');
  assert.equal(await page.isChecked('#options input[value="3"]'), true);
  await shot(page, 'option');
  await page.keyboard.press('Enter');
  assert.deepEqual(await asked.client.answer, answerBytes(asked.question, Buffer.from('3')));

  // Option by its button: the first click chooses, a second on the same button sends.
  asked = await putTo(page, { type: kTypes.option, frames: [picture], tag: 'button' });
  await page.click('#options input[value="5"]');
  await page.click('#options input[value="5"]');
  assert.deepEqual(await asked.client.answer, answerBytes(asked.question, Buffer.from('5')));

  // Text: typed and Enter; sent in GBK.
  asked = await putTo(page, { type: kTypes.other, frames: [picture], tag: 'text' });
  await page.type('#answer', '测试 abc');
  await shot(page, 'text');
  await page.press('#answer', 'Enter');
  assert.deepEqual(await asked.client.answer,
    answerBytes(asked.question, Buffer.from([0xB2, 0xE2, 0xCA, 0xD4, 0x20, 0x61, 0x62, 0x63])));

  // Two points: Send with one point is refused as the console refuses it; a second double click sends.
  asked = await putTo(page, { type: kTypes.double, frames: [picture, await station.jpeg(640, 360, 3)], delay: 200,
    tag: 'double' });
  box = await canvasBox(page);
  const { view } = await station.place(box.width, box.height, 640, 360, 0, 0);
  const [x1, y1, x2, y2] = [view.left + 100, view.top + 120, view.left + view.width - 40, view.top + view.height - 30];
  const first = await station.place(box.width, box.height, 640, 360, x1, y1);
  const second = await station.place(box.width, box.height, 640, 360, x2, y2);
  await page.mouse.dblclick(box.x + x1, box.y + y1);
  await page.click('#send');
  await until(async () => (await page.textContent('#message')) === '只有一个坐标,不能发送', 'the one-point refusal');
  await shot(page, 'double');
  await page.mouse.dblclick(box.x + x2, box.y + y2);
  assert.deepEqual(await asked.client.answer, answerBytes(asked.question,
    Buffer.from(`${first.pixel.x},${first.pixel.y}|${second.pixel.x},${second.pixel.y}`)));

  // Send with nothing in the answer is refused too, and nothing reaches the client.
  asked = await putTo(page, { type: kTypes.coordinate, frames: [picture], tag: 'empty' });
  await page.click('#send');
  await until(async () => (await page.textContent('#message')) === '发送答案不能是空', 'the empty refusal');
  assert.equal(await heldBy(page), asked.id);
  await page.keyboard.press('F2'); // skip: no other question waits, so it stays here
  await until(async () => (await page.textContent('#message')) === '没有别的题可换', 'nothing to skip to');
  page.once('dialog', (dialog) => dialog.accept());
  await page.keyboard.press('F4'); // reject: the client's connection ends without an answer
  assert.equal((await asked.client.answer).length, 0);
  await until(async () => (await page.textContent('#answered')) === '(已答题:5)', 'the count of answers');
  await page.context().close();
});

test('two pages and the window never show the same question', async () => {
  const alice = await openDesk(browser, station.base, 'alice');
  const bob = await openDesk(browser, station.base, 'bob');
  const picture = await station.jpeg(320, 240, 4);
  const clients = [];
  for (let i = 0; i < 3; ++i)
    clients.push(ask(station.port, { id: nextId++, type: kTypes.option, frames: [picture] }));
  const holders = async () => [await station.windowHolds(), await heldBy(alice), await heldBy(bob)];
  let held = await until(async () => {
    const now = await holders();
    return now.every((id) => id && id !== '0') ? now : null;
  }, 'every desk holds a question');
  assert.equal(new Set(held).size, 3, `distinct: ${held}`);
  // The window answers: it takes the third question, and still no two desks share one.
  assert.equal(await station.command('windowanswer 1'), 'sent');
  held = await until(async () => {
    const now = await holders();
    return now.every((id) => id && id !== '0') && !held.includes(now[0]) ? now : null;
  }, 'the window takes the next question');
  assert.equal(new Set(held).size, 3, `distinct: ${held}`);
  for (const page of [alice, bob]) {
    await page.keyboard.press('2');
    await page.keyboard.press('Enter');
  }
  // The pages' two answers arrive; the third question stays with the window, which keeps it.
  const answers = [];
  for (const client of clients)
    client.answer.then((bytes) => answers.push(bytes.length));
  await until(() => answers.length === 2, 'the pages\' answers reach their clients');
  assert.deepEqual(answers, [296, 296]);
  station.parked = { close: () => clients.forEach((client) => client.close()) };
  await alice.context().close();
  await bob.context().close();
});

test('a page that closes gives its question back at once', async () => {
  const alice = await openDesk(browser, station.base, 'alice');
  const bob = await openDesk(browser, station.base, 'bob');
  const client = ask(station.port, { id: nextId++, type: kTypes.option, frames: [await station.jpeg(80, 60)] });
  const [holder, other] = await until(async () => {
    if (await heldBy(alice))
      return [alice, bob];
    return (await heldBy(bob)) ? [bob, alice] : null;
  }, 'a page holds the question');
  const id = await heldBy(holder);
  await holder.context().close();
  await until(async () => (await heldBy(other)) === id, 'the other page gets the question');
  await other.keyboard.press('4');
  await other.keyboard.press('Enter');
  assert.deepEqual(await client.answer, answerBytes({ id: nextId - 1 }, Buffer.from('4')));
  await other.context().close();
});

// A raw request to the page's server: the status and headers it answers with.
function raw(method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: station.webPort, method, path: target, headers,
      timeout: kWaitMs });
    request.on('response', (response) => { response.resume(); resolve({ status: response.statusCode, headers: response.headers }); });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve({ status: response.statusCode, headers: response.headers }); });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.end(body);
  });
}

test('a foreign origin, a missing or forged cookie are refused', async () => {
  const origin = `http://127.0.0.1:${station.webPort}`;
  const login = (from) => raw('POST', '/api/login', { Origin: from, 'Content-Type': 'application/json' },
    JSON.stringify({ name: 'bob', password: 'bob password' }));
  assert.equal((await login('http://evil.example')).status, 403);
  const accepted = await login(origin);
  assert.equal(accepted.status, 200);
  const cookie = accepted.headers['set-cookie'][0].split(';')[0];
  assert.match(accepted.headers['set-cookie'][0], /; HttpOnly; SameSite=Strict$/);

  const upgrade = (headers) => raw('GET', '/ws', { Connection: 'Upgrade', Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers });
  const forged = `kx_session=${'0123456789abcdef'.repeat(4)}`;
  assert.equal((await upgrade({ Origin: 'http://evil.example', Cookie: cookie })).status, 403);
  assert.equal((await upgrade({ Cookie: cookie })).status, 403); // no Origin at all
  assert.equal((await upgrade({ Origin: origin })).status, 403);
  assert.equal((await upgrade({ Origin: origin, Cookie: forged })).status, 403);
  assert.equal((await upgrade({ Origin: origin, Cookie: cookie })).status, 101);
  assert.equal((await raw('GET', '/api/me', { Cookie: forged })).status, 401);
  // Log-out ends the session: its cookie opens nothing any more.
  assert.equal((await raw('POST', '/api/logout', { Origin: origin, Cookie: cookie })).status, 200);
  assert.equal((await upgrade({ Origin: origin, Cookie: cookie })).status, 403);
});

test('a click maps to the picture pixel the image panel gives', async () => {
  const page = await openDesk(browser, station.base, 'alice');
  // The page's arithmetic against the station's own on the same numbers.
  let seed = 7;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let i = 0; i < 150; ++i) {
    const [cw, ch, fw, fh] = [20 + random(2000), 20 + random(1500), 1 + random(4000), 1 + random(3000)];
    const [x, y] = [random(cw), random(ch)];
    const cpp = await station.place(cw, ch, fw, fh, x, y);
    const js = await page.evaluate(([a, b, c, d, e, f]) => {
      const view = window.KxPlacement.fitFrame(a, b, c, d);
      return { view, pixel: window.KxPlacement.framePixelAt(view, e, f) };
    }, [cw, ch, fw, fh, x, y]);
    assert.deepEqual({ view: { left: js.view.left, top: js.view.top, width: js.view.width, height: js.view.height },
      pixel: js.pixel }, cpp, `${cw}x${ch} ${fw}x${fh} at ${x},${y}`);
  }
  // Clicks on a 1080p picture (scaled down) and on a small one (scaled up) send those pixels.
  // Offsets into the shown picture: inside, on its first and on its last shown pixel.
  for (const [fw, fh, dx, dy] of [[1920, 1080, 417, 263], [37, 23, 0, 0], [37, 23, -1, -1], [1920, 1080, -1, 5]]) {
    const asked = await putTo(page, { type: kTypes.coordinate, frames: [await station.jpeg(fw, fh, 5)] });
    const box = await canvasBox(page);
    const { view } = await station.place(box.width, box.height, fw, fh, 0, 0);
    const x = dx < 0 ? view.left + view.width + dx : view.left + dx;
    const y = dy < 0 ? view.top + view.height + dy : view.top + dy;
    const expected = await station.place(box.width, box.height, fw, fh, x, y);
    assert.ok(expected.pixel, `${x},${y} lies on the picture`);
    await page.mouse.dblclick(box.x + x, box.y + y);
    assert.deepEqual(await asked.client.answer,
      answerBytes(asked.question, Buffer.from(`${expected.pixel.x},${expected.pixel.y}`)));
  }
  await page.context().close();
});
