import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import * as S from '../src/sessions.js';

const rec = (status) => S.newRecord({ id: 'x', status });

test('hook event transitions', () => {
  // [event, status before, looked at, status after, message, unread raised, notification]
  const cases = [
    [{ hook_event_name: 'SessionStart' }, 'starting', false, 'idle', '', false, null],
    [{ hook_event_name: 'SessionStart' }, 'working', false, 'working', undefined, false, null],
    [{ hook_event_name: 'UserPromptSubmit', prompt: 'fix it\nplease' }, 'idle', true, 'working', 'you: fix it', false, null],
    [{ hook_event_name: 'PreToolUse', tool_name: 'Bash' }, 'needs', false, 'working', 'running Bash', false, null],
    [{ hook_event_name: 'PostToolUse' }, 'idle', false, 'working', undefined, false, null],
    [{ hook_event_name: 'PermissionRequest', tool_name: 'Bash' }, 'working', false, 'needs', 'Claude needs your permission to use Bash', true, 'needs'],
    [{ hook_event_name: 'PermissionRequest', tool_name: 'AskUserQuestion' }, 'working', true, 'needs', 'Claude has a question for you', false, null],
    [{ hook_event_name: 'PermissionRequest', tool_name: 'ExitPlanMode' }, 'working', false, 'needs', 'Claude has a plan for you to review', true, 'needs'],
    [{ hook_event_name: 'PermissionRequest' }, 'idle', false, 'needs', 'needs your input', true, 'needs'],
    [{ hook_event_name: 'PermissionRequest', tool_name: 'Bash' }, 'needs', false, 'needs', undefined, false, null],
    [{ hook_event_name: 'Notification', notification_type: 'idle_prompt' }, 'working', false, 'done', undefined, false, null],
    [{ hook_event_name: 'Notification', message: 'Claude is Waiting For Your Input' }, 'needs', false, 'idle', 'waiting for you', false, null],
    [{ hook_event_name: 'Notification', notification_type: 'idle_prompt' }, 'idle', false, 'idle', undefined, false, null],
    [{ hook_event_name: 'Notification', message: 'Allow?' }, 'needs', false, 'needs', 'Allow?', false, null],
    [{ hook_event_name: 'Notification', message: '' }, 'needs', false, 'needs', undefined, false, null],
    [{ hook_event_name: 'Notification', message: '' }, 'working', false, 'needs', 'needs your input', true, 'needs'],
    [{ hook_event_name: 'Notification', message: 'hey' }, 'working', true, 'needs', 'hey', false, null],
    [{ hook_event_name: 'Stop' }, 'working', true, 'idle', 'finished', false, null],
    [{ hook_event_name: 'Stop' }, 'working', false, 'done', 'finished', true, 'done'],
    // A model error is a failure, never "done", and stays one when looked at.
    [{ hook_event_name: 'StopFailure', error: 'billing_error', last_assistant_message: 'Credit balance is too low' }, 'working', true, 'failed', 'failed: Credit balance is too low', false, null],
    [{ hook_event_name: 'StopFailure', error: 'rate_limit' }, 'working', false, 'failed', 'failed: rate_limit', true, 'failed'],
    [{ hook_event_name: 'UserPromptSubmit', prompt: 'again' }, 'failed', true, 'working', 'you: again', false, null],
    // A prompt typed while Claude Code waits for an answer does not answer it.
    [{ hook_event_name: 'UserPromptSubmit', prompt: 'and also' }, 'needs', false, 'needs', undefined, false, null],
    [{ hook_event_name: 'SessionEnd', reason: 'clear' }, 'idle', false, 'idle', undefined, false, null],
    [{ hook_event_name: 'SessionEnd', reason: 'logout' }, 'idle', false, 'exited', 'session ended', false, null],
  ];
  for (const [ev, before, looked, after, msg, unread, notify] of cases) {
    const t = S.transition(rec(before), fromContract('event:hook-event', ev), looked);
    const label = `${ev.hook_event_name} from ${before} (looked ${looked})`;
    assert.equal(t.status, after, label);
    assert.equal(t.msg, msg, label);
    assert.equal(t.unread, unread, label);
    assert.equal(t.notify, notify, label);
  }
});

