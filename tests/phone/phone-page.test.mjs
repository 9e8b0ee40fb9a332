// The phone page in headless Chromium at a phone's size and with touch,
// against the loopback stand-in of the gateway: pairing from a pairing
// address, the list, a session's chat, reply, ask card and console, losing
// the connection and coming back, a large console output, the installation
// files, a push notice through the service worker, and the first load's size.
// Screenshots of each page go to BT_PHONE_SHOTS (else a temporary folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { chromium, devices } from 'playwright-core';
import { FakeGateway } from './fake-gateway.mjs';
import { bodyText, waitForText, waitForCall, clockNow, clockContext, onClock } from './page-helpers.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const UI = join(HERE, '..', '..', 'ui');
const DIST = process.env.BT_PHONE_DIST || join(UI, 'dist');
const SHOTS = process.env.BT_PHONE_SHOTS || join(tmpdir(), 'bt-phone-shots');
const CHROMIUM = process.env.BT_CHROMIUM || '/usr/bin/chromium';

let gw, browser, context, page;
const dialogs = [];

const now = clockNow();
const row = (o) => ({ id: 'a1', name: 'api', status: 'idle', unread: 0, msg: '', ws: 'work', folder: '', running: true, pinned: false, at: now - 60000, mode: 'default', ask: '', ctx: 40, ...o });

async function shot(name) {
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}
const text = () => bodyText(page);
const waitText = (t, timeout) => waitForText(page, t, timeout);
const waitCall = (cmd, pred, timeout) => waitForCall(gw, cmd, pred, timeout);

before(async () => {
  if (!existsSync(join(DIST, 'phone.html'))) execFileSync('node', ['build.mjs'], { cwd: UI, stdio: 'inherit' });
  mkdirSync(SHOTS, { recursive: true });
  gw = await new FakeGateway(DIST).listen();
  gw.sessions = [
    row({ id: 'a1', name: 'api', status: 'needs', ask: 'Run the migrations?', unread: 2 }),
    row({ id: 'b2', name: 'web', status: 'working', msg: 'Editing index.ts', ws: 'home' }),
  ];
  gw.past = [row({ id: 'p1', name: 'old work', status: 'suspended', running: false, earlier: true, ws: 'attic' })];
  gw.handlers.chat = ({ session }) => ({ msgs: session === 'a1' ? [
    { who: 'you', ms: now - 50000, text: 'Please add a health check' },
    { who: 'claude', ms: now - 40000, parts: [{ kind: 'tool', line: 'Edit src/health.ts' }, { html: '<p>Added <code>/health</code>.</p>' }] },
  ] : [], more: false });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  context = await browser.newContext({ ...devices['Pixel 7'], ...clockContext, serviceWorkers: 'allow' });
  await onClock(context);
  page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
});

after(async () => {
  await browser?.close();
  await gw?.close();
});

test('a wrong code shows the computer\'s sentence; the right one from a pairing address pairs without a tap', async () => {
  const loads = [];
  page.on('response', async (r) => { if (!r.url().includes('/api/')) loads.push(r.url()); });
  await page.goto(gw.url + '/#pair=WRONGCODE1');
  await waitText('That code is not right');
  assert.equal(gw.callsOf('http:pair').length, 1);
  await shot('pair');
  // The first load as the gateway sends it: the document and what it pulls in before any view needs more.
  const first = gw.served.reduce((n, s) => n + s.bytes, 0);
  assert.ok(first < 200 * 1024, 'first load ' + first + ' bytes');
  assert.ok(!gw.served.some((s) => /xterm/.test(s.path)), 'the terminal loads only with a console');
  await page.goto(gw.url + '/#pair=ABCDE12345');
  await waitText('Needs you');
  assert.equal(new URL(page.url()).hash, '#/');
  assert.match(gw.callsOf('http:pair')[1].args.name, /Pixel 7/);
});

