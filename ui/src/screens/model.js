// The secondary windows, page side: which panels may move, what is away from a window,
// which messages between windows are understood, and the differences a secondary window
// sends back to the main window. Plain functions over plain data; controller.js wires them.

export const SCREEN_PANELS = Object.freeze(['git', 'roadmaps', 'activity', 'jobs', 'search', 'usage', 'docs', 'reminders']);
export const MAIN_PANELS = Object.freeze(['active', 'all', 'phone']);
export const KNOWN_PANELS = Object.freeze([...MAIN_PANELS, ...SCREEN_PANELS]);

// Layout keys that belong to each window and never travel between windows.
export const WINDOW_KEYS = Object.freeze(['panel', 'collapsed', 'width', 'order']);

// What a secondary window may ask the main window to run.
export const CALLABLE = Object.freeze([
  'select', 'resumePast', 'openNew', 'createSession', 'startReview', 'runTemplate', 'openTurns',
  'continueJobSession', 'openSettings', 'runCommand', 'deleteSession', 'closeSession', 'openHistory',
  'showPanel', 'openSearchHit', 'makeRoadmap', 'activityAdd', 'activitySeen', 'activityClear',
]);

const TITLE_WORDS = {
  git: 'Git', roadmaps: 'Roadmaps', activity: 'Activity', jobs: 'Jobs', search: 'Search',
  usage: 'Usage', docs: 'Docs', reminders: 'Reminders', active: 'Active', all: 'All', phone: 'Phone',
};

// The default label of a panel; the page passes its rail's labels where it has them.
export function defaultPanelLabel(panel) {
  return TITLE_WORDS[panel] ?? panel;
}

export function screenNumber(label) {
  return { main: 1, screen2: 2, screen3: 3 }[label] ?? null;
}

export function windowLabel(n) {
  return n === 1 ? 'main' : `screen${n}`;
}

// The window a page runs in: the shell's label, else the `screen` query of
// the page's address, else the main window.
export function pageRole(label, search) {
  if (label === 'screen2' || label === 'screen3') return label;
  const q = new URLSearchParams(search || '').get('screen');
  if (q === '2') return 'screen2';
  if (q === '3') return 'screen3';
  return 'main';
}

export function isMovable(panel) {
  return SCREEN_PANELS.includes(panel);
}

// Panel -> screen number of the window that shows it, for every panel this window cannot
// show now: those of the other windows, and in a secondary window the main window's own.
export function awayPanels(info, label) {
  const away = {};
  if (!info) return away;
  for (const [other, panel] of Object.entries(info.shown ?? {})) {
    const n = screenNumber(other);
    if (other !== label && n !== null) away[panel] = n;
  }
  if (label !== 'main') for (const panel of MAIN_PANELS) away[panel] = 1;
  return away;
}

