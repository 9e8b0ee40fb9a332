import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  GUIDE, GUIDE_AREAS, WHATS_NEW, fillGuide, guideView, compareVersions, chooseWhatsNew, thisVersionNotes, whatsNewTitle, validVersion,
} from '../src/guide-model.js';
import { APP_ACTIONS } from '../src/actions-model.js';
import { USUAL } from '../src/rail-model.js';
import { setPlatform } from '../src/model.js';

const ctx = { keys: (id) => (id === 'palette' ? 'Ctrl+Shift+P' : ''), place: (p) => (p === 'git' ? 3 : 0) };
const fill = (t) => fillGuide(t, ctx);

test('the guide: 104 entries in 18 areas, each with what and how; placeholders name real actions and panels', () => {
  assert.equal(GUIDE.length, 104);
  assert.equal(GUIDE_AREAS.length, 18);
  for (const e of GUIDE) {
    assert.ok(GUIDE_AREAS.includes(e.area), e.name);
    assert.ok(e.what.length > 10 && e.how.length > 5, e.name);
    for (const [, id] of (e.what + e.how).matchAll(/\{keys:([\w-]+)\}/g)) assert.ok(APP_ACTIONS.some((a) => a.id === id), id);
  }
  for (const a of GUIDE_AREAS) for (const [, p] of a.matchAll(/\{alt:(\w+)\}/g)) assert.ok(USUAL.includes(p), p);
  assert.equal(new Set(GUIDE.map((e) => e.name)).size, 104);
});

test('filling in: shortcuts, panel places, the trash and files, then HTML-safe, then the clipboard line', () => {
  setPlatform('linux');
  assert.equal(fill('Press Shift twice, or {keys:palette}.'), 'Press Shift twice, or Ctrl+Shift+P.');
  assert.equal(fill('{keys:snapshot}'), '(no shortcut set)');
  assert.equal(fill('Git panel ({alt:git}) and ({alt:usage})'), 'Git panel (Alt+3) and (Alt+?)');
  assert.equal(fill('to the {trash} from {files} <b>'), 'to the trash from your file manager &lt;b&gt;');
  setPlatform('macos');
  assert.equal(fill('{trash} and {files}'), 'Trash and Finder', 'the platform\'s own words');
  setPlatform('linux');
  assert.equal(fill('{clipboard}'), 'Ctrl+C copies when text is selected (otherwise it interrupts Claude); Ctrl+V pastes.');
});

test('the guide without a filter: areas in order; with one: scored, ties in table order, every word needed', () => {
  const all = guideView('', fill);
  assert.equal(all.groups.length, 18);
  assert.equal(all.groups[6].area, 'Git panel (Alt+3)');
  assert.deepEqual(all.groups[4].entries.map((e) => e.name).slice(0, 4),
    ['Find in this console', "Copy Claude's last reply", "The session's browser", 'A picture behind the console']);
  const revert = guideView('revert', fill).hits;
  assert.equal(revert[0].name, 'Revert a file or a whole turn');
  const two = guideView('phone notifications', fill).hits;
  assert.ok(two.length > 0);
  for (const e of two) {
    const text = [e.name, e.what, e.how, e.area].join(' ').toLowerCase();
    assert.ok(text.includes('phone') && text.includes('notification'), e.name);
  }
  // Ties keep the table's order, where the phone's first entry sits among the console's.
  const browser = guideView('browser', fill).hits.map((e) => e.name);
  assert.ok(browser.indexOf("The session's browser") < browser.indexOf('See on the phone which session is in its browser'));
  assert.deepEqual(guideView('  zebra  ', fill), { none: 'Nothing in the guide matches "zebra". Try one word, like revert, shelve or budget.' });
});

test('versions compare by number; what is new after an update is at most three, newest first', () => {
  assert.equal(compareVersions('0.10.0', '0.9.0'), 1);
  assert.equal(compareVersions('1.2', '1.2.0'), 0);
  assert.equal(compareVersions('0.19.4', '0.20.0'), -1);
  assert.deepEqual(['1.2.3', '1', 'v1.2', '1..2', '', null].map(validVersion), [true, true, false, false, false, false]);
  assert.deepEqual(chooseWhatsNew(WHATS_NEW, '0.19.0', '0.24.0').map((v) => v.version), ['0.24.0', '0.23.0', '0.22.0']);
  assert.deepEqual(chooseWhatsNew(WHATS_NEW, '0.21.0', '0.21.2').map((v) => v.version), ['0.21.2', '0.21.1']);
  assert.deepEqual(chooseWhatsNew(WHATS_NEW, '', '0.20.1').map((v) => v.version), ['0.20.1']);
  assert.deepEqual(chooseWhatsNew(WHATS_NEW, '0.24.0', '0.24.0'), []);
  assert.deepEqual(chooseWhatsNew(WHATS_NEW, '0.1', 'dev'), []);
  assert.deepEqual(thisVersionNotes(WHATS_NEW, '0.9.0').map((v) => v.version), ['0.9.0']);
  assert.deepEqual(thisVersionNotes(WHATS_NEW, '0.25.1').map((v) => v.version), ['0.24.0']);
  assert.equal(whatsNewTitle([{ version: '0.9.0' }]), "What's new in Brambletide 0.9.0");
  assert.equal(whatsNewTitle([{}, {}]), "What's new in Brambletide");
  for (const v of WHATS_NEW) for (const it of v.items) assert.ok(it.title && it.text.length > 10, it.title);
});