test('the list groups live sessions, All shows the earlier ones, and a search filters', async () => {
  await waitText('Run the migrations?');
  const t = await text();
  assert.ok(t.includes('Working') && t.includes('web'), t);
  assert.ok(t.includes('New'), 'a Full phone gets the New button');
  await shot('list');
  await page.getByRole('button', { name: 'All' }).tap();
  await waitText('old work');
  await shot('list-all');
  await page.getByRole('button', { name: 'Search sessions' }).tap();
  await page.getByPlaceholder('Search sessions').fill('old');
  await page.waitForFunction(() => !document.body.textContent.includes('Run the migrations?'));
  assert.ok((await text()).includes('old work'));
  await page.getByRole('button', { name: 'Search sessions' }).tap();
  await page.getByRole('button', { name: 'Active' }).tap();
});

test('a session: chat, a reply with its echo, keys, and a permission request answered', async () => {
  await page.locator('a[href="#/s/a1"]').tap();
  await waitText('Added /health.');
  await waitCall('look', (a) => a.session === 'a1');
  assert.ok((await text()).includes('Claude is waiting for you'));
  await page.getByLabel('Message to Claude').fill('Yes, run them');
  await page.getByRole('button', { name: 'Send' }).tap();
  const say = await waitCall('say', (a) => a.session === 'a1');
  assert.equal(say.args.text, 'Yes, run them');
  await page.waitForFunction(() => document.querySelector('.bubble.sent')?.textContent === 'Yes, run them');
  await page.getByRole('button', { name: '1', exact: true }).tap();
  await waitCall('key', (a) => a.key === '1');
  await waitText('1 pressed in the console on the computer.');
  // The computer reports a permission request of this session.
  gw.handlers.answer = () => ({});
  gw.broadcast({ ev: 'asks', list: [{ id: 7, session: 'a1', title: 'Bash: npm run migrate', kind: 'permission', cut: false, detail: 'npm run migrate', always: true, rule: 'Bash(npm run migrate:*)' }] });
  await waitText('Always allow, from now on:');
  await shot('session-ask');
  await page.getByRole('button', { name: 'Allow', exact: true }).tap();
  const ans = await waitCall('answer', (a) => a.id === 7);
  assert.equal(ans.args.how, 'allow');
  await page.waitForFunction(() => !document.body.textContent.includes('Always allow, from now on:'));
});

test('the console shows a large replay, scrolls, and closes when left', async () => {
  // About 10 MB of output: numbered lines, so the last one proves nothing was dropped.
  const lines = [];
  for (let i = 0; i < 100000; i++) lines.push('line ' + String(i).padStart(6, '0') + ' ' + 'x'.repeat(90));
  const replay = Buffer.from(lines.join('\r\n') + '\r\nTHE END\r\n');
  assert.ok(replay.length > 9.5e6);
  gw.handlers.open = () => ({ result: { cols: 100, rows: 30, cut: true, bytes: replay.length }, after: (s) => { s.bytes(replay); s.send({ ev: 'replayed' }); } });
  await page.getByRole('link', { name: 'Console', exact: true }).tap();
  await waitText("The start of this console's output is no longer kept");
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.innerText.includes('THE END'), null, { timeout: 60000 });
  // The phone shows the computer's 100 columns scaled down to its width.
  const scaled = await page.evaluate(() => document.querySelector('.termholder').getBoundingClientRect().width <= window.innerWidth);
  assert.ok(scaled);
  // Scaled down, the terminal's frame and its rows are one width.
  const widths = await page.evaluate(() => ['.xterm-viewport', '.xterm-screen'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)));
  assert.ok(Math.abs(widths[0] - widths[1]) <= 2, `frame ${widths[0]}px, rows ${widths[1]}px`);
  await shot('session-console');
  // Scrolling back through the kept lines keeps the page answering.
  const box = await page.locator('.termholder').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -2000);
  await page.waitForFunction(() => !document.querySelector('.xterm-rows')?.innerText.includes('THE END'));
  const tick = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(true))));
  assert.ok(tick);
  // Output for another session changes nothing; this session's exit shows.
  gw.broadcast({ ev: 'exit', id: 'zz' });
  gw.broadcast({ ev: 'exit', id: 'a1' });
  await waitText('The session ended on the computer.');
  await page.getByRole('link', { name: 'Chat', exact: true }).tap();
  await waitCall('close');
  assert.equal(gw.callsOf('close').length, 1);
});

