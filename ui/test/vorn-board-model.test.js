import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  boardState, cleanWords, stepMessage, readMessage, withWords, nextTask, afterApproval, afterAnswers, buildAllDecision,
  boardKey, canOpen, openFixMessage, stepLabel, costText, undoableStep, checkSummary, outline, phonePress, plainError, claudeFailure, retryNote, tooLongNote,
} from '../src/vorn-board-model.js';
import { fromContract } from './contract.js';

// A project's board as vorn_read answers it.
const board = (files) => fromContract('command:vorn_read', files);
const fixture = (name) => board(JSON.parse(readFileSync(new URL(`./fixtures/vorn/${name}.json`, import.meta.url), 'utf8')));

// What the board's page adds to the board it read: the scan, while it is asked for, and why a
// folder read as no project.
const PAGE_OWN = ['scan', 'scanPending', 'gone', 'lost'];

// A fixture with some parts replaced (a part set to undefined is one the core does not have).
function variant(name, change) {
  const f = fixture(name);
  change(f);
  for (const k of Object.keys(f)) if (f[k] === undefined) delete f[k];
  const own = Object.fromEntries(PAGE_OWN.filter((k) => k in f).map((k) => [k, f[k]]));
  for (const k of PAGE_OWN) delete f[k];
  return { ...board(f), ...own };
}

const labels = (actions) => actions.map((a) => (a.primary ? '*' : '') + a.label);

