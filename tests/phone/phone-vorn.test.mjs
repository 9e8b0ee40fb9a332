// The phone's Board tab in headless Chromium against the loopback stand-in of
// the gateway: the board drawn from a project's files as the computer reads
// them, presses and the computer's refusals, the words box surviving a
// redraw, Claude's questions answered, the buttons while Claude works, and a
// phone that may only look. Screenshots go to BT_PHONE_SHOTS (else a
// temporary folder), named vorn-*.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, existsSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { chromium, devices } from 'playwright-core';
import { FakeGateway } from './fake-gateway.mjs';
import { bodyText, waitForText, waitForCall, clockNow, clockContext, onClock } from './page-helpers.mjs';
import { boardKey } from '../../ui/src/vorn-board-model.js';

const HERE = dirname(fileURLToPath(import.meta.url));
const UI = join(HERE, '..', '..', 'ui');
const DIST = process.env.BT_PHONE_DIST || join(UI, 'dist');
const SHOTS = process.env.BT_PHONE_SHOTS || join(tmpdir(), 'bt-phone-shots');
const CHROMIUM = process.env.BT_CHROMIUM || '/usr/bin/chromium';
const fixture = (name) => JSON.parse(readFileSync(join(UI, 'test', 'fixtures', 'vorn', name + '.json'), 'utf8'));

let gw, browser, context, page;
// The project's files as the computer reads them; the phone's presses are checked against them.
let files;
let refuseNext = '';
let t0 = clockNow();
const row = (o) => ({ id: 'v1', name: 'Recipe Box', status: 'idle', unread: 0, msg: '', ws: 'work', folder: 'recipe-box', running: true, pinned: false, at: t0, mode: 'auto', ask: '', ctx: null, ...o });

const shot = (name) => page.screenshot({ path: join(SHOTS, 'vorn-' + name + '.png') });
const text = () => bodyText(page);
const waitText = (t, timeout) => waitForText(page, t, timeout);
const waitCall = (cmd, pred, timeout) => waitForCall(gw, cmd, pred, timeout);
// The computer's list changes: the session's state or its last event.
function listChanges(o) {
  t0 += 1000;
  gw.sessions = [row(o), row({ id: 'n1', name: 'api', folder: 'api', mode: 'default' })];
  gw.broadcast({ ev: 'sessions', list: gw.sessions });
}
const button = (name) => page.locator('.vboard').getByRole('button', { name, exact: true });
const disabledButtons = () => page.evaluate(() => [...document.querySelectorAll('.vboard button.btn')].map((b) => b.textContent + (b.disabled ? ' off' : ' on')));

before(async () => {
  if (!existsSync(join(DIST, 'phone.html'))) execFileSync('node', ['build.mjs'], { cwd: UI, stdio: 'inherit' });
  mkdirSync(SHOTS, { recursive: true });
  gw = await new FakeGateway(DIST).listen();
  files = fixture('building');
  gw.sessions = [row(), row({ id: 'n1', name: 'api', folder: 'api', mode: 'default' })];
  gw.handlers.chat = () => ({ msgs: [], more: false });
  gw.handlers.vorn = ({ session }) => ({ result: session === 'v1' ? { name: 'Recipe Box', files } : null });
  // The computer's side of a press, as the main window answers it.
  gw.handlers.vorn_do = (a) => {
    if (refuseNext) { const e = refuseNext; refuseNext = ''; return { error: e }; }
    if (a.seen !== boardKey(files)) return { error: 'The board changed on the computer meanwhile. Look at it again.' };
    return { files };
  };
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  context = await browser.newContext({ ...devices['Pixel 7'], ...clockContext });
  await onClock(context);
  page = await context.newPage();
  await page.goto(gw.url + '/#pair=ABCDE12345');
  await waitText('Recipe Box');
});

after(async () => {
  await browser?.close();
  await gw?.close();
});