test('losing the computer shows the notice; coming back shows what was missed', async () => {
  gw.refuseSockets = true;
  gw.dropAll();
  await waitText('Test desk is not reachable.');
  await shot('offline');
  assert.ok((await text()).includes('Showing what was known at'));
  // Meanwhile on the computer: the session moved on and a new one started.
  gw.sessions = [row({ id: 'a1', name: 'api', status: 'done', msg: 'Migrations ran.', at: clockNow() }), row({ id: 'c3', name: 'docs', status: 'idle' })];
  gw.handlers.chat = () => ({ msgs: [{ who: 'claude', ms: clockNow(), parts: [{ html: '<p>Migrations ran.</p>' }] }], more: false });
  gw.refuseSockets = false;
  await waitText('Migrations ran.', 30000);
  await page.waitForFunction(() => !document.body.textContent.includes('not reachable'));
  await page.goto(gw.url + '/#/');
  await waitText('docs');
});

test('git, jobs and More pages draw from the computer\'s reads', async () => {
  gw.handlers.repos = () => [{ path: '/w/api', name: 'api', branch: 'main', has_remote: true, upstream: 'origin/main', ahead: 1, behind: 0, changes: 2, last_change_ms: clockNow() - 3600000 }];
  gw.handlers.repo = () => ({ status: { files: [{ path: 'src/a.ts', staged: 'M', unstaged: 'M', conflict: false }, { path: 'notes.md', staged: '', unstaged: '?', conflict: false }], branch: 'main', has_remote: true, upstream: 'origin/main', ahead: 1, behind: 0, operation: '' }, log: [{ short: 'abc1234', subject: 'Add health check', pushed: false }] });
  gw.handlers.stage = () => ({ said: 'src/a.ts is in the next commit.' });
  gw.handlers.jobs = () => [{ id: 'j1', name: 'nightly', running: false, enabled: true, next_ms: clockNow() + 3600000, schedule: 'every day', last: { status: 'ok', started_ms: clockNow() - 7200000, summary: 'all green' } }];
  gw.handlers.job_runs = () => [{ status: 'ok', started_ms: clockNow() - 7200000, finished_ms: clockNow() - 7100000, summary: 'all green', report: '# Report\n\nAll **green**.' }];
  gw.handlers.usage = () => ({ today: 1.5, week: 12, month: 140, days: [{ day: '2026-12-10', cost: 1 }, { day: '2026-12-11', cost: 3 }], sessions: [{ session: 'a1', cwd: '/w/api', agents: 1, estimated: true, cost: 2.5 }], prices_as_of: '2026-11-01' });
  await page.goto(gw.url + '/#/git');
  await waitText('1 to push · 2 changed');
  await shot('git');
  await page.locator('a[href^="#/git/"]').first().tap();
  await waitText('Add health check');
  await shot('git-repo');
  await page.getByLabel('Include src/a.ts in the commit').tap();
  const st = await waitCall('stage');
  assert.deepEqual(st.args, { repo: '/w/api', paths: ['src/a.ts'], staged: true });
  await waitText('src/a.ts is in the next commit.');
  await page.goto(gw.url + '/#/jobs');
  await waitText('all green');
  await shot('jobs');
  await page.goto(gw.url + '/#/jobs/j1');
  await page.waitForFunction(() => document.querySelector('.report')?.innerText.includes('All green'));
  await shot('job');
  await page.goto(gw.url + '/#/more/usage');
  await waitText('about $2.50');
  await shot('usage');
  await page.goto(gw.url + '/#/more');
  await waitText('Disconnect this phone');
  await shot('more');
});

