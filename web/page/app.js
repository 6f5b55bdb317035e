// The answering page: a desk of the station's queue. It shows the question this desk holds, takes
// the answer by the console's rules and sends it; the station checks it again and answers.
(function () {
  'use strict';

  const kCaptions = {
    zh: {
      loginTitle: 'Kexo答题器', name: '用户名', password: '密码', logIn: '登录', logOut: '退出登录',
      waitingList: '等待答题列表', answerPart: '答题部分', requirement: '答案要求', send: '发送',
      skip: '跳过 (F2)', reject: '拒绝 (F4)', alarm: '新题声音报警', answered: '(已答题:%d)',
      row: '(%s秒)<%s>', more: '共%s道题', by: ' [%s]',
      types: ['坐标', '选项', '其它', '双坐标'], otherType: '类型%s',
      empty: '发送答案不能是空', singlePoint: '只有一个坐标,不能发送', tooLong: '答案太长,不能发送',
      malformed: '答案的格式不对', notHeld: '这道题已不在本页', notSent: '答案未能送到客户', sent: '',
      notSkipped: '没有别的题可换', notRejected: '这道题无法拒绝', skipped: '', rejected: '',
      confirmReject: '拒绝这道题?客户将收不到答案。', refused: '用户名或密码错误',
      wait: '尝试次数太多,请%s秒后再试', busy: '服务器忙,请稍后再试', origin: '来源不符',
      expired: '登录已过期,请重新登录', loggedOut: '已退出登录', lost: '与答题器的连接断开,正在重连…',
    },
    en: {
      loginTitle: 'Kexo answer station', name: 'Name', password: 'Password', logIn: 'Log in', logOut: 'Log out',
      waitingList: 'Waiting questions', answerPart: 'Answer', requirement: 'Answer needed', send: 'Send',
      skip: 'Skip (F2)', reject: 'Reject (F4)', alarm: 'Sound for a new question', answered: '(answered: %d)',
      row: '(%ss) <%s>', more: '%s questions in all', by: ' [%s]',
      types: ['coordinate', 'option', 'text', 'two points'], otherType: 'type %s',
      empty: 'The answer cannot be empty', singlePoint: 'Only one point: cannot send',
      tooLong: 'The answer is too long to send', malformed: 'The answer is not in the right form',
      notHeld: 'This question is no longer here', notSent: 'The answer could not reach the client', sent: '',
      notSkipped: 'No other question to take', notRejected: 'This question cannot be rejected', skipped: '',
      rejected: '', confirmReject: 'Reject this question? Its client gets no answer.',
      refused: 'Wrong name or password', wait: 'Too many attempts; try again in %s s',
      busy: 'The station is busy; try again shortly', origin: 'Wrong origin',
      expired: 'The session has ended; log in again', loggedOut: 'Logged out',
      lost: 'The connection to the station was lost; reconnecting…',
    },
  };
  const kBackground = 'rgb(212, 208, 200)';
  const lang = document.documentElement.lang === 'en' ? 'en' : 'zh';
  const text = kCaptions[lang];
  const P = window.KxPlacement;
  const $ = (id) => document.getElementById(id);
  const format = (pattern, ...values) => values.reduce((s, v) => s.replace(/%[sd]/, String(v)), pattern);

  // What the tests and benchmarks read: when each question's first frame was drawn and when the
  // click that answered it came (wall-clock milliseconds).
  const probe = { shown: {}, clicked: {}, arrived: {}, held: null, view: null };
  window.kxDesk = probe;

  let socket = null;
  let ending = false; // log-out or expiry: no reconnect
  let held = null; // {id, type, delay, count, frames: [ImageBitmap|null|undefined], received}
  let frameIndex = 0;
  let animation = 0;
  let firstPoint = null; // the double question's first point, in frame pixels
  let lastTotal = -1;
  let audio = null;

  for (const element of document.querySelectorAll('[data-c]'))
    element.textContent = text[element.dataset.c];
  for (let n = 1; n <= 6; ++n) {
    const label = document.createElement('label');
    label.innerHTML = `<input type="radio" name="option" value="${n}" disabled>${n}`;
    $('options').appendChild(label);
  }
  const optionButtons = () => [...document.querySelectorAll('#options input')];

  function say(key, ...values) {
    $('message').textContent = key && text[key] !== undefined ? format(text[key], ...values) : '';
  }

  // Log-in.
  async function start() {
    const me = await fetch('/api/me', { credentials: 'same-origin' }).catch(() => null);
    if (me && me.ok) {
      const who = await me.json();
      openDesk(who.name, who.answered);
    } else {
      showLogin('');
    }
  }

  function showLogin(message) {
    $('desk').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message;
    $('name').focus();
  }

  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('login-button').disabled = true;
    const body = JSON.stringify({ name: $('name').value, password: $('password').value });
    const reply = await fetch('/api/login', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body,
    }).catch(() => null);
    $('login-button').disabled = false;
    $('password').value = '';
    if (reply && reply.ok) {
      const who = await reply.json();
      return openDesk(who.name, 0);
    }
    const status = reply ? reply.status : 0;
    if (status === 429)
      return showLogin(format(text.wait, reply.headers.get('Retry-After') || '60'));
    showLogin(status === 503 ? text.busy : status === 403 ? text.origin : text.refused);
  });

  $('logout').addEventListener('click', async () => {
    ending = true;
    await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }).catch(() => null);
    if (socket)
      socket.close();
    showLogin(text.loggedOut);
  });

  // The desk.
  function openDesk(name, answered) {
    $('login').hidden = true;
    $('desk').hidden = false;
    $('operator').textContent = name;
    setAnswered(answered);
    ending = false;
    fitCanvas();
    connect();
  }

  function setAnswered(count) {
    $('answered').textContent = format(text.answered, count);
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(`${scheme}//${location.host}/ws`);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => (typeof event.data === 'string' ? onMessage(JSON.parse(event.data)) : onFrame(event.data));
    socket.onclose = () => {
      socket = null;
      hold(null);
      if (ending)
        return;
      say('lost');
      setTimeout(start, 1000);
    };
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN)
      socket.send(JSON.stringify(message));
  }

  function onMessage(message) {
    switch (message.t) {
    case 'hello':
      say('');
      setAnswered(message.answered);
      break;
    case 'list':
      showList(message);
      break;
    case 'held':
      hold(message.q === null ? null : message);
      break;
    case 'result':
      setAnswered(message.answered);
      say(message.r);
      break;
    case 'bye':
      ending = message.why === 'expired' || message.why === 'loggedOut';
      if (ending)
        showLogin(text[message.why]);
      break;
    }
  }

  function showList(message) {
    const rows = $('rows');
    rows.replaceChildren(...message.rows.map((row) => {
      const item = document.createElement('li');
      item.textContent = format(text.row, row.s, row.c) + (row.by ? format(text.by, row.by) : '');
      item.dataset.q = row.q;
      item.className = held && row.q === held.id ? 'mine' : row.by ? 'elsewhere' : '';
      return item;
    }));
    $('more').textContent = message.total > message.rows.length ? format(text.more, message.total) : '';
    if (lastTotal >= 0 && message.total > lastTotal)
      alarm();
    lastTotal = message.total;
  }

  // The question this desk holds (null: none): the controls that fit its type, its frames to come.
  function hold(message) {
    clearTimeout(animation);
    if (held)
      for (const frame of held.frames)
        if (frame)
          frame.close();
    if (message)
      probe.arrived[message.q] = performance.timeOrigin + performance.now();
    held = message && { id: message.q, type: message.type, delay: message.delay, count: message.frames, frames: [], received: 0 };
    probe.held = held && held.id;
    frameIndex = 0;
    firstPoint = null;
    const type = held ? held.type : -1;
    const answer = $('answer');
    answer.value = '';
    answer.disabled = type !== 2;
    answer.readOnly = type !== 2;
    $('send').disabled = !held;
    $('skip').disabled = !held;
    $('reject').disabled = !held;
    for (const button of optionButtons()) {
      button.disabled = type !== 1;
      button.checked = false;
    }
    $('requirement').textContent = held
      ? `${text.requirement}:${type >= 0 && type <= 3 ? text.types[type] : format(text.otherType, type)}`
      : text.requirement;
    for (const item of document.querySelectorAll('#rows li'))
      item.className = held && item.dataset.q === held.id ? 'mine' : item.className === 'mine' ? '' : item.className;
    if (type === 2)
      answer.focus();
    draw();
  }

  function onFrame(bytes) {
    if (!held || held.received >= held.count)
      return;
    const question = held;
    const index = question.received++;
    if (index === 0)
      probe.arrived[`${question.id}:bytes`] = performance.timeOrigin + performance.now();
    decodeFrame(bytes).then((frame) => {
      if (held !== question)
        return frame.close();
      question.frames[index] = frame;
      if (index === frameIndex)
        draw();
      if (index === 0 && question.count > 1 && question.delay > 0)
        animation = setTimeout(nextFrame, question.delay);
    }, () => {
      question.frames[index] = null; // not a JPEG: an empty frame that takes no clicks
      if (held === question && index === frameIndex)
        draw();
    });
  }

  // The size a JPEG declares in its frame header (SOF0 to SOF15 but DHT, JPG and DAC); null when
  // the bytes do not read as a JPEG.
  function jpegSize(bytes) {
    const data = new Uint8Array(bytes);
    if (data.length < 4 || data[0] !== 0xFF || data[1] !== 0xD8)
      return null;
    for (let at = 2; at + 9 < data.length;) {
      if (data[at] !== 0xFF)
        return null;
      const marker = data[at + 1];
      const length = (data[at + 2] << 8) | data[at + 3];
      if (marker >= 0xC0 && marker <= 0xCF && marker !== 0xC4 && marker !== 0xC8 && marker !== 0xCC) {
        const height = (data[at + 5] << 8) | data[at + 6];
        const width = (data[at + 7] << 8) | data[at + 8];
        return width > 0 && height > 0 ? { width, height } : null;
      }
      at += 2 + length;
    }
    return null;
  }

  // A JPEG ready to draw as {image, width, height, close()}, width and height the picture's own, by
  // which clicks are mapped. WebCodecs' decoder where the browser has it (the quickest); a picture
  // shown smaller than its size is asked of the decoder at the size shown, which lets it decode a
  // reduced picture, a fraction of the whole work. Else an ImageBitmap.
  async function decodeFrame(bytes) {
    const size = jpegSize(bytes);
    if (window.ImageDecoder) {
      const init = { data: bytes, type: 'image/jpeg' };
      const view = size && P.fitFrame(canvas.width, canvas.height, size.width, size.height);
      if (view && view.width < size.width && view.height < size.height) {
        init.desiredWidth = view.width;
        init.desiredHeight = view.height;
      }
      const decoder = new ImageDecoder(init);
      try {
        const { image } = await decoder.decode();
        const own = size || { width: image.displayWidth, height: image.displayHeight };
        return { image, width: own.width, height: own.height, close: () => image.close() };
      } finally {
        decoder.close();
      }
    }
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    return { image: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
  }

  function nextFrame() {
    if (!held)
      return;
    frameIndex = (frameIndex + 1) % held.count;
    draw();
    animation = setTimeout(nextFrame, held.delay);
  }

  // Drawing, at one canvas pixel per CSS pixel, so a click's offset is the pixel the rule takes.
  const canvas = $('canvas');
  const context = canvas.getContext('2d');

  function fitCanvas() {
    const area = $('picture');
    canvas.style.width = `${area.clientWidth}px`;
    canvas.style.height = `${area.clientHeight}px`;
    canvas.width = area.clientWidth;
    canvas.height = area.clientHeight;
    draw();
  }
  new ResizeObserver(fitCanvas).observe($('picture'));

  function currentView() {
    const frame = held && held.frames[frameIndex];
    return frame ? P.fitFrame(canvas.width, canvas.height, frame.width, frame.height) : null;
  }

  function draw() {
    context.fillStyle = kBackground;
    context.fillRect(0, 0, canvas.width, canvas.height);
    const view = currentView();
    probe.view = view;
    if (!view)
      return;
    context.imageSmoothingEnabled = view.width < view.frameWidth; // whole-factor enlargements stay crisp
    context.drawImage(held.frames[frameIndex].image, view.left, view.top, view.width, view.height);
    if (firstPoint) {
      const at = P.clientPixelOf(view, firstPoint.x, firstPoint.y);
      context.strokeStyle = 'red';
      context.lineWidth = 2;
      context.beginPath();
      context.moveTo(at.x - 8, at.y);
      context.lineTo(at.x + 9, at.y);
      context.moveTo(at.x, at.y - 8);
      context.lineTo(at.x, at.y + 9);
      context.stroke();
    }
    if (!(held.id in probe.shown))
      probe.shown[held.id] = performance.timeOrigin + performance.now();
  }

  // Answers.
  function submit() {
    if (!held)
      return;
    send({ t: 'answer', q: held.id, text: $('answer').value });
  }

  function pointAt(event) {
    const view = currentView();
    if (!view || event.button !== 0)
      return null;
    const point = P.framePixelAt(view, Math.floor(event.offsetX), Math.floor(event.offsetY));
    return point && `${point.x},${point.y}`;
  }

  canvas.addEventListener('mousedown', (event) => {
    const point = pointAt(event);
    if (point && held.type === 0)
      $('answer').value = point;
  });

  canvas.addEventListener('dblclick', (event) => {
    const point = pointAt(event);
    if (!point)
      return;
    const answer = $('answer');
    probe.clicked[held.id] = performance.timeOrigin + event.timeStamp;
    if (held.type === 0) {
      answer.value = point;
      submit();
    } else if (held.type === 3) {
      if (answer.value) {
        answer.value += `|${point}`;
        submit();
      } else {
        answer.value = point;
        const [x, y] = point.split(',').map(Number);
        firstPoint = { x, y };
        draw();
      }
    }
  });

  function chooseOption(n, fromButton) {
    const answer = $('answer');
    if (fromButton && answer.value === String(n))
      return submit();
    answer.value = String(n);
    for (const button of optionButtons())
      button.checked = button.value === String(n);
  }

  for (const button of optionButtons())
    button.addEventListener('click', () => chooseOption(Number(button.value), true));
  $('send').addEventListener('click', submit);
  $('skip').addEventListener('click', skip);
  $('reject').addEventListener('click', reject);

  function skip() {
    if (held)
      send({ t: 'skip', q: held.id });
  }

  function reject() {
    if (held && window.confirm(text.confirmReject))
      send({ t: 'reject', q: held.id });
  }

  document.addEventListener('keydown', (event) => {
    if (!held || $('desk').hidden)
      return;
    const typing = document.activeElement === $('answer');
    if (held.type === 1 && event.key >= '1' && event.key <= '6' && !event.ctrlKey && !event.altKey && !event.metaKey) {
      chooseOption(Number(event.key), false);
      if (!typing)
        event.preventDefault();
    } else if (event.key === 'Enter' && (held.type === 1 || typing)) {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      firstPoint = null;
      if (held.type === 0 || held.type === 3)
        $('answer').value = '';
      draw();
    } else if (event.key === 'F2' && !typing) {
      event.preventDefault();
      skip();
    } else if (event.key === 'F4' && !typing) {
      event.preventDefault();
      reject();
    }
  });

  // The alarm: a short tone; browsers let a page sound only after a gesture, the switch itself.
  $('alarm').addEventListener('change', () => {
    if ($('alarm').checked && !audio)
      audio = new AudioContext();
    if (audio)
      audio.resume();
  });

  function alarm() {
    if (!$('alarm').checked || !audio)
      return;
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.value = 880;
    gain.gain.value = 0.2;
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + 0.3);
  }

  start();
})();
