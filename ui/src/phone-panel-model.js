// The Phone panel's decisions, kept apart from the page: what each control
// shows and allows for a phone state, the port check, the rows of the phones,
// the looking map and where a session sits among the workspaces.
import { PHONE_LEVELS, phoneSetupSteps, phoneToldText, countdownText, pairingCodeText } from './phone-texts.js';
import { ageText } from './lists-model.js';
import { lastComponent } from './sessions.js';

export const PORT_SENTENCE = 'The port is a number from 1024 to 65535.';
export const NO_PHONE = 'No phone is paired yet.';
export const PROBE_MISS = "This computer's address is not answering yet. The first time, Tailscale needs up to a minute to prepare it; the code stays good meanwhile.";
export const AWAKE_FAILED = 'This computer could not be asked to stay awake. Check its sleep settings yourself.';
export const AWAKE_NOTE = 'A phone can only reach a computer that is awake. Closing the lid or choosing Sleep still puts it to sleep.';
export const NO_TAILSCALE_ADDRESS = 'Tailscale did not give an address. Is it installed, signed in and connected on this computer?';
export const SWITCH_ON = ['Switch Phone access on?', 'Brambletide then answers the phones you pair, and has Tailscale pass your own devices through to it. A paired phone can read your sessions; with the Reply or Full level it can also act in them.'];
export const DISCONNECT_ALL = ['Disconnect every phone?', 'Each one has to be paired again to come back.'];
export const FULL_WHY = 'Full will let this phone start sessions and type into consoles, which can run commands on this computer.';
export const TOLD_TIP = 'What a phone is told is chosen on the phone itself: its app, More, Notifications.';
export const PROBE_TRIES = 40;
export const PROBE_PAUSE_MS = 3000;

export function fullConfirm(name) {
  return ['Give "' + (name || 'This phone') + '" the Full level?', FULL_WHY, 'Give Full'];
}

// A typed port: the number, or the sentence that refuses it.
export function portCheck(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return { error: PORT_SENTENCE };
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? { port: n } : { error: PORT_SENTENCE };
}

const hasAddress = (st) => !!st && typeof st.address === 'string' && st.address !== '';

// What the controls show for a state (null before the first answer).
export function panelView(st, link, flags = {}) {
  const running = !!st && !!st.running;
  const steps = phoneSetupSteps(link || null, {
    manual: !!st && !!st.address_manual, address: st ? st.address : '', on: running,
    port: st ? st.port : 8790, phones: st && Array.isArray(st.phones) ? st.phones.length : 0,
  });
  return {
    on: !!st && !!st.enabled,
    off: !st || !st.enabled,
    error: st && st.error ? st.error : '',
    serve: 'tailscale serve --bg ' + (st ? st.port : 8790),
    pairDisabled: !(running && hasAddress(st)),
    pairLabel: flags.codeShown ? 'Show a new code' : 'Show a code',
    removeAllDisabled: !st || !Array.isArray(st.phones) || st.phones.length === 0,
    testDisabled: !!flags.testing || !(running && hasAddress(st)),
    awake: !st || st.awake !== false,
    awakeNote: running && st.awake !== false && !st.awake_held ? AWAKE_FAILED : AWAKE_NOTE,
    checkLabel: flags.checking ? 'Checking…' : 'Check again',
    steps,
  };
}

// One phone's row: its name, when it was seen, what it is told and its level.
export function phoneRow(p, now) {
  const seen = p.connected ? 'connected now' : 'last seen ' + ageText(p.seen_ms || 0, now);
  return {
    id: p.id, name: p.name, level: p.level,
    line: seen + ' · ' + phoneToldText(p),
    levelTip: PHONE_LEVELS[p.level] || '',
    canTest: !!p.notified,
  };
}

export const LEVEL_CHOICES = [['view', 'View'], ['reply', 'Reply'], ['full', 'Full']];

// The sessions phones look at, while the gateway runs: id -> [names].
export function lookingMap(st) {
  const map = new Map();
  if (!st || !st.running || !Array.isArray(st.looking)) return map;
  for (const l of st.looking) {
    if (!map.has(l.session)) map.set(l.session, []);
    map.get(l.session).push(l.name);
  }
  return map;
}

// A session a phone is looking at counts as read: its unread is cleared and
// "done" becomes "idle". Answers whether a record changed.
export function readByPhones(records, looking) {
  let changed = false;
  for (const r of records || []) {
    if (!looking || !looking.has(r.id)) continue;
    if (r.unread) { r.unread = 0; changed = true; }
    if (r.status === 'done') { r.status = 'idle'; changed = true; }
  }
  return changed;
}

export const connectedCount = (st) => (st && st.running && Array.isArray(st.phones) ? st.phones.filter((p) => p.connected).length : 0);

// Where a folder sits: the workspace that holds it (the longest) and the
// path below it.
export function placeOf(cwd, roots) {
  const clean = (p) => String(p || '').replace(/\/+$/, '');
  const c = clean(cwd);
  let best = '';
  for (const r of roots || []) {
    const root = clean(r);
    if (root && (c === root || c.startsWith(root + '/')) && root.length > best.length) best = root;
  }
  if (!best) return { ws: c, folder: '' };
  return { ws: best, folder: c === best ? '' : c.slice(best.length + 1) };
}

// Where a session works, as a phone's notice words it: the workspace's last
// folder name and the path under it; empty without a folder.
export function phonePlace(cwd, roots) {
  if (!cwd) return '';
  const { ws, folder } = placeOf(cwd, roots);
  return lastComponent(ws) + (folder ? ' / ' + folder : '');
}

// Whether a code should be shown by itself after a check.
export function autoShowCode(st, link, memo) {
  if (!st || memo.autoShown || memo.codeShown || !st.running || !hasAddress(st)) return false;
  if (Array.isArray(st.phones) && st.phones.length > 0) return false;
  const steps = panelView(st, link).steps;
  return steps.length === 4 && steps[3].state === 'now';
}

export function codeBox(pairing, now) {
  return {
    url: String(pairing.url || '').split('#')[0],
    code: pairingCodeText(pairing.code),
    left: 'This code works once, for ' + countdownText(pairing.until_ms, now) + ' more.',
    over: now >= pairing.until_ms,
  };
}

export const svgImage = (svg) => 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(String(svg || ''))));