test('the card follows the project files', () => {
  const cases = [
    // [what, files, card kind, title, buttons (* primary), current step]
    ['a new project', fixture('new'), 'describe', 'What do you want to make?', ['*Start'], 'idea'],
    ['an idea to approve', variant('new', (f) => { f.idea = { text: '# Box', at: 2000 }; }), 'idea', 'Is this what you want?',
      ['*Yes, make the plan', 'Change something'], 'idea'],
    ['an idea changed after its approval', variant('building', (f) => { f.idea.at = 2600; }), 'idea', 'Is this what you want?',
      ['*Yes, make the plan', 'Change something'], 'idea'],
    ['an approved idea and no plan', variant('building', (f) => { f.plan = undefined; f.roadmap = undefined; }), 'make-plan',
      'Make the plan', ['*Make the plan'], 'plan'],
    ['a plan without tasks', variant('building', (f) => { f.roadmap.tasks = []; }), 'make-plan', 'Make the plan', ['*Make the plan'], 'plan'],
    ['a plan to approve', variant('building', (f) => { f.project.approved.plan = 2900; }), 'plan', 'The plan: does it look right?',
      ['*Yes, start building', 'Change something'], 'plan'],
    ['building, the next task after its dependency', fixture('building'), 'build', 'Next: Save a recipe', ['*Build next', 'Open it'], 'build'],
    ['building, nothing done yet', variant('building', (f) => { f.roadmap.tasks[0].status = 'in_progress'; }), 'build',
      'Next: Show the recipes', ['*Build next'], 'build'],
    ['stuck on the next task', variant('building', (f) => { f.status = { step: 'build', state: 'stuck', said: 'The database will not start.', task: 'T3', at: 5100 }; }),
      'stuck', 'Stuck on: Save a recipe', ['*Try again', 'Tell Claude more'], 'build'],
    ['stuck on another task is no stuck card', variant('building', (f) => { f.status = { step: 'build', state: 'stuck', said: 'x', task: 'T2', at: 5100 }; }),
      'build', 'Next: Save a recipe', ['*Build next', 'Open it'], 'build'],
    ['all built, check older than the roadmap', variant('shipping', (f) => { f.check.at = 4000; }), 'check',
      'Everything in the plan is built. Does it work?', ['*Check it', 'Open it'], 'check'],
    ['a check with one failing item', variant('shipping', (f) => { f.check.items[1] = { name: 'Save', ok: false, needs_you: false, plain: 'Nothing is saved.' }; f.ship = undefined; f.status = undefined; }),
      'checked', '1 thing to fix', ['*Fix it', 'Check again', 'Open it', 'Move on anyway'], 'check'],
    ['a fresh fix offers Check again first', variant('shipping', (f) => {
      f.check.items[1] = { name: 'Save', ok: false, needs_you: false, plain: 'Nothing is saved.' };
      f.status = { step: 'fix', state: 'done', said: 'Saving works now.', at: 7500 }; f.ship = undefined;
    }), 'checked', '1 thing to fix', ['*Check again', 'Fix it', 'Open it', 'Move on anyway'], 'check'],
    ['an approved check with every item failing moves on', variant('shipping', (f) => {
      f.check.items = [{ name: 'A', ok: false, needs_you: false, plain: 'a' }, { name: 'B', ok: false, needs_you: false, plain: 'b' }];
      f.project.approved.check = 7000; f.ship = undefined;
    }), 'ship', 'It works. Get it ready to put online?', ['*Safety check', 'Open it'], 'ship'],
    ['a blocking finding', fixture('shipping'), 'shipped', 'Not safe to put online yet', ['*Fix it', 'Safety check again'], 'ship'],
    ['a finding from an earlier version', variant('shipping', (f) => {
      f.ship.findings = []; f.scan = [{ id: 'k1', level: 'must', plain: 'A key is in an earlier version.', history: true }];
    }), 'shipped', 'Not safe to put online yet', ['*I made a new one', 'Safety check again'], 'ship'],
    ['a fresh fix after the safety check', variant('shipping', (f) => { f.status = { step: 'fix', state: 'done', said: 'Password added.', at: 9500 }; }),
      'shipped', 'Not safe to put online yet', ['*Safety check again', 'Fix it'], 'ship'],
    ['nothing blocking', variant('shipping', (f) => { f.ship.findings[0].fixed = true; }), 'shipped', 'Ready to put online', ['*Safety check again'], 'ship'],
    ['nothing blocking yet, the scan not answered', variant('shipping', (f) => { f.ship.findings[0].fixed = true; f.scanPending = true; }),
      'shipped', 'Checking for secrets…', ['*Safety check again'], 'ship'],
    ['questions wait', variant('building', (f) => {
      f.questions = { step: 'build', at: 5200, questions: [{ id: 'q1', ask: 'Photos too?', options: ['Yes', 'No'], answer: ['  '] }] };
    }), 'questions', 'A few questions first', ['*Send my answers'], 'build'],
  ];
  for (const [what, files, kind, title, buttons, current] of cases) {
    const b = boardState(files);
    assert.equal(b.card.kind, kind, what);
    assert.equal(b.card.title, title, what);
    assert.deepEqual(labels(b.card.actions), buttons, what);
    assert.equal(b.steps.find((s) => s.state === 'current')?.id ?? 'ship', current, what);
  }
  // Until the scan answers, the clean ship card's buttons wait and the step is not done.
  const waiting = boardState(variant('shipping', (f) => { f.ship.findings[0].fixed = true; f.scanPending = true; }));
  assert.ok(waiting.card.actions.every((a) => a.waiting));
  assert.equal(waiting.steps.find((s) => s.id === 'ship').state, 'current');
  const answered = boardState(variant('shipping', (f) => { f.ship.findings[0].fixed = true; f.scan = []; }));
  assert.ok(answered.card.actions.every((a) => !a.waiting));
  assert.equal(answered.steps.find((s) => s.id === 'ship').state, 'done');
});

test('the steps, their subs, the words and the name', () => {
  const b = boardState(fixture('building'));
  assert.deepEqual(b.steps.map((s) => [s.id, s.state, s.sub]), [
    ['idea', 'done', 'Approved'], ['plan', 'done', '3 tasks'], ['build', 'current', '1 of 3'],
    ['check', 'later', 'Does it work?'], ['ship', 'later', 'Put it online']]);
  assert.equal(b.card.said, 'The recipe list shows now.');
  assert.equal(b.name, 'Recipe Box!');
  assert.deepEqual(labels(b.always), ['Something is wrong', 'Change something']);
  assert.deepEqual(boardState(fixture('new')).always, []);

  const s = boardState(fixture('shipping'));
  assert.deepEqual(s.steps.map((x) => [x.state, x.sub]).slice(3), [['done', '1 work, 1 waits for you'], ['current', '1 to fix']]);
  assert.equal(s.card.bad, true);
  const ready = boardState(variant('shipping', (f) => { f.ship.findings[0].fixed = true; }));
  assert.deepEqual(ready.steps.map((x) => x.state), ['done', 'done', 'done', 'done', 'done']);
  assert.equal(ready.steps[4].sub, 'Ready');

  // Words of another step are not the card's; a failed status marks the card bad.
  const other = boardState(variant('building', (f) => { f.status.step = 'ship'; }));
  assert.equal(other.card.said, '');
  const failed = boardState(variant('building', (f) => { f.status.state = 'failed'; }));
  assert.equal(failed.card.bad, true);

  const names = [
    [(f) => { f.project.name = ''; }, 'Recipe Box'],
    [(f) => { f.project.name = ''; f.roadmap.project = ' '; }, 'Recipe Box'],
    [(f) => { f.project = undefined; f.roadmap.project = ''; f.idea.text = 'no title'; }, 'New project'],
  ];
  for (const [change, want] of names) assert.equal(boardState(variant('building', change)).name, want);
  assert.equal(boardState(undefined).card.kind, 'describe');
});

