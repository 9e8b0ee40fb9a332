// The application's actions: one table that feeds Search Everywhere's
// action rows, Find Action and the keyboard shortcuts, with the person's
// own key map laid over the default keys. Also the palette's query, its
// ranking and the double-Shift detector. Pure: no page, no clock of its own.

// [id, title, group, default keys]
const TABLE = [
  ['palette', 'Search Everywhere', 'Find', 'Ctrl+Shift+P'],
  ['actions', 'Find Action', 'Find', 'Ctrl+Shift+A'],
  ['search', 'Search conversations', 'Find', 'Ctrl+Shift+F'],
  ['new', 'New session', 'Sessions', 'Ctrl+Shift+N'],
  ['history', 'History - resume a past session', 'Sessions', 'Ctrl+Shift+H'],
  ['next', 'Jump to the session that needs you', 'Sessions', 'Ctrl+Shift+U'],
  ['templates', 'Run a session template', 'Sessions', 'Ctrl+Shift+R'],
  ['saveTemplate', "Save this session's setup as a template", 'Sessions', ''],
  ['compose', 'Compose a message', 'This session', 'Ctrl+Shift+M'],
  ['find', 'Find in this console', 'This session', 'Ctrl+Shift+G'],
  ['copyReply', "Copy Claude's last reply", 'This session', ''],
  ['details', 'Show or hide the details drawer', 'This session', 'Ctrl+Shift+D'],
  ['changes', 'Show what the last prompt changed', 'This session', ''],
  ['plan', 'Show the plan or question', 'This session', ''],
  ['rules', 'Rules, skills and MCP servers', 'This session', ''],
  ['tries', 'Compare tries', 'This session', ''],
  ['rewind', 'Rewind in Claude', 'This session', ''],
  ['resume', 'Resume this session', 'This session', ''],
  ['rename', 'Rename this session', 'This session', ''],
  ['pin', 'Pin or unpin this session', 'This session', ''],
  ['unread', 'Mark this session unread', 'This session', ''],
  ['close', 'Close this session', 'This session', ''],
  ['delete', 'Delete this session (conversation to the trash)', 'This session', ''],
  ['remoteOff', 'Turn Remote Control off', 'This session', ''],
  ['code', 'Code of this repository - every file as a tree', 'Git', 'Ctrl+Shift+O'],
  ['commit', 'Commit changes', 'Git', 'Ctrl+Shift+K'],
  ['gitlog', 'Git log of this repository', 'Git', 'Ctrl+Shift+L'],
  ['localHistory', 'Local history of this folder', 'Git', 'Ctrl+Shift+Y'],
  ['snapshot', 'Save a snapshot now', 'Git', ''],
  ['review', 'Review this repository with Claude', 'Git', ''],
  ['readme', "Read this repository's README", 'Git', ''],
  ['panel-active', 'Show the Active panel', 'Panels', ''],
  ['panel-all', 'Show All Sessions', 'Panels', ''],
  ['panel-git', 'Show the Git panel', 'Panels', ''],
  ['panel-roadmaps', 'Show Roadmaps', 'Panels', ''],
  ['panel-activity', 'Show Activity', 'Panels', ''],
  ['panel-jobs', 'Show Jobs', 'Panels', ''],
  ['panel-usage', 'Show Usage', 'Panels', ''],
  ['panel-docs', 'Show Docs - the Markdown files of your repositories', 'Panels', ''],
  ['panel-reminders', 'Show Reminders', 'Panels', ''],
  ['remember', 'Remember something (a reminder, with or without a date)', 'Panels', 'Ctrl+Shift+J'],
  ['unreadOnly', 'Show only sessions that need you or are unread', 'Panels', ''],
  ['newJob', 'New scheduled job', 'App', ''],
  ['settings', 'Settings', 'App', ''],
  ['keymap', 'Keyboard shortcuts', 'App', ''],
  ['guide', 'Feature guide: what each panel can do', 'App', ''],
  ['whatsNew', "What's new in this version", 'App', ''],
  ['checkUpdate', 'Check for updates', 'App', ''],
  ['theme', 'Change the theme', 'App', ''],
  ['density', 'Switch between compact and comfortable rows', 'App', ''],
  ['templatesFolder', 'Open the templates folder', 'App', ''],
  ['diagnostics', 'Copy diagnostics', 'App', ''],
  ['logs', 'Open the logs folder', 'App', ''],
  ['quit', 'Quit Brambletide (ends all sessions)', 'App', ''],
];

export const APP_ACTIONS = TABLE.map(([id, title, group, keys]) => ({ id, title, group, keys }));
export const actionById = (id) => APP_ACTIONS.find((a) => a.id === id) || null;

