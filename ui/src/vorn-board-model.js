// The vorn board without the page: the project's files (as vorn_read
// answers them) turned into the five steps, the current card with its
// buttons and the next task, and the messages the board sends into the
// session. Shared by the main page's board and the phone's. Pure: no DOM, no
// commands.

import { plural } from './model.js';
import { STAGES, stageOf } from './vorn-work-model.js';

export const STEPS = [
  ['idea', 'Idea'], ['plan', 'Plan'], ['build', 'Build'], ['check', 'Check'], ['ship', 'Ship'],
];
const STEP_IDS = STEPS.map(([id]) => id);
const MESSAGE_STEPS = [...STEP_IDS, 'fix', 'change'];

const WORDS_LIMIT = 2000;

// Control characters become blanks, runs of whitespace one blank, trimmed,
// at most 2000 characters.
export function cleanWords(text) {
  const s = String(text ?? '').replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
  return Array.from(s).slice(0, WORDS_LIMIT).join('');
}

export function stepMessage(step, words) {
  const w = cleanWords(words);
  return '/vorn:' + step + (w ? ' ' + w : '');
}

// A message read back into its step and words; anything not a step message
// is step "chat".
export function readMessage(message) {
  const text = String(message ?? '');
  const m = /^\/vorn:(\S+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (m && MESSAGE_STEPS.includes(m[1])) return { step: m[1], text: cleanWords(m[2] || '') };
  return { step: 'chat', text: cleanWords(text) };
}

// The message of a send button with the person's words added after its own.
export function withWords(action, words) {
  const { step, text } = readMessage(action && action.send);
  const parts = [text, cleanWords(words)].filter((w) => w);
  return stepMessage(step, parts.join(' '));
}

const at = (part) => (part && Number.isFinite(part.at) ? part.at : 0);
const tasksOf = (files) => (files && files.roadmap && Array.isArray(files.roadmap.tasks) ? files.roadmap.tasks : []);

// The first task in progress; else the first one not done whose dependencies
// are all done; else none.
export function nextTask(tasks) {
  const list = tasks || [];
  const doing = list.find((t) => t.status === 'in_progress');
  if (doing) return doing;
  const done = new Set(list.filter((t) => t.status === 'done').map((t) => t.id));
  return list.find((t) => t.status !== 'done' && (t.depends_on || []).every((d) => done.has(d))) || null;
}

const answered = (a) => (Array.isArray(a) ? a.some((x) => String(x ?? '').trim() !== '') : typeof a === 'string' ? a.trim() !== '' : false);

export function questionsWaiting(questions) {
  const list = questions && Array.isArray(questions.questions) ? questions.questions : [];
  return list.length > 0 && list.some((q) => !answered(q.answer));
}

export function checkSummary(items) {
  const list = items || [];
  const k = list.filter((i) => i.ok).length;
  const n = list.filter((i) => !i.ok && i.needs_you).length;
  const failing = list.length - k - n;
  const wait = n === 1 ? 'waits for you' : 'wait for you';
  if (n > 0 && failing > 0) return `${k} of ${list.length} work, ${n} ${wait}`;
  if (n > 0) return `${k} work, ${n} ${wait}`;
  return `${k} of ${list.length} work`;
}

// Whether "Open it" has something to open.
export function canOpen(files) {
  const app = (files && files.app) || {};
  const blank = (v) => typeof v !== 'string' || v.trim() === '';
  if (!blank(app.url) || !blank(app.start) || !blank(app.file)) return true;
  const open = files && files.check && files.check.open;
  return !!open && (open.how === 'url' || open.how === 'file') && !blank(open.what);
}

// The blocking findings: the ship file's unfixed musts and the scan's musts.
function blockingFindings(files) {
  const ship = (files.ship && Array.isArray(files.ship.findings) ? files.ship.findings : [])
    .filter((f) => f.level === 'must' && !f.fixed);
  const scan = (Array.isArray(files.scan) ? files.scan : []).filter((f) => f.level === 'must');
  return [...ship, ...scan];
}

export function findingAction(finding) {
  if (finding && finding.history) return { kind: 'ack', label: 'I made a new one', primary: true, id: finding.id };
  return { kind: 'send', label: 'Fix it', primary: true, send: stepMessage('fix', finding && finding.plain) };
}

const CHANGE = { kind: 'send', label: 'Change something', primary: false, send: '/vorn:change', ask: 'What should be different?' };
const OPEN = (files) => ({ kind: 'open', label: 'Open it', primary: false, ready: canOpen(files) });
const send = (label, message, primary, ask) => (ask ? { kind: 'send', label, primary, send: message, ask } : { kind: 'send', label, primary, send: message });

// Where the project stands, from its files.
export function boardState(files) {
  const f = files || {};
  const project = f.project || {};
  const approved = project.approved || {};
  const status = f.status || null;
  const tasks = tasksOf(f);
  const done = tasks.filter((t) => t.status === 'done').length;
  const next = nextTask(tasks);
  const hasIdea = !!f.idea;
  const hasPlan = !!f.plan;
  const items = f.check && Array.isArray(f.check.items) ? f.check.items : [];

  const ideaApproved = hasIdea && Number.isFinite(approved.idea) && approved.idea >= at(f.idea);
  const planApproved = ideaApproved && hasPlan && tasks.length > 0 && Number.isFinite(approved.plan) && approved.plan >= at(f.plan);
  const allBuilt = planApproved && done === tasks.length;
  const checked = allBuilt && !!f.check && at(f.check) >= at(f.roadmap);
  const checkApproved = checked && Number.isFinite(approved.check) && approved.check >= at(f.check);
  const checkPassed = checked && items.length > 0 && (checkApproved || items.every((i) => i.ok || i.needs_you));
  const safetyChecked = checkPassed && !!f.ship && at(f.ship) >= at(f.check);
  const blocking = safetyChecked ? blockingFindings(f) : [];
  // While the program's own look for secrets has not answered, nothing may look clean.
  const scanning = safetyChecked && f.scanPending === true;
  const ready = safetyChecked && !scanning && blocking.length === 0;

  const current = !ideaApproved ? 'idea' : !planApproved ? 'plan' : !allBuilt ? 'build' : !checkPassed ? 'check' : 'ship';
  const subs = {
    idea: ideaApproved ? 'Approved' : hasIdea ? 'To approve' : 'What to make',
    plan: planApproved ? plural(tasks.length, 'task', 'tasks') : hasPlan ? 'To approve' : 'How to make it',
    build: tasks.length ? `${done} of ${tasks.length}` : 'One task at a time',
    check: checked ? checkSummary(items) : 'Does it work?',
    ship: ready ? 'Ready' : scanning && !blocking.length ? 'Checking…' : safetyChecked ? `${blocking.length} to fix` : 'Put it online',
  };
  const place = STEP_IDS.indexOf(current);
  const steps = STEPS.map(([id, title], i) => ({
    id, title, sub: subs[id],
    state: i < place || (id === 'ship' && ready) ? 'done' : i === place ? 'current' : 'later',
  }));

  // Claude's words for a card, when the status concerns one of its steps.
  const words = (...of) => {
    if (status && of.includes(status.step)) return { said: status.said || '', bad: status.state === 'stuck' || status.state === 'failed' };
    return { said: '', bad: false };
  };
  const card = (step, kind, title, w, actions) => ({ step, kind, title, said: w.said, bad: w.bad, actions });

  let c;
  if (questionsWaiting(f.questions)) {
    const qs = STEP_IDS.includes(f.questions.step) ? f.questions.step : current;
    c = card(qs, 'questions', 'A few questions first', words(f.questions.step),
      [{ kind: 'answer', label: 'Send my answers', primary: true }]);
  } else if (current === 'idea' && !hasIdea) {
    c = card('idea', 'describe', 'What do you want to make?', words('idea'),
      [send('Start', '/vorn:idea', true, 'In a sentence or two: what it is and who it is for')]);
  } else if (current === 'idea') {
    c = card('idea', 'idea', 'Is this what you want?', words('idea', 'change'),
      [{ kind: 'approve', label: 'Yes, make the plan', primary: true, what: 'idea' }, CHANGE]);
  } else if (current === 'plan' && (!hasPlan || tasks.length === 0)) {
    c = card('plan', 'make-plan', 'Make the plan', words('plan'), [send('Make the plan', '/vorn:plan', true)]);
  } else if (current === 'plan') {
    c = card('plan', 'plan', 'The plan: does it look right?', words('plan', 'change'),
      [{ kind: 'approve', label: 'Yes, start building', primary: true, what: 'plan' }, CHANGE]);
  } else if (current === 'build' && status && status.state === 'stuck' && (status.step === 'build' || status.step === 'fix')
    && next && (!status.task || status.task === next.id)) {
    c = { step: 'build', kind: 'stuck', title: 'Stuck on: ' + next.title, said: status.said || '', bad: true,
      actions: [send('Try again', stepMessage('build', next.id), true), send('Tell Claude more', '/vorn:fix', false, 'What should Claude know?')] };
  } else if (current === 'build') {
    const actions = [];
    if (next) actions.push(send('Build next', stepMessage('build', next.id), true));
    if (done > 0) actions.push(OPEN(f));
    c = card('build', 'build', next ? 'Next: ' + next.title : 'Build', words('build', 'fix', 'change'), actions);
  } else if (current === 'check' && !checked) {
    c = card('check', 'check', 'Everything in the plan is built. Does it work?', words('check', 'build', 'fix'),
      [send('Check it', '/vorn:check', true), OPEN(f)]);
  } else if (current === 'check') {
    const failing = items.filter((i) => !i.ok && !i.needs_you);
    const fresh = !!status && status.step === 'fix' && status.state === 'done' && at(status) > at(f.check);
    const first = failing[0];
    const fix = send(failing.length === 1 ? 'Fix it' : 'Fix the first one',
      stepMessage('fix', first ? `${first.name}: ${first.plain}` : ''), !fresh);
    const again = send('Check again', '/vorn:check', fresh);
    const title = `${failing.length} ${failing.length === 1 ? 'thing to fix' : 'things to fix'}`;
    const w = fresh ? { said: status.said || '', bad: false } : { said: f.check.said || '', bad: false };
    // With nothing failing there is nothing to name in a fix; checking again is what helps.
    const first2 = !first ? [{ ...again, primary: true }] : fresh ? [again, fix] : [fix, again];
    c = card('check', 'checked', title, w, [...first2, OPEN(f), { kind: 'approve', label: 'Move on anyway', primary: false, what: 'check' }]);
  } else if (current === 'ship' && !safetyChecked) {
    c = card('ship', 'ship', 'It works. Get it ready to put online?', words('check'), [send('Safety check', '/vorn:ship', true), OPEN(f)]);
  } else {
    const fresh = !!status && status.step === 'fix' && status.state === 'done' && at(status) > at(f.ship);
    const again = (primary) => send('Safety check again', '/vorn:ship', primary);
    let actions;
    if (blocking.length && fresh) actions = [again(true), { ...findingAction(blocking[0]), primary: false }];
    else if (blocking.length) actions = [findingAction(blocking[0]), again(false)];
    else actions = [again(true)];
    if (scanning) actions = actions.map((a) => ({ ...a, waiting: true }));
    c = { step: 'ship', kind: 'shipped',
      title: blocking.length ? 'Not safe to put online yet' : scanning ? 'Checking for secrets…' : 'Ready to put online',
      said: fresh ? status.said || '' : (f.ship && f.ship.said) || '', bad: blocking.length > 0 && !fresh, actions };
  }

  const always = hasIdea ? [
    send('Something is wrong', '/vorn:fix', false, 'What is wrong? Say it the way you would to a friend.'),
    CHANGE,
  ] : [];
  // The folder is gone, or the file that says what was approved cannot be read: the steps
  // cannot be told apart, and a button could send Claude to do paid work again.
  if (f.gone || f.lost || f.damaged) {
    const unknown = STEPS.map(([id, title]) => ({ id, title, sub: '', state: 'later' }));
    const card = f.lost
      ? { step: 'idea', kind: 'lost', title: "This project's progress is gone", bad: true, actions: [], said: '',
        note: 'The project folder is still here, but the hidden folder inside it where Brambletide keeps how far the project got '
          + '(.vorn) was removed. Everything else in the folder is as it was. If it was removed by mistake, it may still be in the trash. '
          + 'Nothing is sent to Claude until it is back.' }
      : f.gone
      ? { step: 'idea', kind: 'gone', title: 'The project folder is not there any more', bad: true, actions: [], said: '',
        note: "It was moved, renamed or deleted while this board was open. If you moved it, open it from where it is now "
          + '(Earlier sessions); if it was deleted, it may still be in the trash. Nothing is sent to Claude until the folder is back.' }
      : { step: 'idea', kind: 'damaged', title: "This project's progress cannot be read", bad: true, actions: [], said: '',
        note: 'The file where Brambletide keeps what you approved is damaged, so the board cannot tell how far the project got. '
          + 'Your app and everything Claude made are still there. Something is wrong (below) asks Claude to repair that file; '
          + 'the steps come back once it is whole.' };
    return { name: boardName(f), steps: unknown, card, tasks, next, unknown: true,
      always: f.gone || f.lost ? [] : [send('Something is wrong', '/vorn:fix', false, 'What is wrong? Say it the way you would to a friend.')] };
  }
  return { name: boardName(f), steps, card: c, tasks, next, always };
}

function boardName(f) {
  const pick = (v) => (typeof v === 'string' && v.trim() ? v.trim() : '');
  const title = f.idea && typeof f.idea.text === 'string' ? outline(f.idea.text).title : '';
  return pick(f.project && f.project.name) || pick(f.roadmap && f.roadmap.project) || pick(title) || 'New project';
}

// Sent after an approval: nothing for check; the next build after the plan;
// the plan after the idea unless a plan with tasks exists already.
export function afterApproval(what, files) {
  if (what === 'plan') {
    const next = nextTask(tasksOf(files));
    return next ? stepMessage('build', next.id) : '/vorn:build';
  }
  if (what === 'idea') return files && files.plan && tasksOf(files).length > 0 ? null : '/vorn:plan';
  return null;
}

// Sent after the person answered Claude's questions.
export function afterAnswers(files) {
  const step = files && files.questions && files.questions.step;
  if (step === 'build') {
    const next = nextTask(tasksOf(files));
    return next ? stepMessage('build', next.id) : '/vorn:build';
  }
  if (step === 'fix' || step === 'change') {
    const last = files.project && files.project.last;
    return stepMessage(step, last && last.step === step ? last.text : '');
  }
  if (MESSAGE_STEPS.includes(step)) return '/vorn:' + step;
  return 'I answered your questions in .vorn/questions.json. Please carry on with them.';
}

// When Claude stops with build all on: the next build message, or why it stops.
export function buildAllDecision(files) {
  if (!(files && files.project && files.project.autoBuild)) return { stop: true, text: '' };
  const board = boardState(files);
  const kind = board.card.kind;
  if (kind === 'questions') return { stop: true, text: 'Claude has a question for you. Build all goes on after you answer and press Build next.' };
  if (kind === 'stuck') return { stop: true, text: 'Claude got stuck on a task. Build all is paused.' };
  if (kind !== 'build') return { stop: true, text: board.card.step === 'check' ? 'Everything in the plan is built.' : '' };
  if (!board.next) return { stop: true, text: 'Everything in the plan is built.' };
  if (files.status && files.status.state !== 'done') return { stop: true, text: 'Claude needs you before it goes on.' };
  return { stop: false, send: stepMessage('build', board.next.id) };
}

// The card's kind and the newest change of the files it was drawn from.
export function boardKey(files, board) {
  const f = files || {};
  const b = board || boardState(f);
  const newest = Math.max(0, ...['status', 'questions', 'idea', 'plan', 'roadmap', 'check', 'ship'].map((k) => at(f[k])));
  return b.card.kind + ':' + newest;
}

export function openFixMessage(summary) {
  return stepMessage('fix', 'The app does not start when I press Open it. ' + String(summary ?? ''));
}

const LABELS = { idea: 'Idea', plan: 'Plan', build: 'Build', check: 'Check', ship: 'Safety check', fix: 'Fix', change: 'Change' };

export function stepLabel(message) {
  const text = String(message ?? '').trim();
  const m = /^\/vorn:(\S+)(?:\s+([\s\S]*))?$/.exec(text);
  if (!m) return text;
  const step = m[1];
  const name = LABELS[step] || step;
  const words = cleanWords(m[2] || '');
  if (!words) return name;
  if (step === 'build' && /^T\d+$/.test(words)) return name + ' ' + words;
  if (step === 'idea') return name;
  const chars = Array.from(words);
  return name + ': ' + (chars.length > 60 ? chars.slice(0, 59).join('') + '…' : words);
}

export function costText(dollars) {
  const d = Number(dollars) || 0;
  if (d <= 0) return '$0';
  if (d < 0.01) return 'under $0.01';
  if (d >= 10) return '$' + Math.round(d);
  return '$' + d.toFixed(2);
}

// How many files a step changed: the core answers a number; a list counts its entries.
export const filesChanged = (step) => {
  const f = step && step.files;
  if (Array.isArray(f)) return f.length;
  const n = Number(f);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
};

// The newest step that changed files and was not undone, when it has ended.
export function undoableStep(steps) {
  const list = steps || [];
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i];
    if (s.undone || !filesChanged(s)) continue;
    return s.ended ? s : null;
  }
  return null;
}