test('step messages are cleaned, read back and get the person\'s words', () => {
  assert.equal(cleanWords('  a\u0007b \t\n  c  '), 'a b c');
  assert.equal(cleanWords('x'.repeat(2100)).length, 2000);
  assert.equal(stepMessage('idea', '  '), '/vorn:idea');
  assert.equal(stepMessage('fix', 'the\u0000list  is empty'), '/vorn:fix the list is empty');
  const read = [
    ['/vorn:build T3', { step: 'build', text: 'T3' }],
    ['/vorn:check', { step: 'check', text: '' }],
    ['/vorn:dance now', { step: 'chat', text: '/vorn:dance now' }],
    ['hello\n there', { step: 'chat', text: 'hello there' }],
  ];
  for (const [message, want] of read) assert.deepEqual(readMessage(message), want, message);
  assert.equal(withWords({ send: '/vorn:fix Login: fails' }, ' it says 404 '), '/vorn:fix Login: fails it says 404');
  assert.equal(withWords({ send: '/vorn:change' }, ''), '/vorn:change');
  assert.equal(openFixMessage('Error: port\n in use'), '/vorn:fix The app does not start when I press Open it. Error: port in use');
});

test('the next task, the follow-ups and build all', () => {
  const tasks = (...list) => list.map(([id, status, deps = []]) => ({ id, status, depends_on: deps }));
  assert.equal(nextTask(tasks(['T1', 'done'], ['T2', 'pending', ['T3']], ['T3', 'pending'])).id, 'T3');
  assert.equal(nextTask(tasks(['T1', 'pending'], ['T2', 'in_progress'])).id, 'T2');
  assert.equal(nextTask(tasks(['T1', 'done'], ['T2', 'blocked', ['T9']])), null);

  const building = fixture('building');
  assert.equal(afterApproval('plan', building), '/vorn:build T3');
  assert.equal(afterApproval('idea', building), null);
  assert.equal(afterApproval('idea', fixture('new')), '/vorn:plan');
  assert.equal(afterApproval('check', building), null);

  const answers = [
    ['build', null, '/vorn:build T3'],
    ['plan', null, '/vorn:plan'],
    ['fix', { step: 'fix', text: 'the list is empty' }, '/vorn:fix the list is empty'],
    ['change', { step: 'fix', text: 'x' }, '/vorn:change'],
    ['other', null, 'I answered your questions in .vorn/questions.json. Please carry on with them.'],
  ];
  for (const [step, last, want] of answers) {
    const f = variant('building', (x) => { x.questions = { step, questions: [] }; x.project.last = last; });
    assert.equal(afterAnswers(f), want, step);
  }

  const decisions = [
    ['off', (f) => { f.project.autoBuild = false; }, { stop: true, text: '' }],
    ['on', () => {}, { stop: false, send: '/vorn:build T3' }],
    ['questions', (f) => { f.questions = { step: 'build', questions: [{ id: 'q', ask: '?', answer: null }] }; },
      { stop: true, text: 'Claude has a question for you. Build all goes on after you answer and press Build next.' }],
    ['stuck', (f) => { f.status.state = 'stuck'; f.status.task = ''; }, { stop: true, text: 'Claude got stuck on a task. Build all is paused.' }],
    ['asking', (f) => { f.status.state = 'asking'; }, { stop: true, text: 'Claude needs you before it goes on.' }],
    ['all built', (f) => { for (const t of f.roadmap.tasks) t.status = 'done'; }, { stop: true, text: 'Everything in the plan is built.' }],
    ['plan not approved', (f) => { f.project.approved.plan = 0; }, { stop: true, text: '' }],
  ];
  for (const [what, change, want] of decisions) assert.deepEqual(buildAllDecision(variant('building', change)), want, what);
});