test('a long prompt becomes a clipped title', () => {
  const t = S.transition(rec('idle'), { hook_event_name: 'UserPromptSubmit', prompt: 'x'.repeat(200) }, false);
  assert.equal(t.title, 'x'.repeat(139) + '…');
  assert.equal(t.transcript, true);
  assert.equal(S.clipLine('  ab  ', 140), 'ab');
  assert.equal(S.clipLine('abcdef', 4), 'abc…');
});

test('display name, next session and summary', () => {
  assert.equal(S.displayName({ name: '', autoTitle: '', cwd: '/home/me/proj/' }), 'proj');
  assert.equal(S.displayName({ name: '', autoTitle: 'T', cwd: '/p' }), 'T');
  const rs = [
    { id: 'a', status: 'needs', unread: 0, lastEvent: 1 },
    { id: 'b', status: 'done', unread: 1, lastEvent: 9 },
    { id: 'c', status: 'idle', unread: 2, lastEvent: 5 },
  ];
  assert.equal(S.nextSession(rs, 'b').id, 'a');
  assert.equal(S.nextSession(rs, 'a').id, 'b');
  assert.equal(S.nextSession([rs[0]], 'a'), null);
  assert.deepEqual(S.summaryTexts([{ status: 'idle', unread: 3 }]), { summary: 'all quiet', tooltip: 'Brambletide', title: 'Brambletide' });
  assert.deepEqual(S.summaryTexts(rs), { summary: '1 need you · 1 done', tooltip: 'Brambletide · 1 need you · 1 done', title: 'Brambletide - 1 need you · 1 done' });
  // A failed turn is counted apart from the finished ones.
  assert.equal(S.summaryTexts([...rs, { status: 'failed' }]).tooltip, 'Brambletide · 1 need you · 1 failed · 1 done');
});

test('worktree of a session start', () => {
  const cases = [
    ['/w/app', '/w/app/.claude/worktrees/bt-1234', 'bt-1234'],
    ['/w/app', '/w/app/.Claude/Worktrees/x', 'x'],
    ['/w/app', '/w/app', null],
    ['/w/app', '/w/other/.claude/worktrees/x', null],
    ['/w/app', '/w/app/sub', null],
  ];
  for (const [a, b, want] of cases) assert.equal(S.worktreeOf(a, b), want, b);
});

test('background things left running', () => {
  const ev = {
    background_tasks: [
      { type: 'local_bash', status: 'running', command: 'npm run dev' },
      { type: 'Agent', description: 'review' },
      { type: 'shell', status: 'completed' },
      { type: 'other' },
      'junk',
    ],
    session_crons: [{ schedule: '*/5 * * * *' }],
  };
  const things = S.backgroundThings(ev);
  assert.deepEqual(things.map((t) => t.kind), ['shell', 'agent', 'task', 'wake']);
  const chip = S.thingsChip(things);
  assert.equal(chip.text, '1 shell, 1 agent and 1 task still running, set to wake itself');
  assert.equal(chip.tip, 'Left running when the turn ended - shell: npm run dev; agent: review; task; wakes itself: */5 * * * *');
  assert.equal(S.thingsChip([{ kind: 'shell' }, { kind: 'shell' }]).text, '2 shells still running');
  assert.equal(S.thingsChip([{ kind: 'wake' }]).text, 'set to wake itself');
});