test('a session that is no project has no Board tab; a project\'s board is drawn from its files', async () => {
  await page.goto(gw.url + '/#/s/n1');
  await waitCall('vorn', (a) => a.session === 'n1');
  await page.goto(gw.url + '/#/s/n1/board');
  await waitText('This session is not a vorn-mode project.');
  await page.goto(gw.url + '/#/s/v1');
  await page.getByRole('link', { name: 'Board', exact: true }).tap();
  await waitText('Next: Save a recipe');
  assert.equal(await page.getByRole('link', { name: 'Board' }).count(), 1);
  const steps = await page.evaluate(() => [...document.querySelectorAll('ol[aria-label="Steps"] li')].map((li) => li.textContent + (li.getAttribute('aria-current') ? ' <' : '')));
  assert.deepEqual(steps, ['✓ Idea', '✓ Plan', '3 Build <', '4 Check', '5 Ship']);
  const t = await text();
  for (const want of ['Claude The recipe list shows now.', '1 of 3 done', 'Show the recipes', 'To try it, press Open it on the computer: the app runs there.']) {
    assert.ok(t.includes(want), want);
  }
  assert.equal(await button('Open it').count(), 0, 'the app runs on the computer, not from the phone');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.vtasks li')].map((li) => li.className)), ['done', 'later', 'next']);
  await shot('build');
});

test('a press: the computer\'s refusals are shown, an outdated board is refused, a good one is sent', async () => {
  await page.goto(gw.url + '/#/s/v1/board');
  await waitText('Next: Save a recipe');
  refuseNext = 'Claude is still working on the last step. Wait until it is done.';
  await button('Build next').tap();
  await page.locator('.vboard .note.bad', { hasText: 'Claude is still working on the last step. Wait until it is done.' }).waitFor();
  const first = gw.callsOf('vorn_do').at(-1).args;
  assert.deepEqual(first, { session: 'v1', act: 'card:0', seen: boardKey(files) });
  await shot('refused');

  // The board changes on the computer before the phone reads it again.
  const shown = boardKey(files);
  files = { ...files, status: { ...files.status, said: 'I tidied the list.', at: files.status.at + 10 } };
  await button('Build next').tap();
  await page.locator('.vboard .note.bad', { hasText: 'The board changed on the computer meanwhile. Look at it again.' }).waitFor();
  assert.equal(gw.callsOf('vorn_do').at(-1).args.seen, shown);

  // A refused press reads the board again by itself: the new key goes with the next press.
  await waitText('I tidied the list.');
  await button('Build next').tap();
  await waitText('Sent. Claude is on it.');
  assert.equal(gw.callsOf('vorn_do').at(-1).args.seen, boardKey(files));
});

test('the words box: typing survives a new session list; Send carries the words', async () => {
  await page.goto(gw.url + '/#/s/v1/board');
  await waitText('Next: Save a recipe');
  await button('Something is wrong').tap();
  const box = page.getByLabel('What is wrong? Say it the way you would to a friend.', { exact: true });
  await box.tap();
  await box.pressSequentially('The photos are upside down');
  await box.evaluate((el) => { el.dataset.mark = 'same'; });
  // The session moves on meanwhile: the page redraws and reads the board again.
  files = { ...files, status: { ...files.status, said: 'Meanwhile on the computer.', at: files.status.at + 10 } };
  const reads = gw.callsOf('vorn').length;
  listChanges({ msg: 'Still here' });
  await waitCall('vorn', () => gw.callsOf('vorn').length > reads);
  await box.pressSequentially(' and small');
  assert.equal(await box.evaluate((el) => [el.dataset.mark, el.value, document.activeElement === el].join('|')),
    'same|The photos are upside down and small|true');
  await shot('words');
  // The words were typed on the board drawn before the change: the computer refuses, the words stay,
  // and the board now drawn is the new one.
  await button('Send').tap();
  await page.locator('.vboard .note.bad', { hasText: 'The board changed on the computer meanwhile. Look at it again.' }).waitFor();
  await waitText('Meanwhile on the computer.');
  assert.equal(await box.inputValue(), 'The photos are upside down and small');
  await button('Send').tap();
  await waitText('Sent. Claude is on it.');
  const sent = gw.callsOf('vorn_do').at(-1);
  assert.deepEqual(sent.args, { session: 'v1', act: 'always:0', seen: boardKey(files), words: 'The photos are upside down and small' });
  assert.equal(await page.getByLabel('What is wrong? Say it the way you would to a friend.').count(), 0, 'the box closes once sent');
});