test('installation: manifest and icons are served, and a push notice opens its session', async () => {
  const manifest = await page.evaluate(async () => {
    const href = document.querySelector('link[rel=manifest]').href;
    const m = await (await fetch(href)).json();
    const sizes = [];
    for (const i of m.icons) {
      const img = new Image();
      img.src = i.src;
      await img.decode();
      sizes.push(img.naturalWidth + 'x' + img.naturalHeight);
    }
    return { m, sizes };
  });
  assert.equal(manifest.m.display, 'standalone');
  assert.equal(manifest.m.start_url, '/');
  assert.deepEqual(manifest.sizes, ['256x256', '512x512']);
  await context.grantPermissions(['notifications'], { origin: gw.url });
  const cdp = await context.newCDPSession(page);
  const regs = [];
  cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => regs.push(...e.registrations));
  await cdp.send('ServiceWorker.enable');
  // Pushes go to an activated worker only.
  const scope = await page.evaluate(async () => {
    await navigator.serviceWorker.register('/phone-sw.js', { scope: '/' });
    const reg = await navigator.serviceWorker.ready;
    if (reg.active.state !== 'activated') await new Promise((res) => reg.active.addEventListener('statechange', () => reg.active.state === 'activated' && res()));
    return reg.scope;
  });
  let regId = '';
  for (const end = Date.now() + 15000; !regId && Date.now() < end;) {
    regId = (regs.find((r) => r.scopeURL === scope && !r.isDeleted) || {}).registrationId || '';
    if (!regId) await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(regId, 'the worker is registered');
  const deliver = (data) => cdp.send('ServiceWorker.deliverPushMessage', { origin: gw.url + '/', registrationId: regId, data });
  // What the worker asks to show is recorded inside the worker: a headless browser may put a
  // shown notice away by itself before a look at the shown ones could find it.
  let sw = context.serviceWorkers().find((w) => w.url().endsWith('/phone-sw.js'));
  if (!sw) sw = await context.waitForEvent('serviceworker', { predicate: (w) => w.url().endsWith('/phone-sw.js'), timeout: 15000 });
  await sw.evaluate(() => {
    self.__shown = [];
    const reg = self.registration;
    const show = reg.showNotification.bind(reg);
    reg.showNotification = (title, options = {}) => {
      self.__shown.push({ title, body: options.body ?? '', tag: options.tag, go: options.data && options.data.go });
      return show(title, options);
    };
  });
  const until = async (check) => {
    let list = [];
    for (const end = Date.now() + 15000; Date.now() < end;) {
      list = await sw.evaluate(() => self.__shown);
      if (check(list)) return list;
      await new Promise((r) => setTimeout(r, 50));
    }
    return list;
  };
  await deliver(JSON.stringify({ t: 'api', b: 'Claude is waiting for you', s: 'a1', k: 'needs' }));
  let list = await until((l) => l.some((n) => n.tag === 'a1'));
  assert.deepEqual(list.find((n) => n.tag === 'a1'), { title: 'api', body: 'Claude is waiting for you', tag: 'a1', go: '#/s/a1' });
  await deliver(JSON.stringify({ t: 'api', b: 'Done', s: 'a1', k: 'done' }));
  list = await until((l) => l.some((n) => n.tag === 'a1' && n.body === 'Done'));
  // The same tag, so the browser shows one notice per session: the newer.
  assert.deepEqual(list.filter((n) => n.tag === 'a1').map((n) => n.body), ['Claude is waiting for you', 'Done']);
  await deliver('');
  list = await until((l) => l.some((n) => n.tag === 'brambletide'));
  assert.deepEqual(list.find((n) => n.tag === 'brambletide'), { title: 'Brambletide', body: '', tag: 'brambletide', go: '#/' });
  await deliver(JSON.stringify({ t: 'nightly', s: 'j1', k: 'job' }));
  list = await until((l) => l.some((n) => n.tag === 'j1'));
  assert.equal(list.find((n) => n.tag === 'j1').go, '#/jobs/j1');
  // The worker's message to an open page takes it to the notice's view.
  await page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    navigator.serviceWorker.dispatchEvent(new MessageEvent('message', { data: { go: '#/s/a1' } }));
  });
  await page.waitForFunction(() => location.hash === '#/s/a1');
});