// The panel a window shows when it wants `wanted`.
export function panelToShow(wanted, away, label) {
  const allowed = label === 'main' ? KNOWN_PANELS : SCREEN_PANELS;
  if (KNOWN_PANELS.includes(wanted) && !(wanted in away) && allowed.includes(wanted)) return wanted;
  if (label === 'main') return 'active';
  return SCREEN_PANELS.find((panel) => !(panel in away)) ?? 'git';
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';

function validChange(change) {
  if (change === undefined) return true;
  if (!isObject(change)) return false;
  if (change.set !== undefined && !isObject(change.set)) return false;
  if (change.drop !== undefined && !(Array.isArray(change.drop) && change.drop.every(isText))) return false;
  return true;
}

// Only messages of the known shapes are used; anything else is dropped.
export function validMessage(msg) {
  if (!isObject(msg) || !isText(msg.k)) return false;
  switch (msg.k) {
    case 'call': return isText(msg.name) && Array.isArray(msg.args);
    case 'prefs': return validChange(msg.settings) && validChange(msg.ui);
    case 'poke': return isText(msg.what);
    case 'show': return isText(msg.panel);
    case 'input': return true;
    default: return false;
  }
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// {set, drop} taking `base` to `now`, or null when they are equal. Keys in `skip` are left out.
export function diffObject(base, now, skip = []) {
  const set = {};
  const drop = [];
  for (const [key, value] of Object.entries(now ?? {})) {
    if (skip.includes(key)) continue;
    if (!base || !(key in base) || !same(base[key], value)) set[key] = value;
  }
  for (const key of Object.keys(base ?? {})) {
    if (!skip.includes(key) && !(key in (now ?? {}))) drop.push(key);
  }
  return Object.keys(set).length || drop.length ? { set, drop } : null;
}

// A copy of `target` with the change applied; keys in `skip` are left alone.
export function applyDiff(target, change, skip = []) {
  const out = { ...(target ?? {}) };
  if (!change) return out;
  for (const [key, value] of Object.entries(change.set ?? {})) if (!skip.includes(key)) out[key] = value;
  for (const key of change.drop ?? []) if (!skip.includes(key)) delete out[key];
  return out;
}

export function withoutKeys(object, keys) {
  const out = { ...(object ?? {}) };
  for (const key of keys) delete out[key];
  return out;
}

// The shared copy the main window sends: its text, the window keys left out.
export function buildCopy({ roots, settings, ui, sessions, activeId }) {
  return JSON.stringify({ roots, settings, ui: withoutKeys(ui, WINDOW_KEYS), sessions, activeId: activeId ?? null });
}

// The shared copy as a secondary window reads it, or null when it is not of the right shape.
export function parseCopy(text) {
  let copy;
  try {
    copy = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(copy)) return null;
  if (!Array.isArray(copy.roots) || !copy.roots.every(isText)) return null;
  if (!Array.isArray(copy.sessions) || !copy.sessions.every((s) => isObject(s) && isText(s.id))) return null;
  if (!isObject(copy.settings) || !isObject(copy.ui)) return null;
  return { ...copy, activeId: isText(copy.activeId) ? copy.activeId : null };
}

// A new copy in a secondary window: its own unconfirmed changes (against the copy it took
// last) are laid over the new one, and its window keys stay its own.
export function mergeCopy(copy, mine, lastCopy) {
  const settingsChange = lastCopy ? diffObject(lastCopy.settings, mine.settings) : null;
  const uiChange = lastCopy ? diffObject(lastCopy.ui, mine.ui, WINDOW_KEYS) : null;
  const settings = applyDiff(copy.settings, settingsChange);
  const ui = applyDiff(copy.ui, uiChange, WINDOW_KEYS);
  for (const key of WINDOW_KEYS) {
    if (mine.ui && key in mine.ui) ui[key] = mine.ui[key];
    else delete ui[key];
  }
  return { settings, ui };
}

// The Screens line of Settings.
export function screensSay(info) {
  if (!info) return 'More than one screen is not available in this window.';
  if (info.monitors > 1) {
    return `This computer has ${info.monitors} screens now. A new window opens on a screen that has none of Brambletide's yet.`;
  }
  return 'This computer has one screen now: a second window opens beside this one, and you can move it when another screen is there.';
}

// The choices of the select for screen n (2 or 3).
export function screenChoices(info, n, labelOf = defaultPanelLabel) {
  const own = info?.set?.[n - 2];
  const other = info?.set?.[3 - n];
  const taken = other?.on ? other.tab : null;
  const options = [{ value: '', text: 'Not used' }];
  for (const panel of SCREEN_PANELS) if (panel !== taken) options.push({ value: panel, text: labelOf(panel) });
  return { options, value: own?.on ? own.tab : '', disabled: !info };
}

// The rail's right-click menu items for a panel in the main window.
export function screenMenuItems(panel, label, labelOf = defaultPanelLabel) {
  if (label !== 'main' || !isMovable(panel)) return [];
  return [2, 3].map((n) => ({
    n,
    text: `Show on screen ${n}`,
    title: `${labelOf(panel)} gets a window of its own, for your ${n === 2 ? 'second' : 'third'} screen. A panel is on one screen at a time.`,
  }));
}

// The empty state of a secondary window for the panel it shows.
export function emptyState(panel, labelOf = defaultPanelLabel) {
  return {
    heading: `${labelOf(panel)} on this screen`,
    text: 'Sessions and their consoles are in the main window. This screen shows one panel of Brambletide: choose it on the left.',
    button: 'Go to the main window',
  };
}