// Keys the page keeps for itself; listed in the shortcuts settings, never changed.
export const FIXED_KEYS = [
  ['Ctrl+1…9', 'Open the Nth active session'],
  ['Ctrl+Tab', 'Next active session (Ctrl+Shift+Tab: previous)'],
  ['Alt+1…9', 'Open the 1st to 9th panel, counted from the top of the rail; press again to hide it'],
  ['Shift, Shift', 'Search Everywhere'],
  ['Ctrl+C', 'Copy, when text is selected in the console'],
  ['Ctrl+V', 'Paste into the console'],
  ['Ctrl+click', 'Open a file path from the console in your editor'],
  ['Esc', 'Close the view that is open'],
];

// An action's keys now: the person's override (an empty text removed the
// shortcut), else its default.
export function currentKeys(action, keymap) {
  const a = typeof action === 'string' ? actionById(action) : action;
  if (!a) return '';
  const map = keymap || {};
  return Object.prototype.hasOwnProperty.call(map, a.id) && typeof map[a.id] === 'string' ? map[a.id] : a.keys;
}

// The name of a key press: "" for a press of modifiers alone.
export function keyName(e) {
  if (['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'OS'].includes(e.key)) return '';
  let k;
  const code = e.code || '';
  if (/^Key[A-Z]$/.test(code)) k = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) k = code.slice(5);
  else k = e.key === ' ' ? 'Space' : String(e.key || '');
  if (!k) return '';
  if (k.length === 1) k = k.toUpperCase();
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(k);
  return parts.join('+');
}

// The first action in table order whose current keys are these.
export function actionForKeys(keys, keymap) {
  if (!keys) return null;
  return APP_ACTIONS.find((a) => currentKeys(a, keymap) === keys) || null;
}

const KEPT = new Set([...'123456789'].flatMap((d) => ['Ctrl+' + d, 'Alt+' + d]).concat(['Ctrl+Tab', 'Ctrl+Shift+Tab']));

// The sentence refusing new keys for an action, or '' when they may be used.
export function shortcutRefusal(id, keys, keymap) {
  if (!keys) return 'Press a key together with Ctrl+Shift or Alt.';
  if (KEPT.has(keys)) return `${keys} is kept for moving between sessions and panels.`;
  if (keys === 'Alt+F4') return 'Alt+F4 closes the window.';
  const parts = keys.split('+');
  const last = parts[parts.length - 1];
  const mods = new Set(parts.slice(0, -1));
  const fkey = /^F([1-9]|1[0-2])$/.test(last);
  if (!fkey && !(mods.has('Ctrl') && mods.has('Shift')) && !mods.has('Alt')) {
    return "Use Ctrl+Shift, Alt or a function key - plain keys and plain Ctrl keys belong to Claude's console.";
  }
  const other = APP_ACTIONS.find((a) => a.id !== id && currentKeys(a, keymap) === keys);
  if (other) return `${keys} is already used by "${other.title}". Change or remove that one first.`;
  return '';
}

// The key map after giving an action new keys: keys equal to the default
// drop the override. Answers a new object.
export function withKeys(keymap, id, keys) {
  const out = { ...(keymap || {}) };
  const a = actionById(id);
  if (a && keys === a.keys) delete out[id];
  else out[id] = keys;
  return out;
}

export function withoutOverride(keymap, id) {
  const out = { ...(keymap || {}) };
  delete out[id];
  return out;
}

export const isOverridden = (keymap, id) => !!keymap && Object.prototype.hasOwnProperty.call(keymap, id);

// The shortcuts list of the settings: actions whose title, group or keys
// contain the filter, with a heading where the group changes.
export function keymapRows(keymap, filter) {
  const f = String(filter || '').trim().toLowerCase();
  const rows = [];
  let group = null;
  for (const a of APP_ACTIONS) {
    const keys = currentKeys(a, keymap);
    if (f && ![a.title, a.group, keys].some((t) => t.toLowerCase().includes(f))) continue;
    if (a.group !== group) { group = a.group; rows.push({ head: group }); }
    const changed = isOverridden(keymap, a.id);
    rows.push({
      id: a.id, title: a.title, keys: keys || 'none', changed,
      second: changed
        ? { text: 'Reset', title: `Back to the default (${a.keys || 'none'})`, disabled: false }
        : { text: 'Remove', title: 'Remove the shortcut', disabled: !keys },
    });
  }
  return rows;
}

// ---- the palette ----------------------------------------------------------------

export const KINDS = [
  ['session', 'Sessions'], ['action', 'Actions'], ['template', 'Templates'], ['past', 'Earlier sessions'],
  ['repo', 'Repositories'], ['job', 'Jobs'], ['doc', 'Markdown files'], ['dochit', 'In Markdown files'], ['hit', 'In conversations'],
];

// { actionsOnly, text }
export function parseQuery(raw) {
  const s = String(raw || '');
  const t = s.trimStart();
  if (t.startsWith('>')) return { actionsOnly: true, text: t.slice(1).trim() };
  return { actionsOnly: false, text: s.trim() };
}

const WORD_START = new Set([' ', '\t', '\n', '\\', '/', '.', '_', '-', ':', '(']);

// How well a query matches a text; 0 when some word does not match at all.
export function score(query, text) {
  const q = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  const t = String(text || '').toLowerCase();
  let sum = 0;
  for (const w of q) {
    const p = t.indexOf(w);
    if (p >= 0) {
      let s = 100;
      if (p === 0 || WORD_START.has(t[p - 1])) s += 40;
      if (p === 0) s += 20;
      s -= Math.min(30, p);
      sum += s;
      continue;
    }
    let at = -1;
    let first = -1;
    for (const ch of w) {
      at = t.indexOf(ch, at + 1);
      if (at < 0) return 0;
      if (first < 0) first = at;
    }
    const gap = at - first + 1 - w.length;
    sum += Math.max(5, 60 - 4 * gap);
  }
  return sum;
}

// Items ranked against the query: the larger of title and 0.6 × sub;
// zero drops out; equal scores keep their order; no query keeps the list.
export function rank(items, query, limit) {
  if (!query) return items.slice(0, limit);
  const scored = [];
  items.forEach((it, i) => {
    const s = Math.max(score(query, it.title), 0.6 * score(query, it.sub || ''));
    if (s > 0) scored.push({ it, s, i });
  });
  scored.sort((a, b) => b.s - a.s || a.i - b.i);
  return scored.slice(0, limit).map((x) => x.it);
}

const NO_QUERY_LIMIT = { session: 9, template: 3, past: 3, repo: 3, job: 3, action: 0, doc: 0 };

// The palette's groups: [{ kind, head, items }] for the raw query, given
// the lists by kind (hit and dochit as the live searches gave them).
export function paletteGroups(raw, lists) {
  const q = parseQuery(raw);
  const out = [];
  for (const [kind, head] of KINDS) {
    if (q.actionsOnly && kind !== 'action') continue;
    const all = lists[kind] || [];
    let items;
    if (kind === 'hit' || kind === 'dochit') items = all;
    else if (q.actionsOnly) items = rank(all, q.text, 60);
    else if (q.text) items = rank(all, q.text, 7);
    else items = all.slice(0, NO_QUERY_LIMIT[kind] ?? 0);
    if (items.length) out.push({ kind, head, items });
  }
  return out;
}

export function emptyText(raw) {
  return parseQuery(raw).text ? 'Nothing matches.' : 'Nothing here yet.';
}

// Whether a query starts the live conversation and Markdown searches.
export function searchesLive(raw) {
  const q = parseQuery(raw);
  return !q.actionsOnly && q.text.length >= 3;
}

export function actionItems(keymap) {
  return APP_ACTIONS.map((a) => ({ kind: 'action', id: a.id, title: a.title, sub: a.group, keys: currentKeys(a, keymap) }));
}

// A short age: now, Nm, Nh, Nd.
export function ageText(ms, now) {
  const m = Math.floor(Math.max(0, now - ms) / 60000);
  if (m < 1) return 'now';
  if (m < 60) return m + 'm';
  if (m < 1440) return Math.floor(m / 60) + 'h';
  return Math.floor(m / 1440) + 'd';
}

const MODE_WORDS = { plan: 'plan mode', acceptEdits: 'accepts edits', auto: 'auto mode' };
const last = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '';

export function templateItem(t) {
  const parts = [last(t.cwd || t.folder)];
  if (MODE_WORDS[t.mode]) parts.push(MODE_WORDS[t.mode]);
  if (t.model) parts.push(t.model);
  const tries = Number(t.tries) || 1;
  if (tries > 1) parts.push(`${tries} tries`);
  else if (t.worktree) parts.push('worktree');
  return { kind: 'template', id: t.name, title: t.name, sub: parts.filter(Boolean).join(', ') };
}

export function repoItem(r) {
  const changes = Number(r.changes ?? r.changed ?? 0) || 0;
  let sub = r.branch || '';
  if (changes) sub += `, ${changes} changed`;
  sub += ' - ' + (r.path || '');
  return { kind: 'repo', id: r.path, title: r.name || last(r.path), sub, changes };
}

export function pastItem(p, now) {
  return { kind: 'past', id: p.id, title: p.title || '(untitled)', sub: `${last(p.cwd)} - ${ageText(p.modified_ms || 0, now)}` };
}

// Double Shift: two releases of a lone Shift within the gap.
export class DoubleShift {
  constructor(gap = 400) { this.gap = gap; this.armed = false; this.lastUp = -Infinity; }
  down(e) {
    this.armed = e.key === 'Shift' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.repeat;
  }
  // Answers true when this release completes a double Shift.
  up(e, now) {
    if (e.key !== 'Shift' || !this.armed) { this.armed = false; return false; }
    this.armed = false;
    if (now - this.lastUp <= this.gap) { this.lastUp = -Infinity; return true; }
    this.lastUp = now;
    return false;
  }
}