// What "Friday 10:00" reads as today, written out by hand from the calendar.
function fridayTenLabel() {
  const today = new Date(clockNow());
  const ahead = ((5 - today.getDay() + 7) % 7) || 7;
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() + ahead);
  if (ahead === 1) return 'Tomorrow 10:00';
  if (ahead < 7) return 'Friday, 10:00';
  const mon = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][d.getMonth()];
  return 'Fri ' + d.getDate() + ' ' + mon + (d.getFullYear() !== today.getFullYear() ? ' ' + d.getFullYear() : '') + ', 10:00';
}

test('reminders: buckets, the date read while typing, adding, ticking off, and a View-level phone', async () => {
  const day = (n, h = 9) => { const d = new Date(clockNow()); return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, h).getTime(); };
  const items = [
    { id: 'r1', text: 'Renew the certificate', due: day(-2), timed: false, done: false, doneAt: null, created: 1, from: 'api', sid: 'a1' },
    { id: 'r2', text: 'Water the plants', due: day(0), timed: false, done: false, doneAt: null, created: 2, from: '' },
    { id: 'r3', text: 'Quarterly review', due: day(3, 15), timed: true, done: false, doneAt: null, created: 3, from: 'gone session' },
    { id: 'r4', text: 'Someday: learn the cello', due: null, timed: false, done: false, doneAt: null, created: 4, from: '' },
    { id: 'r5', text: 'Sent the invoice', due: null, timed: false, done: true, doneAt: clockNow() - 1000, created: 5, from: '' },
  ];
  gw.handlers.reminders = () => items;
  gw.handlers.remind = (a) => {
    if (a.action === 'add') {
      items.push({ id: 'r' + (items.length + 1), text: a.text, due: null, timed: false, done: false, doneAt: null, created: 9, from: '' });
      return { said: 'Kept under No date.' };
    }
    const it = items.find((x) => x.id === a.id);
    if (!it) return { error: 'That reminder is not on the computer any more.' };
    it.done = a.action === 'done';
    it.doneAt = it.done ? clockNow() : null;
    return { said: it.done ? 'Done.' : 'Not done after all.' };
  };
  await page.goto(gw.url + '/#/more/reminders');
  await waitText('Quarterly review');
  // The More index counts from the list already read.
  await page.evaluate(() => { location.hash = '#/more'; });
  await waitText('4 open, 1 overdue, 1 today');
  await page.evaluate(() => { location.hash = '#/more/reminders'; });
  await waitText('Quarterly review');
  const folds = () => page.evaluate(() => [...document.querySelectorAll('button.fold')].map((b) => b.textContent + (b.getAttribute('aria-expanded') === 'true' ? ' open' : ' folded')));
  assert.deepEqual(await folds(), ['Overdue1 open', 'Today1 open', 'Coming up1 open', 'No date1 open', 'Done1 folded']);
  assert.ok(!(await text()).includes('Sent the invoice'), 'Done starts folded');
  assert.equal(await page.locator('.frow[data-id="r1"] a').getAttribute('href'), '#/s/a1');
  assert.equal(await page.locator('.frow[data-id="r1"] .due').getAttribute('class'), 'due overdue');
  assert.ok((await page.locator('.frow[data-id="r3"]').textContent()).includes('· gone session'));
  assert.ok((await text()).includes('4 open · kept on the computer'));
  await page.locator('button.fold[data-bucket="done"]').tap();
  await waitText('Sent the invoice');

  // The hint follows the typing; a redraw while the box has the focus leaves the box alone.
  const box = page.getByPlaceholder('Something to remember', { exact: true });
  await waitText('A date in it (Friday 10:00, 17 Nov) becomes its time.');
  await box.tap();
  await box.pressSequentially('call the dentist');
  await waitText('No date found: it goes under No date.');
  await box.evaluate((el) => { el.dataset.mark = 'same'; });
  await box.pressSequentially(' Friday 10:00');
  const label = fridayTenLabel();
  await page.waitForFunction((l) => document.getElementById('remHint')?.textContent.trim() === l && document.querySelector('#remHint .ic'), label);
  gw.broadcast({ ev: 'sessions', list: gw.sessions });
  await page.locator('.frow[data-id="r1"]').waitFor();
  assert.equal(await box.evaluate((el) => [el.dataset.mark, el.value, document.activeElement === el].join('|')), 'same|call the dentist Friday 10:00|true');
  await shot('reminders');

  await box.press('Enter');
  const add = await waitCall('remind', (a) => a.action === 'add');
  assert.deepEqual(add.args, { action: 'add', text: 'call the dentist Friday 10:00' });
  await waitText('Kept under No date.');
  await page.locator('.frow', { hasText: 'call the dentist' }).waitFor();
  assert.equal(await box.inputValue(), '');
  await waitText('A date in it (Friday 10:00, 17 Nov) becomes its time.');

  await page.locator('.frow[data-id="r2"]').getByRole('button', { name: 'Done', exact: true }).tap();
  assert.deepEqual((await waitCall('remind', (a) => a.action === 'done')).args, { action: 'done', id: 'r2' });
  await page.waitForFunction(() => [...document.querySelectorAll('button.fold')].some((b) => b.textContent === 'Done2'));
  await page.locator('.frow[data-id="r5"]').getByRole('button', { name: 'Not done after all' }).tap();
  assert.deepEqual((await waitCall('remind', (a) => a.action === 'undone')).args, { action: 'undone', id: 'r5' });

  // A phone that may only look: no box, no tappable ticks, and why.
  gw.phone.level = 'view';
  try {
    await page.goto(gw.url + '/#/more/reminders');
    await page.reload();
    await waitText('This phone may only look. Add and tick off reminders on the computer, or give this phone the Reply level there.');
    await waitText('Quarterly review');
    assert.equal(await page.getByPlaceholder('Something to remember').count(), 0);
    assert.equal(await page.locator('.frow button.tick').count(), 0);
    assert.ok(await page.locator('.frow span.tick').count() >= 4);
  } finally {
    gw.phone.level = 'full';
  }
});