// An idea or plan document as title, lead line and sections.
export function outline(markdown) {
  const out = { title: '', lead: '', sections: [] };
  let fenced = false;
  let section = null;
  let part = null;
  for (const raw of String(markdown ?? '').split(/\r?\n/)) {
    if (/^\s*(```|~~~)/.test(raw)) { fenced = !fenced; continue; }
    if (fenced) continue;
    const line = raw.trimEnd();
    if (!out.title && !section && /^# /.test(line)) { out.title = line.slice(2).trim(); continue; }
    if (/^## /.test(line)) {
      section = { heading: line.slice(3).trim(), lines: [], items: [], parts: [] };
      part = null;
      out.sections.push(section);
      continue;
    }
    if (!section) {
      if (!out.lead && line.trim() && !/^# /.test(line)) out.lead = line.trim();
      continue;
    }
    if (/^### /.test(line)) {
      part = { heading: line.slice(4).trim(), text: '' };
      section.parts.push(part);
      continue;
    }
    if (!line.trim()) continue;
    if (part) { part.text = part.text ? part.text + ' ' + line.trim() : line.trim(); continue; }
    section.lines.push(line.trim());
    const item = /^[-*] (.*)$/.exec(line.trim());
    if (item) section.items.push(item[1].trim());
  }
  return out;
}

// A button by its key: "card:<n>" or "always:<n>".
export function actionByKey(board, key) {
  const m = /^(card|always):(\d{1,2})$/.exec(String(key ?? ''));
  if (!m || !board) return null;
  const list = m[1] === 'card' ? board.card.actions : board.always;
  return list[Number(m[2])] || null;
}

// A press from the phone, decided on the board files: what to do, or the
// sentence refusing it. `do` is one of send, approve, answer, ack.
export function phonePress(files, key, words, answers) {
  const board = boardState(files);
  const action = actionByKey(board, key);
  if (!action) return { error: 'That button is not on the board any more. Look again.' };
  const label = action.label;
  if (action.kind === 'send') {
    const said = cleanWords(words);
    if (board.card.kind === 'describe' && key === 'card:0' && !said) return { error: 'Say what you want to make.' };
    if (action.ask && !said) return { error: action.ask };
    return { do: 'send', send: withWords(action, said), label };
  }
  if (action.kind === 'approve') return { do: 'approve', what: action.what, then: afterApproval(action.what, files), label };
  if (action.kind === 'answer') {
    const qs = files && files.questions && Array.isArray(files.questions.questions) ? files.questions.questions : null;
    if (!qs) return { error: 'There are no questions to answer.' };
    const given = answers && typeof answers === 'object' ? answers : {};
    const kept = {};
    for (const q of qs) {
      const a = given[q.id];
      if (typeof a === 'string') kept[q.id] = a;
      else if (Array.isArray(a)) kept[q.id] = a.filter((x) => typeof x === 'string');
    }
    const missing = qs.filter((q) => !answered(kept[q.id] ?? q.answer)).length;
    if (missing === 1) return { error: 'One question still has no answer.' };
    if (missing > 1) return { error: `${missing} questions still have no answer.` };
    return { do: 'answer', answers: kept, then: afterAnswers(files), label };
  }
  if (action.kind === 'ack') return { do: 'ack', id: action.id, label };
  return { error: 'Open it on the computer: the app runs there.' };
}

// ---- the board view's small rules ------------------------------------------

// A question's answer from the person's picks and typed text: for several
// choices the picks and the typed text when not blank; else the typed
// text, else the pick, else empty.
export function questionAnswer(question, picks, typed) {
  const t = String(typed ?? '').trim();
  const p = (picks || []).filter((x) => typeof x === 'string');
  if (question && question.multi) return t ? [...p, t] : p;
  return t || p[0] || '';
}

// An option as shown: without its "(recommended)" ending, and whether it had one.
export function optionShown(option) {
  const s = String(option ?? '');
  const m = /\s*\(recommended\)\s*$/i.exec(s);
  return m ? { text: s.slice(0, m.index), suggested: true } : { text: s, suggested: false };
}

// The picks a question starts with: its suggested option.
export function startingPicks(question) {
  return (question.options || []).filter((o) => optionShown(o).suggested);
}

// The set of questions (ids and asks): picks and typed answers belong to one.
export const questionsSetKey = (questions) => JSON.stringify(((questions && questions.questions) || []).map((q) => [q.id, q.ask]));

export function answerButton(questions, answers) {
  const empty = ((questions && questions.questions) || []).filter((q) => !answered(answers[q.id])).length;
  return empty ? { label: `${empty} still to answer`, ready: false } : { label: 'Send my answers', ready: true };
}

// The gist of a program's output: its last line that names an error, else
// its last line, at most 200 characters.
export function runSummary(output) {
  const lines = String(output ?? '').split(/\r?\n/).map((l) => l.trim())
    .filter((l) => l && !l.startsWith('>') && !l.startsWith('at ') && !l.startsWith('Node.js v') && l !== '^');
  if (!lines.length) return 'it said nothing';
  const hit = [...lines].reverse().find((l) => l.includes('Error')) || lines[lines.length - 1];
  return Array.from(hit).slice(0, 200).join('');
}

export function undoQuestion(step) {
  const n = filesChanged(step);
  const what = n > 1 ? `The ${n} files it changed go back to how they were before it.` : 'The file it changed goes back to how it was before it.';
  return `Undo ${step ? stepLabel(step.label) : ''}? ${what} Nothing else changes.`;
}

export function askHint(tool, more) {
  const base = tool === 'Bash' || tool === 'PowerShell' ? 'This runs a command on your computer. Allow it if it belongs to what you asked for.'
    : ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'].includes(tool) ? 'This changes a file. Allow it if it belongs to what you asked for.'
      : 'Allow it if it belongs to what you asked for.';
  return more > 0 ? `${base} ${more} more after this.` : base;
}

// ---- what the board shows around its card ----------------------------------

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// When a version was saved: "just now", "N min ago", "N h ago", else the
// local day and short month.
export function timeWords(at, now = Date.now()) {
  const t = Number(at);
  if (!Number.isFinite(t) || t <= 0) return '';
  const d = Math.max(0, now - t);
  if (d < 60000) return 'just now';
  if (d < 3600000) return Math.floor(d / 60000) + ' min ago';
  if (d < 86400000) return Math.floor(d / 3600000) + ' h ago';
  const day = new Date(t);
  return day.getDate() + ' ' + MONTHS[day.getMonth()];
}

export const versionsHead = (n) => `${n} ${n === 1 ? 'version saved' : 'versions saved'}`;

// What the saved versions were read for: they are asked again when Claude's
// note or the task list changed.
export const historyKey = (files) => `${at(files && files.status)}|${at(files && files.roadmap)}`;

// What the launcher was made for: the app file and the project's name.
export const launcherKey = (files) => JSON.stringify([(files && files.app) || null, (files && files.project && files.project.name) || '']);

const LAUNCHER_KINDS = ['build', 'stuck', 'check', 'checked', 'ship', 'shipped'];
// Whether the card gets "How to see it".
export const showsLauncher = (kind, files) => LAUNCHER_KINDS.includes(kind) && canOpen(files);

const webAddress = (v) => (typeof v === 'string' && /^https?:\/\//i.test(v.trim()) ? v.trim() : '');

// "How to see it" as pieces: plain texts, the Open it button ({button:
// 'open'}), the Show the folder button ({button: 'folder'}) and the address
// as a link ({link}). The address is the running app's when it is a web
// address, else the launcher's.
export function launcherParts(launcher, running) {
  const address = webAddress(running) || webAddress(launcher && launcher.url);
  const file = launcher && typeof launcher.file === 'string' && launcher.file.trim() ? launcher.file.trim() : 'the Open file';
  const now = ['Right now: press ', { button: 'open' }, '. Brambletide starts it and opens it in your browser'];
  if (address) now.push(' at ', { link: address }, '. If the browser does not open by itself, click that address.');
  else now.push('. What it shows appears on this page.');
  const later = ['Another day, without Brambletide: open the project folder (', { button: 'folder' }, ') and double-click ', file, '.'];
  later.push(address ? ' A black window opens, then your browser. Keep the black window open while you use it; close it when you are done.'
    : ' A window opens and runs it.');
  return { address, now, later };
}

// The build-all strip under a build card with a next task.
export function buildAllStrip(on, tasks) {
  if (on) {
    return {
      on: true, title: 'Building every task for you, one after another.',
      text: 'It stops by itself when Claude needs you, gets stuck, or everything is built. Each task costs; So far at the top says how much.',
      button: 'Stop after this task',
    };
  }
  const left = (tasks || []).filter((t) => t.status !== 'done').length;
  return {
    on: false, title: 'Tired of pressing Build next?',
    text: left === 1 ? 'Brambletide can build the 1 task left, and stop when Claude needs you.'
      : `Brambletide can build all ${left} tasks left, one after another, and stop when Claude needs you.`,
    button: 'Build all for me',
  };
}

// The stages of a build as the work panel shows them: the newest step's
// stage is now, stages up to the furthest reached are past, the rest later.
export function stageFlow(steps) {
  const list = steps || [];
  const ids = STAGES.map(([id]) => id);
  const now = list.length ? stageOf(list[list.length - 1].kind) : null;
  const reached = Math.max(-1, ...list.map((s) => ids.indexOf(stageOf(s.kind))));
  return STAGES.map(([id, name, what], i) => ({ id, name, what, state: id === now ? 'now' : i <= reached ? 'past' : 'later' }));
}

// The working word of the work panel.
export function workWord(work) {
  const w = work || {};
  if (typeof w.word === 'string' && w.word.trim()) return w.word.trim();
  return (w.steps || []).length ? 'Working' : 'Starting';
}

// Since when Claude works: the earlier of the work's start and the last send.
export function workSince(work, sentAt) {
  const times = [work && work.since, sentAt].map(Number).filter((t) => Number.isFinite(t) && t > 0);
  return times.length ? Math.min(...times) : 0;
}

export const SPINNER = ['·', '✢', '✳', '✶', '✻', '✽', '✻', '✶', '✳', '✢'];

// The sofa note of a build, by whether a phone is paired.
export function sofaNote(phones) {
  return phones > 0
    ? { text: 'Your phone shows this board as it goes: open this project there. It tells you when Claude needs you.', button: 'Phone panel' }
    : { text: 'Your phone can show this board as it goes, and tell you when Claude needs you. Set it up once in the Phone panel.', button: 'Set up my phone' };
}

// The trust answer keys as the console keeps them ("<yes keys>|<no keys>").
export function trustKeys(value) {
  if (value && typeof value === 'object' && typeof value.yes === 'string' && typeof value.no === 'string') return value;
  if (typeof value !== 'string') return null;
  const cut = value.indexOf('|');
  if (cut < 0) return null;
  return { yes: value.slice(0, cut), no: value.slice(cut + 1) };
}

// What the board says of a failure: a plain sentence first, and what the program or the app
// itself said behind "Details" (the person may pass it on; few will read it).
export function plainError(text) {
  const raw = typeof text === 'string' ? text.trim() : '';
  const ask = 'Something is wrong (below) asks Claude to fix it.';
  let m;
  if ((m = /^Your app was stopped because its newer version could not start: ?(.*)$/s.exec(raw))) {
    return { plain: `Your app was stopped: the version after the last change could not start. ${ask} Open it tries again.`, detail: m[1] };
  }
  if ((m = /^It did not start: (.+)$/s.exec(raw))) {
    return { plain: `It did not start: something in what Claude made is not right yet. ${ask}`, detail: m[1] };
  }
  if ((m = /^Its packages did not install: ?(.*)$/s.exec(raw))) {
    return { plain: 'The parts it needs did not download. Check that the computer is online and try again; if it happens again, '
      + 'Something is wrong (below) asks Claude to look.', detail: m[1] };
  }
  if ((m = /^Your app stopped by itself\.\s*([\s\S]*)$/.exec(raw))) {
    return { plain: 'Your app stopped by itself. Open it starts it again; if it keeps stopping, Something is wrong (below) asks Claude to look.', detail: m[1] };
  }
  if (/No space left on device|Disk quota exceeded/i.test(raw)) {
    return { plain: 'The disk of this computer is full, so Brambletide could not save what you did. Make some room (empty the trash, or remove big files you no longer need), then try again.', detail: raw };
  }
  if (/ is damaged\.$/.test(raw)) {
    return { plain: "A file where Brambletide keeps this project's progress can no longer be read. Your work itself is safe. " + ask, detail: raw };
  }
  return { plain: raw, detail: '' };
}

// Claude's turn ended on an error from Anthropic's service (the kind Claude Code names, and
// what it showed in the console): what happened and what to do, in plain words.
export function claudeFailure(error, said) {
  const again = 'then press the button below again.';
  const kinds = {
    billing_error: 'Claude could not work: the Anthropic account it uses has no credit left. Add credit to that account, or sign Claude in with a plan that includes it, ' + again,
    authentication_failed: 'Claude could not work: it is not signed in to Anthropic. Show what Claude is doing, type /login there and follow the steps, ' + again,
    rate_limit: 'Claude could not work: the account reached its limit for now. Wait a while (the limit resets by itself), ' + again,
    server_error: "Claude could not work: Anthropic's service had a problem. Wait a few minutes, " + again,
  };
  // A key given to Claude from outside (not a sign-in): /login does not replace it.
  if (error === 'authentication_failed' && keyInUse(said) === 'key') {
    kinds.authentication_failed = 'Claude could not work: the service refused the key Claude was given to use it. Signing in does not replace that key: '
      + 'whoever set it up on this computer needs to give Claude a working one, ' + again;
  }
  const plain = kinds[error] || 'Claude stopped with a problem before it finished. Press the button below to try again; if it happens again, Show what Claude is doing says more.';
  const detail = [typeof said === 'string' ? said.trim() : '', error ? `(${error})` : ''].filter(Boolean).join(' ');
  return { plain, detail };
}

// Which kind of credential a refusal is about: a sign-in ("login") or a key given from outside ("key").
function keyInUse(text) {
  const t = String(text ?? '');
  if (/\/login|oauth|token|sign/i.test(t)) return 'login';
  if (/api.?key|external/i.test(t)) return 'key';
  return 'login';
}

// Claude Code's line while it tries a refused request again ("529 Overloaded · retrying in 3s ·
// attempt 3/10"), read from the console: what the board says, with the error behind Details.
export function retryNote(retry) {
  if (!retry || typeof retry !== 'object') return null;
  const error = String(retry.error ?? '').trim();
  const n = Number(retry.attempt) || 1;
  const of = Number(retry.of) || 0;
  const tries = of ? `try ${n} of ${of}` : `try ${n}`;
  const wait = 'You can wait, or press Stop and try again later.';
  let plain;
  if (/\b401\b|api.?key|authenticat|unauthori[sz]ed|oauth/i.test(error)) {
    plain = keyInUse(error) === 'key'
      ? `The model's service refused the key Claude was given to use it, and Claude is trying again (${tries}). Trying again does not fix a wrong key: press Stop, then have a working key given to Claude.`
      : `The model's service refused Claude's sign-in, and Claude is trying again (${tries}). Press Stop, then Show what Claude is doing, type /login there and follow the steps.`;
  } else if (/\b429\b|rate.?limit/i.test(error)) {
    plain = `The model's service says the account reached its limit for now, and Claude is trying again (${tries}). ${wait}`;
  } else if (/\b529\b|overload|\b5\d\d\b|busy/i.test(error)) {
    plain = `The model's service is busy right now, and Claude is trying again (${tries}). ${wait}`;
  } else {
    plain = `The model's service did not take Claude's request, and Claude is trying again (${tries}). ${wait}`;
  }
  return { plain, detail: `${error || 'An error'} (attempt ${n}${of ? '/' + of : ''})` };
}

// Said before sending words longer than a step message carries, or null.
export function tooLongNote(text) {
  const n = Array.from(String(text ?? '').replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim()).length;
  if (n <= WORDS_LIMIT) return null;
  return `That is ${n.toLocaleString('en-US')} characters: Claude gets only the first 2,000. Make it shorter, or say the rest in a later step.`;
}