test('labels, costs, summaries, names, keys and what can be opened', () => {
  const labelCases = [
    ['/vorn:build T3', 'Build T3'], ['/vorn:build', 'Build'], ['/vorn:idea a recipe box', 'Idea'], ['/vorn:ship', 'Safety check'],
    ['/vorn:fix the list', 'Fix: the list'], ['/vorn:change ' + 'w'.repeat(61), 'Change: ' + 'w'.repeat(59) + '…'],
    ['/vorn:build the whole thing', 'Build: the whole thing'], ['/vorn:dance', 'dance'],
  ];
  for (const [message, want] of labelCases) assert.equal(stepLabel(message), want, message);
  for (const [cost, want] of [[0.004, 'under $0.01'], [12.6, '$13'], [2.5, '$2.50'], [0, '$0'], [-1, '$0'], [0.01, '$0.01']]) {
    assert.equal(costText(cost), want, String(cost));
  }
  const item = (ok, needs) => ({ ok, needs_you: needs });
  assert.equal(checkSummary([item(true, false), item(false, true), item(false, false)]), '1 of 3 work, 1 waits for you');
  assert.equal(checkSummary([item(true, false), item(false, true), item(false, true)]), '1 work, 2 wait for you');
  assert.equal(checkSummary([item(true, false), item(false, false)]), '1 of 2 work');
  assert.equal(boardKey(fixture('building')), 'build:5000');
  assert.equal(boardKey(fixture('new')), 'describe:0');
  assert.equal(canOpen(fixture('building')), true);
  assert.equal(canOpen(fixture('new')), false);
  assert.equal(canOpen(variant('shipping', () => {})), true);
  assert.equal(canOpen(variant('shipping', (f) => { f.check.open.what = ' '; })), false);
});

test('the last step that can be undone', () => {
  const step = (id, files, ended = 1, undone = false) => ({ id, label: id, files, ended, undone });
  assert.equal(undoableStep([step('a', ['x']), step('b', []), step('c', ['y'], 1, true)]).id, 'a');
  // As vorn_steps answers: the number of files changed.
  assert.equal(undoableStep([step('a', 2), step('b', 0), step('c', 1, 1, true)]).id, 'a');
  assert.equal(undoableStep([step('a', 0), step('b', null)]), null);
  assert.equal(undoableStep([step('a', ['x']), step('b', ['y'], null)]), null);
  assert.equal(undoableStep([]), null);
});

test('the outline of an idea document', () => {
  const doc = '# Recipe Box\n\nA place for family recipes.\n\n```\n## not a heading\n```\n## Who\n- Me\n* Family\nmostly\n### Grandma\nshe cooks\nevery day\n## Where\n';
  assert.deepEqual(outline(doc), {
    title: 'Recipe Box', lead: 'A place for family recipes.',
    sections: [
      { heading: 'Who', lines: ['- Me', '* Family', 'mostly'], items: ['Me', 'Family'], parts: [{ heading: 'Grandma', text: 'she cooks every day' }] },
      { heading: 'Where', lines: [], items: [], parts: [] },
    ],
  });
});

