import test from 'node:test';
import assert from 'node:assert/strict';
import {
  newView, applyState, applyAct, addrShown, sizeText, doingLine, ageText, actLines, readFrame, spotPlace, gripWidth, paneWidth,
  barText, offerText, MAX_ACTS,
} from '../src/browser-model.js';
import { fromContract } from './contract.js';

const state = (ev) => fromContract('event:browser-state', ev);
const act = (ev) => fromContract('event:browser-act', ev);

test('state events: start, open, close, stop and let run', () => {
  let v = newView();
  applyAct(v, act({ what: 'Opening x' }), 1);
  v = applyState(v, state({ id: 's', open: true, starting: true, url: '', title: '' }));
  assert.equal(v.open && v.starting && v.busy, true);
  assert.equal(v.doing, 'Starting the browser');
  assert.equal(v.acts.length, 1, 'a start keeps the recent actions');
  v = applyState(v, state({ id: 's', open: true, url: 'http://localhost:3000/', title: 'App', width: 390, height: 844, mobile: true }));
  assert.deepEqual([v.starting, v.busy, v.doing, v.width, v.mobile], [false, false, '', 390, true]);
  assert.equal(addrShown(v), 'localhost:3000/');
  assert.equal(sizeText(v), 'Phone 390×844');
  v = applyState(v, state({ id: 's', open: false, why: 'Stopped' }));
  assert.deepEqual([v.open, v.url, doingLine(v).text], [false, 'http://localhost:3000/', 'Closed: Stopped.']);
  v = applyState(v, state({ id: 's', open: false, why: 'Stopped', stopped: true }));
  assert.equal(v.stopped, true);
  assert.match(doingLine(v).text, /^Stopped\./);
  v = applyState(v, state({ id: 's', open: false, why: 'Stopped', stopped: false }));
  assert.equal(v.stopped, false);
  v = applyState(v, state({ id: 's', open: false, error: 'no display' }));
  assert.deepEqual(doingLine(v), { text: 'Could not start: no display', mark: 'err' });
});

test('size and address texts', () => {
  const cases = [
    [{ open: true, width: 1280, height: 800, mobile: false }, 'Desktop 1280×800'],
    [{ open: true, width: 820, height: 1180, mobile: true }, 'Tablet 820×1180'],
    [{ open: true, width: 1000, height: 800, mobile: false }, '1000×800'],
    [{ open: false, width: 1280, height: 800 }, ''],
    [{ open: true, starting: true, width: 1280, height: 800 }, ''],
  ];
  for (const [v, want] of cases) assert.equal(sizeText(v), want, JSON.stringify(v));
  assert.equal(addrShown({ url: 'about:blank' }), 'No page open yet');
  assert.equal(addrShown({ url: 'http://127.0.0.1:8000/a' }), '127.0.0.1:8000/a');
  assert.equal(addrShown({ url: 'x', starting: true }), '');
});

test('actions: repeats, results, the twelve kept, the spot', () => {
  const v = newView();
  applyAct(v, act({ what: 'Reading the page' }), 0);
  applyAct(v, act({ what: 'Reading the page' }), 10);
  assert.equal(v.acts.length, 1, 'a repeat without a result adds nothing');
  applyAct(v, act({ done: true, ok: false, what: '' }), 20);
  assert.equal(v.acts[0].ok, false);
  assert.equal(v.busy, false);
  applyAct(v, act({ what: 'Reading the page' }), 30);
  assert.equal(v.acts.length, 2, 'after a result the same text is a new action');
  assert.equal(applyAct(v, act({ what: 'Clicking a', x: 10, y: 20 }), 40), true);
  assert.deepEqual(v.spot, { x: 10, y: 20, at: 40 });
  for (let i = 0; i < 13; i++) { applyAct(v, act({ what: 'step ' + i }), 50 + i); applyAct(v, act({ done: true, ok: true }), 50 + i); }
  assert.equal(v.acts.length, MAX_ACTS);
  assert.equal(v.acts[0].what, 'step 1');
  const lines = actLines(v, 62 + 7000);
  assert.equal(lines[0].text, 'step 12');
  assert.equal(lines[0].age, '7 s ago');
});

test('ages', () => {
  for (const [ms, want] of [[0, 'just now'], [4999, 'just now'], [5000, '5 s ago'], [61000, '1 min ago'], [7200000, '2 h ago']]) {
    assert.equal(ageText(ms), want);
  }
});

test('frame answers', () => {
  assert.equal(readFrame(new ArrayBuffer(0)), null);
  assert.equal(readFrame(new ArrayBuffer(16)), null);
  const b = new ArrayBuffer(20);
  const d = new DataView(b);
  assert.equal(readFrame(b), null, 'sequence 0 holds no frame');
  d.setUint32(0, 7, true); d.setUint32(4, 640, true); d.setUint32(8, 400, true);
  d.setUint8(16, 0xff);
  const f = readFrame(b);
  assert.deepEqual([f.seq, f.width, f.height, f.jpeg.length, f.jpeg[0]], [7, 640, 400, 4, 0xff]);
});

test('spot placement, pane width and grip limits', () => {
  const v = { width: 1280, height: 800, fw: 640, fh: 400 };
  assert.deepEqual(spotPlace({ x: 640, y: 400 }, v, { width: 320, height: 400 }), { left: 160, top: 200 });
  assert.equal(spotPlace(null, v, { width: 1, height: 1 }), null);
  assert.equal(paneWidth(undefined, 2000), 800);
  assert.equal(paneWidth(undefined, 800), 420);
  assert.equal(paneWidth(500, 2000), 500);
  assert.equal(gripWidth(400, -100, 1200), 500);
  assert.equal(gripWidth(400, 300, 1200), 280);
  assert.equal(gripWidth(400, -2000, 1200), 840);
  assert.equal(gripWidth(400, -2000, 500), 320);
});

test('download texts', () => {
  assert.equal(barText(0, null), 'Starting…');
  assert.equal(barText(3 * 1048576, null), '3 MB');
  assert.equal(barText(0, 100 * 1048576), '0 MB of 100 MB');
  assert.match(offerText({ version: '131.0', size: 5 * 1048576 }), /Chromium 131\.0, 5 MB$/);
  assert.match(offerText({ version: '131.0', size: null }), /Chromium 131\.0$/);
});