// What a person would wince at on a phone page: text reading null or undefined, enabled text
// under 4.5:1 against what lies behind it (3:1 when large), a control off the screen.
function looks() {
  const faults = [];
  const rgba = (s) => { const m = s.match(/[\d.]+/g) || []; return [+m[0] || 0, +m[1] || 0, +m[2] || 0, m.length > 3 ? +m[3] : 1]; };
  const over = (f, b) => [0, 1, 2].map((i) => f[i] * f[3] + b[i] * (1 - f[3])).concat([1]);
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const behind = (n) => {
    const layers = [];
    for (let e = n; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.backgroundImage !== 'none') return null;
      const c = rgba(s.backgroundColor);
      if (c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
    }
    let c = [255, 255, 255, 1];
    for (const l of layers.reverse()) c = over(l, c);
    return c;
  };
  const opacity = (n) => { let o = 1; for (let e = n; e; e = e.parentElement) o *= +getComputedStyle(e).opacity; return o; };
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const n = t.parentElement;
    if (!t.nodeValue.trim() || !n || n.closest('.xterm, script, style, svg') || !n.getClientRects().length) continue;
    const s = getComputedStyle(n);
    if (s.visibility !== 'visible') continue;
    if (/(^|[\s(:·,])(null|undefined|NaN)(?=$|[\s),.·:])|\[object Object\]/.test(t.nodeValue)) faults.push(`"${t.nodeValue.trim()}" shows`);
    if (n.closest(':disabled, [aria-disabled="true"]')) continue;
    const bg = behind(n);
    if (!bg) continue;
    const fg = rgba(s.color); fg[3] *= opacity(n);
    const c = ratio(over(fg, bg), bg);
    const size = parseFloat(s.fontSize);
    const need = size >= 24 || (size >= 18.66 && +s.fontWeight >= 700) ? 3 : 4.5;
    if (c < need - 0.05) faults.push(`"${t.nodeValue.trim().slice(0, 30)}" has contrast ${c.toFixed(2)}:1`);
  }
  for (const b of document.querySelectorAll('button, a, input, select')) {
    const r = b.getBoundingClientRect();
    if (r.width && getComputedStyle(b).visibility === 'visible' && (r.left < -1 || r.right > innerWidth + 1))
      faults.push(`"${(b.textContent || b.getAttribute('aria-label') || '').trim()}" lies outside the screen`);
  }
  return faults;
}