test('a press from the phone', () => {
  const questions = (f) => {
    f.questions = { step: 'build', at: 5200, questions: [{ id: 'q1', ask: 'Photos?', answer: null }, { id: 'q2', ask: 'Who?', answer: null }] };
  };
  const cases = [
    ['new', () => {}, 'card:0', '', null, { error: 'Say what you want to make.' }],
    ['new', () => {}, 'card:0', 'a recipe box', null, { do: 'send', send: '/vorn:idea a recipe box', label: 'Start' }],
    ['new', () => {}, 'card:5', 'x', null, { error: 'That button is not on the board any more. Look again.' }],
    ['building', () => {}, 'nope', '', null, { error: 'That button is not on the board any more. Look again.' }],
    ['building', () => {}, 'card:0', '', null, { do: 'send', send: '/vorn:build T3', label: 'Build next' }],
    ['building', () => {}, 'card:1', '', null, { error: 'Open it on the computer: the app runs there.' }],
    ['building', () => {}, 'always:0', '', null, { error: 'What is wrong? Say it the way you would to a friend.' }],
    ['building', () => {}, 'always:1', 'bigger', null, { do: 'send', send: '/vorn:change bigger', label: 'Change something' }],
    ['building', (f) => { f.project.approved.plan = 0; }, 'card:0', '', null, { do: 'approve', what: 'plan', then: '/vorn:build T3', label: 'Yes, start building' }],
    ['building', questions, 'card:0', '', { q1: 'yes' }, { error: 'One question still has no answer.' }],
    ['building', questions, 'card:0', '', { q1: ' ', q2: [' '] }, { error: '2 questions still have no answer.' }],
    ['building', questions, 'card:0', '', { q1: 'yes', q2: ['Me', 'Family'], q9: 'x', }, {
      do: 'answer', answers: { q1: 'yes', q2: ['Me', 'Family'] }, then: '/vorn:build T3', label: 'Send my answers' }],
    ['shipping', (f) => { f.ship.findings = []; f.scan = [{ id: 'k1', level: 'must', plain: 'k', history: true }]; }, 'card:0', '', null,
      { do: 'ack', id: 'k1', label: 'I made a new one' }],
  ];
  for (const [name, change, key, words, answers, want] of cases) {
    assert.deepEqual(phonePress(variant(name, change), key, words, answers), want, `${name} ${key}`);
  }
});

test('the board view\'s answers, run summaries and questions', async () => {
  const m = await import('../src/vorn-board-model.js');
  assert.deepEqual(m.questionAnswer({ multi: true }, ['Me', 'Family'], '  friends '), ['Me', 'Family', 'friends']);
  assert.deepEqual(m.questionAnswer({ multi: true }, ['Me'], ' '), ['Me']);
  assert.equal(m.questionAnswer({}, ['Me'], ' mine '), 'mine');
  assert.equal(m.questionAnswer({}, ['Me'], ''), 'Me');
  assert.equal(m.questionAnswer({}, [], ''), '');
  assert.deepEqual(m.optionShown('Me (recommended)'), { text: 'Me', suggested: true });
  assert.deepEqual(m.startingPicks({ options: ['A', 'B (recommended)'] }), ['B (recommended)']);
  const qs = { questions: [{ id: 'a', ask: '?' }, { id: 'b', ask: '?' }] };
  assert.deepEqual(m.answerButton(qs, { a: 'x', b: [' '] }), { label: '1 still to answer', ready: false });
  assert.deepEqual(m.answerButton(qs, { a: 'x', b: ['y'] }), { label: 'Send my answers', ready: true });
  const crash = '> box@1 start\n> node server.js\n\n/p/server.js:3\n   ^\nError: listen EADDRINUSE: address already in use :::3000\n    at Server.setupListenHandle\nNode.js v20.1.0\n';
  assert.equal(m.runSummary(crash), 'Error: listen EADDRINUSE: address already in use :::3000');
  assert.equal(m.runSummary('ok\ndone\n'), 'done');
  assert.equal(m.runSummary('\n> x\n'), 'it said nothing');
  assert.equal(m.runSummary('E' + 'x'.repeat(300)).length, 200);
  assert.equal(m.undoQuestion({ label: 'Build T3', files: ['a', 'b'] }),
    'Undo Build T3? The 2 files it changed go back to how they were before it. Nothing else changes.');
  // A step as vorn_steps answers it: the message as its label, the number of files changed.
  assert.equal(m.undoQuestion({ label: '/vorn:build T3', files: 3 }),
    'Undo Build T3? The 3 files it changed go back to how they were before it. Nothing else changes.');
  assert.equal(m.undoQuestion({ label: '/vorn:fix the photo is upside down', files: 1 }),
    'Undo Fix: the photo is upside down? The file it changed goes back to how it was before it. Nothing else changes.');
  assert.equal(m.askHint('Write', 2), 'This changes a file. Allow it if it belongs to what you asked for. 2 more after this.');
});

