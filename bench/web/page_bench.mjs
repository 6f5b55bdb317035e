// The answering page's figures on loopback, with 1080p questions of about 433 KB:
//   1. question arrival -> picture shown in a waiting page (p50, p90)
//   2. answer click in the page -> answer bytes at the client (p50, p90)
//   3. with 50 browser desks logged in (WebSockets of one headless page, each a desk holding a
//      question), the window's key -> answer at the client (p50, p99)
// Run from a build: KX_WEB_STATION=build/normal/bin/kx_web_station node bench/web/page_bench.mjs
// (npm ci in tests/web first). Prints the figures; asserts nothing.
import {
  Station, ask, heldBy, kTypes, launchChromium, openDesk, until,
} from '../../tests/web/station.mjs';

const kRounds = Number(process.env.KX_BENCH_ROUNDS || 40);
const kDesks = 50;

const now = () => performance.timeOrigin + performance.now();
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}
function report(name, values, ps) {
  console.log(`${name}: n=${values.length} ${ps.map((p) => `p${p}=${percentile(values, p).toFixed(1)} ms`).join(' ')}`);
}

const station = await Station.start();
const browser = await launchChromium();
try {
  // About 433 KB: a photo-like 1920x1080 JPEG.
  let picture = await station.jpeg(1920, 1080, 11);
  console.log(`picture: 1920x1080, ${picture.length} bytes`);
  const parked = ask(station.port, { id: 1, type: kTypes.option, frames: [picture] });
  await until(async () => (await station.windowHolds()) !== '0', 'the window holds a question');

  // 1 and 2: one page waits; each question is shown, then answered by a double click.
  const page = await openDesk(browser, station.base, 'alice');
  const shownMs = [];
  const heldMs = []; // the "held" message reached the page
  const bytesMs = []; // the first frame's bytes reached the page
  const answerMs = [];
  let previous = '';
  for (let round = 0; round < kRounds; ++round) {
    const sentAt = now();
    const client = ask(station.port, { id: 100 + round, type: kTypes.coordinate, frames: [picture] });
    const id = await until(async () => {
      const held = await heldBy(page);
      return held && held !== previous && (await page.evaluate((q) => window.kxDesk.shown[q], held)) ? held : null;
    }, 'the page shows the question');
    previous = id;
    const times = await page.evaluate((q) => [window.kxDesk.arrived[q], window.kxDesk.arrived[`${q}:bytes`],
      window.kxDesk.shown[q]], id);
    shownMs.push(times[2] - sentAt);
    heldMs.push(times[0] - sentAt);
    bytesMs.push(times[1] - sentAt);
    const box = await page.evaluate(() => document.getElementById('canvas').getBoundingClientRect().toJSON());
    let arrived = 0;
    client.answer.then(() => { arrived = now(); });
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await until(() => arrived, 'the answer arrives');
    answerMs.push(arrived - (await page.evaluate((q) => window.kxDesk.clicked[q], id)));
  }
  report('arrival -> "held" message in the page', heldMs, [50, 90]);
  report('arrival -> picture bytes in the page', bytesMs, [50, 90]);
  report('arrival -> picture shown in a waiting page', shownMs, [50, 90]);
  report('answer click -> answer bytes at the client', answerMs, [50, 90]);
  await page.context().close();

  // 3: fifty desks (WebSockets of one logged-in page), each holding a question with its picture;
  // the window answers with its keys meanwhile.
  const loader = await openDesk(browser, station.base, 'bob');
  await loader.evaluate((count) => {
    window.kxLoad = [];
    for (let i = 0; i < count; ++i) {
      const socket = new WebSocket(`ws://${location.host}/ws`);
      socket.binaryType = 'arraybuffer';
      const desk = { socket, held: null, frames: 0 };
      socket.onmessage = (event) => {
        if (typeof event.data !== 'string')
          return void ++desk.frames;
        const message = JSON.parse(event.data);
        if (message.t === 'held')
          desk.held = message.q;
      };
      window.kxLoad.push(desk);
    }
  }, kDesks);
  const loadClients = [];
  for (let i = 0; i < kDesks + 1; ++i)
    loadClients.push(ask(station.port, { id: 1000 + i, type: kTypes.option, frames: [picture] }));
  await until(() => loader.evaluate(() => window.kxLoad.filter((desk) => desk.held && desk.frames).length),
    'the load desks hold questions');
  await until(async () => (await loader.evaluate(() => window.kxLoad.filter((d) => d.held).length)) >= kDesks - 1,
    'every load desk holds a question');
  console.log(`desks: ${kDesks} WebSocket desks + the loader page + the window`);

  // The window answers the parked question first, then one fresh question per round. The window takes
  // the oldest free question, which may be a load question no desk has taken yet: the time is to
  // the first answer any client receives after the key.
  const keyMs = [];
  let arrived = 0;
  const onAnswer = (client) => client.answer.then(() => { arrived = now(); }, () => {});
  for (const client of loadClients)
    onAnswer(client);
  let pendingClient = parked;
  onAnswer(parked);
  for (let round = 0; round <= kRounds * 2; ++round) {
    arrived = 0;
    const pressedAt = Number(await station.command('windowkey 1'));
    await until(() => arrived, 'the window\'s answer arrives');
    if (round > 0)
      keyMs.push(arrived - pressedAt);
    pendingClient = ask(station.port, { id: 5000 + round, type: kTypes.option, frames: [picture] });
    onAnswer(pendingClient);
    await until(async () => (await station.windowHolds()) !== '0', 'the window holds the next question');
  }
  report(`window key -> answer with ${kDesks} browser desks`, keyMs, [50, 99]);
  pendingClient.close();
  for (const client of loadClients)
    client.close();
  await loader.context().close();
  picture = null;
} finally {
  await browser.close();
  await station.stop();
}