test('worker runs: activity line, token counts and the bar label', () => {
  const cases = [
    [{ entry: 'Local', model: 'qwen', kind: 'ask', status: 'done', ms: 4230, tokensIn: 12400, tokensOut: 999 }, 'api: Local (qwen) answered a question in 4.2 s, 12k tokens in, 999 out'],
    [{ entry: 'Local', model: 'qwen', kind: 'agent', status: 'done', ms: 15600, tokensIn: 0, tokensOut: 0 }, 'api: Local (qwen) finished a task in 16 s'],
    [{ entry: 'E', model: 'm', kind: 'agent', status: 'timeout', ms: null, tokensIn: 1250, tokensOut: 1 }, 'api: E (m) worker timeout, 1.3k tokens in, 1 out'],
  ];
  // Each as the core's worker event carries it.
  const worker = (w) => fromContract('event:worker', w);
  for (const [w, want] of cases) assert.equal(S.workerLine('api', worker(w)), want);
  assert.match(S.workerLine(null, worker(cases[0][0])), /^A session: /);
  assert.equal(S.workersLabel([]), '');
  assert.equal(S.workersLabel([{ status: 'running' }, { status: 'done' }].map(worker)), 'Workers: 1 running');
  assert.equal(S.workersLabel([{ status: 'failed' }, { status: 'done' }].map(worker)), 'Workers: 2 done');
});

test('which conversation a session follows', () => {
  const mine = { id: 'tab', external: false };
  const moved = { id: 'tab', external: false, claudeId: 'c2' };
  const ev = (name, session_id, o = {}) => ({ hook_event_name: name, bt_tab: 'tab', session_id, ...o });
  const ignored = new Set(['inner']);
  // [record, event, expected]
  const cases = [
    [mine, ev('Stop', 'tab'), null],
    [mine, ev('SessionStart', 'c2', { source: 'clear' }), 'follow'],
    [mine, ev('UserPromptSubmit', 'c2'), 'follow'],
    [mine, ev('SessionEnd', 'c2'), null],
    [mine, ev('SessionStart', 'c3', { source: 'startup' }), 'ignore'],
    [mine, ev('PreToolUse', 'inner'), 'drop'],
    [mine, ev('SessionEnd', 'inner'), 'drop'],
    [moved, ev('Stop', 'c2'), null],
    [moved, ev('SessionStart', 'tab', { source: 'resume' }), 'back'],
    [moved, ev('Stop', 'tab'), null],
    [{ ...mine, external: true }, ev('Stop', 'c2'), null],
    [mine, { hook_event_name: 'Stop', session_id: 'c2' }, null], // not from one of our consoles
  ];
  for (const [r, e, want] of cases) assert.equal(S.conversationChange(r, e, ignored), want, `${e.hook_event_name} ${e.session_id} on ${JSON.stringify(r)}`);
});

test('what Claude asks permission for, from the hook event', () => {
  const cases = [
    [{ tool_name: 'Bash', tool_input: { command: 'rm -rf build\necho done' } }, 'wants to run: rm -rf build'],
    [{ tool_name: 'Write', tool_input: { file_path: '/w/src/app.js' } }, 'wants to write: /w/src/app.js'],
    [{ tool_input: { file_path: '/w/a.txt' } }, ''],
    [{ tool_name: 'AskUserQuestion', tool_input: { questions: [] } }, 'has a question for you'],
  ];
  for (const [ev, want] of cases) assert.equal(S.askTextOf(ev), want, JSON.stringify(ev));
});

test('Remote Control is shown only for the run it belongs to', () => {
  const on = (at_ms) => ({ active: true, url: 'https://x/s', at_ms });
  // [answer, record, expected]
  const cases = [
    [on(10000), { running: true, spawnedAt: 12000 }, { url: 'https://x/s' }],
    [on(6000), { running: true, spawnedAt: 12000 }, null], // from the run before this one
    [on(1), { running: true }, { url: 'https://x/s' }],
    [{ active: true, at_ms: 1 }, { running: true }, { url: null }],
    [on(1), { running: false, status: 'exited' }, null],
    [on(1), { running: false, external: true, status: 'idle', spawnedAt: 99999 }, { url: 'https://x/s' }],
    [on(1), { running: false, external: true, status: 'exited' }, null],
    [{ active: false }, { running: true }, null],
    [null, { running: true }, null],
  ];
  for (const [a, r, want] of cases) assert.deepEqual(S.remoteOf(a, r), want, `${JSON.stringify(a)} ${JSON.stringify(r)}`);
});