test('undo reads the number of changed files the core answers', async () => {
  const m = await import('../src/vorn-board-model.js');
  const step = (id, files, ended = 1, undone = false) => ({ id, label: '/vorn:build ' + id, files, ended, undone });
  const cases = [
    // [steps, the undoable id or null]
    [[step('T1', 2), step('T2', 0), step('T3', 1, 1, true)], 'T1'],
    [[step('T1', 3), step('T2', 1, null)], null],
    [[step('T1', '2')], 'T1'],
    [[step('T1', null), step('T2', -1)], null],
  ];
  for (const [steps, want] of cases) assert.equal(m.undoableStep(steps)?.id ?? null, want, JSON.stringify(steps));
  const words = [
    [{ label: 'Build T3', files: 1 }, 'Undo Build T3? The file it changed goes back to how it was before it. Nothing else changes.'],
    [{ label: 'Build T3', files: 4 }, 'Undo Build T3? The 4 files it changed go back to how they were before it. Nothing else changes.'],
  ];
  for (const [s, want] of words) assert.equal(m.undoQuestion(s), want);
});

test('the time of a saved version in words', async () => {
  const { timeWords } = await import('../src/vorn-board-model.js');
  const now = new Date(2026, 11, 16, 15, 0, 0).getTime();
  const cases = [
    [now - 5000, 'just now'], [now - 59999, 'just now'], [now - 60000, '1 min ago'], [now - 59 * 60000, '59 min ago'],
    [now - 3600000, '1 h ago'], [now - 23 * 3600000 - 59 * 60000, '23 h ago'],
    [new Date(2026, 11, 3, 9, 30).getTime(), '3 Dec'], [new Date(2025, 0, 28, 23, 0).getTime(), '28 Jan'],
    [now + 90000, 'just now'], [0, ''], [undefined, ''],
  ];
  for (const [at, want] of cases) assert.equal(timeWords(at, now), want, String(at));
});

test('how to see it, in its pieces', async () => {
  const { launcherParts, showsLauncher } = await import('../src/vorn-board-model.js');
  const text = (parts) => parts.map((p) => (typeof p === 'string' ? p : p.link ? `<${p.link}>` : `[${p.button}]`)).join('');
  const cases = [
    // [launcher, running, address, right now, another day]
    [{ file: 'open-box.sh', url: 'http://localhost:3000' }, false, 'http://localhost:3000',
      'Right now: press [open]. Brambletide starts it and opens it in your browser at <http://localhost:3000>. If the browser does not open by itself, click that address.',
      'Another day, without Brambletide: open the project folder ([folder]) and double-click open-box.sh. A black window opens, then your browser. Keep the black window open while you use it; close it when you are done.'],
    [{ file: 'open-box.sh', url: 'http://localhost:3000' }, 'http://localhost:4100/', 'http://localhost:4100/', null, null],
    [{ file: 'open-box.sh', url: null }, true, '',
      'Right now: press [open]. Brambletide starts it and opens it in your browser. What it shows appears on this page.',
      'Another day, without Brambletide: open the project folder ([folder]) and double-click open-box.sh. A window opens and runs it.'],
    [null, 'file:///x', '', null,
      'Another day, without Brambletide: open the project folder ([folder]) and double-click the Open file. A window opens and runs it.'],
  ];
  for (const [launcher, running, address, now, later] of cases) {
    const p = launcherParts(launcher, running);
    assert.equal(p.address, address);
    if (now) assert.equal(text(p.now), now);
    if (later) assert.equal(text(p.later), later);
  }
  const app = { app: { start: 'node server.js' } };
  const shown = [['build', app, true], ['shipped', app, true], ['plan', app, false], ['build', {}, false], ['questions', app, false]];
  for (const [kind, files, want] of shown) assert.equal(showsLauncher(kind, files), want, kind);
});