test('Claude\'s questions: the suggested option chosen in advance, taps and own words collected', async () => {
  files = { ...files, questions: { step: 'build', at: files.status.at + 20, questions: [
    { id: 'q1', ask: 'Who uses it?', why: 'So the screens fit them.', options: ['Only me', 'My family (Recommended)'], multi: false, answer: null },
    { id: 'q2', ask: 'What goes with a recipe?', options: ['Photos', 'Tags', 'A shopping list'], multi: true, answer: null },
    { id: 'q3', ask: 'What should it be called?', options: [], answer: null },
  ] } };
  listChanges({ status: 'done' });
  await page.goto(gw.url + '/#/s/v1/board');
  await waitText('A few questions first');
  const chips = () => page.evaluate(() => [...document.querySelectorAll('.vboard .chip')].map((c) => c.textContent + (c.getAttribute('aria-checked') === 'true' ? ' on' : '')));
  assert.deepEqual(await chips(), ['Only me', 'My familysuggested on', 'Photos', 'Tags', 'A shopping list']);
  assert.ok((await text()).includes('1. Who uses it?So the screens fit them.'));
  await shot('questions');
  const q = (n) => page.locator(`.vq[data-q="${n}"]`);
  await q('q2').getByRole('checkbox', { name: 'Photos' }).tap();
  await q('q2').getByRole('checkbox', { name: 'A shopping list' }).tap();
  await q('q2').getByPlaceholder('Or in your own words').fill('cooking time');
  await q('q3').getByPlaceholder('Your answer').fill('Grandma\'s Box');
  // Own words on a single choice win over the chip; a tap on a chip clears them again.
  await q('q1').getByPlaceholder('Or in your own words').fill('the neighbours');
  await q('q1').getByRole('radio', { name: 'Only me' }).tap();
  assert.equal(await q('q1').getByPlaceholder('Or in your own words').inputValue(), '');
  await button('Send my answers').tap();
  const sent = await waitCall('vorn_do', (a) => a.act === 'card:0' && a.answers);
  assert.deepEqual(sent.args.answers, { q1: 'Only me', q2: ['Photos', 'A shopping list', 'cooking time'], q3: 'Grandma\'s Box' });
  await waitText('Sent. Claude is on it.');
});

test('while Claude works the buttons are off; when it stops the board is read again and they come back', async () => {
  delete files.questions;
  files = { ...files };
  listChanges({ status: 'working' });
  await page.goto(gw.url + '/#/s/v1/board');
  await waitText('Claude is working on it. This page follows along.');
  await waitText('Next: Save a recipe');
  assert.ok((await disabledButtons()).every((b) => b.endsWith(' off')), await disabledButtons());
  await shot('working');
  listChanges({ status: 'needs', ask: 'Run npm install?' });
  await waitText('Claude is waiting for a yes or no. Answer it under Chat first.');
  assert.ok((await disabledButtons()).every((b) => b.endsWith(' off')));
  const reads = gw.callsOf('vorn').length;
  files = { ...files, status: { ...files.status, said: 'Saving works now.', at: files.status.at + 30 } };
  listChanges({ status: 'done' });
  await waitText('Saving works now.');
  assert.ok(gw.callsOf('vorn').length > reads);
  assert.deepEqual(await disabledButtons(), ['Build next on', 'Something is wrong on', 'Change something on']);
  assert.ok(!(await text()).includes('Claude is working on it.'));
});

test('a phone at the View level sees the whole board with every button off', async () => {
  gw.phone.level = 'view';
  try {
    await page.goto(gw.url + '/#/s/v1/board');
    await page.reload();
    await waitText('This phone may look but not answer. Its level is set on the computer, under Phone.');
    await waitText('Next: Save a recipe');
    const buttons = await disabledButtons();
    assert.ok(buttons.length === 3 && buttons.every((b) => b.endsWith(' off')), buttons);
    await shot('view-level');
  } finally {
    gw.phone.level = 'full';
  }
});