test('which hook events read the digest again, and how soon', () => {
  const post = (tool_name, extra = {}) => ({ hook_event_name: 'PostToolUse', tool_name, ...extra });
  const cases = [
    // [event, drawer shows the session, delay or null]
    [{ hook_event_name: 'Stop' }, false, 900],
    [{ hook_event_name: 'SubagentStart' }, true, 900],
    [{ hook_event_name: 'PreToolUse', tool_name: 'TodoWrite' }, false, null],
    [{ hook_event_name: 'Notification' }, true, null],
    [post('TodoWrite'), false, 900],
    [post('Task'), false, 900],
    [post('Read'), false, null],
    [post('Read'), true, 2500],
    [post('Bash', { tool_input: { run_in_background: true } }), false, 900],
    [post('Bash', { tool_response: { backgroundTaskId: 'b1' } }), false, 900],
    [post('Bash', { tool_input: { command: 'ls' } }), false, null],
  ];
  for (const [ev, shows, want] of cases) assert.equal(S.digestReadAfter(ev, shows), want, JSON.stringify([ev, shows]));
});

test('the screen moves the status where Claude Code sends no event', () => {
  const mem = { screen: null, byScreen: null };
  const r = rec('working');
  // The question drawn while Claude works, then the permission request, then Esc: the prompt is back.
  assert.equal(S.screenTransition(r, 'prompt', 'question', mem, false), null);
  r.status = 'needs';
  assert.deepEqual(S.screenTransition(r, 'prompt', 'prompt', mem, false), { status: 'idle', msg: 'waiting for you' });
  // A prompt that was never replaced by a question ends nothing.
  r.status = 'needs';
  assert.equal(S.screenTransition(r, 'prompt', 'prompt', mem, false), null);
  assert.equal(S.screenTransition(r, 'prompt', null, mem, false), null);
  assert.equal(S.screenTransition(r, 'prompt', 'prompt', mem, false), null);
  // A permission held for a phone: Claude Code shows itself at work, then its prompt after Esc.
  assert.equal(S.screenTransition(r, 'prompt', 'working', mem, false), null);
  assert.deepEqual(S.screenTransition(r, 'prompt', 'prompt', mem, false), { status: 'idle', msg: 'waiting for you' });
  // After a permission request the prompt alone ends it: a question drawn and dismissed between
  // two reads of the screen leaves no other trace.
  r.status = 'needs';
  mem.asked = true;
  assert.deepEqual(S.screenTransition(r, 'prompt', 'prompt', mem, false), { status: 'idle', msg: 'waiting for you' });
  assert.equal(mem.asked, false);
  // The folder-trust question needs the person until it is gone from the screen.
  const t = rec('starting');
  const m2 = { screen: null, byScreen: null };
  assert.deepEqual(S.screenTransition(t, 'trust', { yes: '\r', no: '\x1b[B\r' }, m2, false),
    { status: 'needs', msg: 'Claude asks whether to trust this folder', ask: 'Trust this folder?', unread: true, notify: 'needs' });
  t.status = 'needs';
  assert.equal(S.screenTransition(t, 'trust', { yes: '\r', no: '\r' }, m2, true), null);
  assert.deepEqual(S.screenTransition(t, 'trust', null, m2, true), { status: 'starting', msg: '' });
  assert.equal(m2.byScreen, null);
  // A trust question gone does not end a "needs you" a hook event set.
  assert.equal(S.screenTransition(rec('needs'), 'trust', null, { screen: null, byScreen: null }, true), null);
});

test('output without hook events: status unknown after 30 s of one run', () => {
  const r = S.newRecord({ id: 'x', spawnedAt: 1000 });
  const mem = {};
  assert.equal(S.outputWithoutHooks(r, mem, 5000), false);
  assert.equal(S.outputWithoutHooks(r, mem, 34999), false);
  assert.equal(S.outputWithoutHooks(r, mem, 35000), true);
  // A hook event of this run: never unknown.
  assert.equal(S.outputWithoutHooks(r, { run: 1000, hooked: true }, 99999), false);
  // A new run starts counting again.
  r.spawnedAt = 50000;
  assert.equal(S.outputWithoutHooks(r, mem, 60000), false);
  assert.equal(S.outputWithoutHooks(S.newRecord({ external: true, spawnedAt: 1 }), { run: 1, since: 0 }, 99999), false);
});