test('the build-all strip, the work panel and the trust keys', async () => {
  const m = await import('../src/vorn-board-model.js');
  const tasks = [{ status: 'done' }, { status: 'in_progress' }, { status: 'pending' }];
  assert.deepEqual(m.buildAllStrip(false, tasks), {
    on: false, title: 'Tired of pressing Build next?',
    text: 'Brambletide can build all 2 tasks left, one after another, and stop when Claude needs you.', button: 'Build all for me',
  });
  assert.deepEqual(m.buildAllStrip(true, tasks), {
    on: true, title: 'Building every task for you, one after another.',
    text: 'It stops by itself when Claude needs you, gets stuck, or everything is built. Each task costs; So far at the top says how much.',
    button: 'Stop after this task',
  });
  const flow = (kinds) => m.stageFlow(kinds.map((kind) => ({ kind }))).map((s) => s.state).join(' ');
  const stages = [
    [[], 'later later later later'],
    [['read'], 'now later later later'],
    [['read', 'write', 'run'], 'past past now later'],
    // Reading again after trying: trying was reached, so it stays past.
    [['write', 'check', 'read'], 'now past past later'],
    [['save', 'plan'], 'now past past past'],
  ];
  for (const [kinds, want] of stages) assert.equal(flow(kinds), want, kinds.join(','));
  assert.deepEqual(m.stageFlow([]).map((s) => s.name), ['Understand', 'Make', 'Try it', 'Save']);
  const words = [[{ word: 'Pondering', steps: [] }, 'Pondering'], [{ steps: [{}] }, 'Working'], [null, 'Starting'], [{ word: ' ', steps: [] }, 'Starting']];
  for (const [work, want] of words) assert.equal(m.workWord(work), want);
  const since = [[{ since: 5000 }, 3000, 3000], [{ since: 5000 }, 0, 5000], [null, 7000, 7000], [null, 0, 0]];
  for (const [work, sent, want] of since) assert.equal(m.workSince(work, sent), want);
  assert.equal(m.sofaNote(1).button, 'Phone panel');
  assert.equal(m.sofaNote(0).button, 'Set up my phone');
  const keys = [['\x1b[B\r|\x1b[B\x1b[B\r', { yes: '\x1b[B\r', no: '\x1b[B\x1b[B\r' }], [{ yes: '\r', no: '\x1b[B\r' }, { yes: '\r', no: '\x1b[B\r' }],
    [null, null], ['', null], [undefined, null]];
  for (const [value, want] of keys) assert.deepEqual(m.trustKeys(value), want, JSON.stringify(value));
});

test('the saved versions and the launcher are asked again only when their files changed', async () => {
  const { historyKey, launcherKey } = await import('../src/vorn-board-model.js');
  const f = board({ status: { at: 10 }, roadmap: { at: 20 }, check: { at: 30 }, app: { start: 'node s.js' }, project: { name: 'Box', autoBuild: false } });
  const same = [(x) => { x.check.at = 99; }, (x) => { x.project.autoBuild = true; }];
  const other = [(x) => { x.status.at = 11; }, (x) => { x.roadmap = undefined; }];
  for (const change of same) { const g = structuredClone(f); change(g); assert.equal(historyKey(g), historyKey(f)); }
  for (const change of other) { const g = structuredClone(f); change(g); assert.notEqual(historyKey(g), historyKey(f)); }
  const lsame = [(x) => { x.status.at = 11; }];
  const lother = [(x) => { x.app.url = 'http://localhost:3000'; }, (x) => { x.project.name = 'Recipe Box'; }];
  for (const change of lsame) { const g = structuredClone(f); change(g); assert.equal(launcherKey(g), launcherKey(f)); }
  for (const change of lother) { const g = structuredClone(f); change(g); assert.notEqual(launcherKey(g), launcherKey(f)); }
});

test('a folder that went away or a damaged record offers no step', () => {
  for (const [what, change, kind, always] of [
    ['gone', (f) => { f.gone = true; }, 'gone', []],
    ['damaged', (f) => { f.damaged = true; f.project = null; }, 'damaged', ['Something is wrong']],
    // Only the project's own record folder went: the folder is not called gone.
    ['lost', (f) => { f.lost = true; }, 'lost', []],
  ]) {
    const b = boardState(variant('building', change));
    assert.equal(b.card.kind, kind, what);
    assert.deepEqual(b.card.actions, [], what);
    assert.deepEqual(b.always.map((a) => a.label), always, what);
    assert.ok(b.steps.every((s) => s.state === 'later' && s.sub === ''), what);
    assert.equal(b.unknown, true, what);
    assert.equal(b.card.said, '', what);
    assert.ok(b.card.note.length > 40, what);
  }
});