test('the pages at 412x915 in both themes: readable, Claude\'s bullet seen in the console, and a View-level phone offers no answer', async () => {
  await page.setViewportSize({ width: 412, height: 915 });
  const faults = [];
  // Claude Code draws its reply's bullet in 24-bit white.
  const replay = Buffer.from('\x1b[38;2;255;255;255m\u25cf\x1b[0m PROBE reply\r\n');
  gw.handlers.open = () => ({ result: { cols: 40, rows: 10, cut: false, bytes: replay.length }, after: (s) => { s.bytes(replay); s.send({ ev: 'replayed' }); } });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { const p = JSON.parse(localStorage.getItem('bt-prefs') || '{}'); localStorage.setItem('bt-prefs', JSON.stringify({ ...p, theme: t })); }, theme);
    for (const [where, ready] of [['#/', 'Active'], ['#/s/a1', 'Migrations ran.'], ['#/more', 'Disconnect this phone'], ['#/more/reminders', 'Quarterly review']]) {
      await page.goto(gw.url + '/' + where);
      await page.reload();
      await waitText(ready).catch(async () => assert.fail(`${where} never showed "${ready}": ${(await text()).slice(0, 300)}`));
      assert.equal(await page.evaluate(() => document.documentElement.dataset.kind), theme);
      faults.push(...(await page.evaluate(looks)).map((f) => `${theme} ${where}: ${f}`));
      await shot(`looks-${theme}${where.replace(/[#/]+/g, '-')}`);
    }
    await page.goto(gw.url + '/#/s/a1/console');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('.xterm-rows')?.innerText.includes('PROBE'), null, { timeout: 30000 });
    const bullet = await page.evaluate(() => {
      const span = [...document.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('\u25cf'));
      // The terminal's background is the theme's.
      const hex = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
      const bg = 'rgb(' + [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(',') + ')';
      return [span ? getComputedStyle(span).color : null, bg];
    });
    const rgb = (s) => s.match(/\d+/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
    assert.ok(bullet[0], 'the bullet is drawn');
    const [a, b] = [lum(rgb(bullet[0])), lum(rgb(bullet[1]))];
    const contrast = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    assert.ok(contrast >= 2.95, `${theme}: Claude's bullet ${bullet[0]} on ${bullet[1]} is ${contrast.toFixed(2)}:1`);
    await shot(`looks-${theme}-console`);
  }
  await page.evaluate(() => { const p = JSON.parse(localStorage.getItem('bt-prefs') || '{}'); localStorage.setItem('bt-prefs', JSON.stringify({ ...p, theme: 'system' })); });
  assert.deepEqual(faults, []);

  // A phone that may only look sees Claude's question, but no answer it could tap.
  gw.phone.level = 'view';
  const question = { id: 9, session: 'a1', title: 'Claude asks', kind: 'question', cut: false,
    questions: [{ question: 'Which database?', multiSelect: false, options: [{ label: 'Postgres', description: '' }, { label: 'SQLite', description: '' }] }] };
  try {
    await page.goto(gw.url + '/#/s/a1');
    await page.reload();
    await waitText('Migrations ran.');
    gw.broadcast({ ev: 'asks', list: [question] });
    await waitText('Which database?');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('button.option')].map((b) => b.disabled)), [true, true]);
    assert.ok(!(await text()).includes('For another answer'));
    await waitText('This phone may only look. Answer it on the computer.');
  } finally {
    gw.phone.level = 'full';
    gw.broadcast({ ev: 'asks', list: [] });
  }
});

test('disconnecting the phone returns to the pairing screen', async () => {
  await page.goto(gw.url + '/#/more');
  await page.getByRole('button', { name: 'Disconnect this phone' }).tap();
  await waitText('Connect this phone to Test desk');
  assert.ok(dialogs.some((d) => d.startsWith('Disconnect this phone from Test desk?')));
  assert.equal(gw.callsOf('http:leave').length, 1);
});