test('failures are told in plain words, what was said kept behind Details', () => {
  for (const [raw, plainStart, detail] of [
    ["It did not start: SyntaxError: Unexpected token ';'", 'It did not start: something in what Claude made', "SyntaxError: Unexpected token ';'"],
    ['Its packages did not install: 404 Not Found - GET https://registry.npmjs.org/x', 'The parts it needs did not download', '404 Not Found - GET https://registry.npmjs.org/x'],
    ['.vorn/project.json is damaged.', "A file where Brambletide keeps this project's progress", '.vorn/project.json is damaged.'],
    ['It did not start.', 'It did not start.', ''],
    ['Your app was stopped because its newer version could not start: Claude has not said how to start it yet.', 'Your app was stopped',
      'Claude has not said how to start it yet.'],
    ['It was stopped.', 'It was stopped.', ''],
    ['Your app stopped by itself.\n> plants@1.0.0 start\nError: the plant list file is damaged', 'Your app stopped by itself.',
      '> plants@1.0.0 start\nError: the plant list file is damaged'],
    ['could not write /home/ann/plants/.vorn/project.json: No space left on device', 'The disk of this computer is full',
      'could not write /home/ann/plants/.vorn/project.json: No space left on device'],
  ]) {
    const got = plainError(raw);
    assert.ok(got.plain.startsWith(plainStart), raw);
    assert.equal(got.detail, detail, raw);
    assert.ok(!/SyntaxError|npm|json/i.test(got.plain), raw);
  }
});

test("Claude's failed turn says what to do, Claude's own words behind Details", () => {
  for (const [error, said, plainHas, detail] of [
    ['billing_error', 'Credit balance is too low', 'no credit left', 'Credit balance is too low (billing_error)'],
    ['authentication_failed', 'Invalid API key · Please run /login', 'not signed in', 'Invalid API key · Please run /login (authentication_failed)'],
    // A key given from outside is not fixed by signing in.
    ['authentication_failed', 'Invalid API key · Fix external API key', 'refused the key', 'Invalid API key · Fix external API key (authentication_failed)'],
    ['rate_limit', '', 'limit for now', '(rate_limit)'],
    ['something_new', 'It broke', 'Press the button below to try again', 'It broke (something_new)'],
    ['', '', 'Press the button below to try again', ''],
  ]) {
    const got = claudeFailure(error, said);
    assert.ok(got.plain.includes(plainHas), error);
    assert.equal(got.detail, detail, error);
    assert.ok(!/api|json|npm|_/i.test(got.plain), error);
  }
});

test("Claude trying a refused request again is told at once, in words that fit the error", () => {
  for (const [retry, plainHas, plainLacks, detail] of [
    [{ error: '529 Overloaded', attempt: 3, of: 10 }, 'busy right now', '/login', '529 Overloaded (attempt 3/10)'],
    [{ error: 'Rate limited', attempt: 3, of: 10 }, 'limit for now', '/login', 'Rate limited (attempt 3/10)'],
    [{ error: '401 invalid x-api-key', attempt: 2, of: 10 }, 'refused the key', '/login', '401 invalid x-api-key (attempt 2/10)'],
    [{ error: '401 OAuth token has expired · Please run /login', attempt: 2, of: 10 }, 'type /login there', 'refused the key',
      '401 OAuth token has expired · Please run /login (attempt 2/10)'],
    [{ error: 'API error', attempt: 1, of: 10 }, 'did not take', '/login', 'API error (attempt 1/10)'],
  ]) {
    const got = retryNote(retry);
    assert.ok(got.plain.includes(plainHas), retry.error);
    assert.ok(!got.plain.includes(plainLacks), retry.error);
    assert.ok(got.plain.includes('trying again') && got.plain.includes(`try ${retry.attempt} of 10`), retry.error);
    assert.equal(got.detail, detail, retry.error);
    assert.ok(!/api|json|npm|_/i.test(got.plain), retry.error);
  }
  assert.equal(retryNote(null), null);
});

test('words longer than a step carries are told before sending', () => {
  assert.equal(tooLongNote('a'.repeat(2000)), null);
  assert.equal(tooLongNote(' x \n'.repeat(1000)), null);
  assert.match(tooLongNote('a'.repeat(2001)), /^That is 2,001 characters: Claude gets only the first 2,000\./);
});
