// The Activity panel's timeline (kept by the main window alone, in the
// core's named value "activity") and the desktop notifications of a session.
import { invoke, errText, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { displayName, lastComponent } from './sessions.js';
import { workspaceOf } from './lists.js';
import { phonePlace } from './phone-panel-model.js';
import { iconEl } from './icons.js';
import {
  notifyWanted, toastTexts, activityFrom, activityPut, activityBadge, activityForPhone, activityRows,
} from './activity-model.js';
import { P, PAGE, IS_MAIN, rail, screens, settings, log } from './page.js';

// ctx: visible (), setBadge (count), open (entry: select or resume its session)
export class ActivityLog {
  constructor(ctx) {
    this.ctx = ctx;
    this.items = [];
    this.seenAt = Date.now();
    this.timer = null;
  }

  async load() {
    let v = null;
    try { v = await invoke('kv_load', { name: 'activity' }); } catch { v = null; }
    const got = activityFrom(v, Date.now());
    this.items = got.items;
    this.seenAt = got.seenAt;
    if (this.ctx.visible()) this.render(); else this.badge();
  }

  add(kind, text, cwd, sid) {
    if (!IS_MAIN) { screens?.callMain('activityAdd', [kind, text, cwd || '', sid || '']).catch(() => {}); return; }
    this.items = activityPut(this.items, { kind, text, cwd, sid }, Date.now());
    if (this.ctx.visible()) { this.seenAt = this.now(); this.render(); }
    this.keep();
    this.badge();
  }

  clear() {
    if (!IS_MAIN) { screens?.callMain('activityClear', []).catch(() => {}); this.items = []; this.render(); return; }
    this.items = [];
    this.keep();
    this.render();
  }

  markSeen() {
    if (!IS_MAIN) { screens?.callMain('activitySeen', []).catch(() => {}); this.seenAt = this.now(); this.badge(); return; }
    this.seenAt = this.now();
    this.keep();
    this.badge();
  }

  // Now, or the newest entry's time when two came in the same millisecond.
  now() { return Math.max(Date.now(), this.items.length ? this.items[0].t : 0); }

  badge() { this.ctx.setBadge(activityBadge(this.items, this.seenAt)); }

  keep() {
    if (!IS_MAIN) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      invoke('kv_save', { name: 'activity', value: { items: this.items, seenAt: this.seenAt } })
        .then(() => screens?.poke('activity'), () => {});
    }, 500);
  }

  forPhone() { return activityForPhone(this.items, new Set(P.state.sessions.map((r) => r.id))); }

  // The panel was shown: drawn and marked seen.
  shown() { this.render(); this.markSeen(); }

  render() {
    const box = $('activityList');
    if (!box) return;
    box.replaceChildren();
    if (!this.items.length) {
      box.append(el('div', { class: 'emptylist' }, el('b', {}, 'Nothing yet.'),
        el('div', { class: 'hint' }, 'Finished turns, permission requests, started/ended sessions and git actions appear here.')));
      return;
    }
    const dayName = (d) => d.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
    for (const row of activityRows(this.items, this.seenAt, Date.now(), dayName)) {
      if (row.head) { box.append(el('div', { class: 'head' }, row.head)); continue; }
      const mark = el('span', { class: 'mk' }, row.mark.icon ? iconEl(row.mark.icon) : row.mark.text);
      const node = el('div', { class: row.cls, title: row.tip },
        mark, el('span', { class: 'tx' }, row.text, row.where ? el('div', { class: 'hint' }, row.where) : null),
        el('span', { class: 'tm' }, row.time));
      node.addEventListener('click', () => this.ctx.open(row.entry));
      box.append(node);
    }
  }
}

// Any part of the page adds an entry here; the folder is the session's
// when one is named and no folder is given.
export function activityAdd(kind, text, sid, cwd) {
  const r = sid ? P.state.sessions.find((s) => s.id === sid) : null;
  if (PAGE.activity) PAGE.activity.add(kind, text, cwd || (r ? r.cwd : ''), sid || '');
}

export function startActivity({ select, resumePast }) {
  const visible = () => !!rail && rail.state.panel === 'activity' && !rail.state.collapsed;
  PAGE.activity = new ActivityLog({
    visible,
    setBadge: (n) => rail?.setBadge('activity', n ? String(n) : '', 'info'),
    open: (e) => {
      if (!e.sid) return;
      if (P.state.sessions.some((r) => r.id === e.sid)) { select(e.sid); return; }
      const past = (P.past || []).find((p) => p.id === e.sid);
      if (past) resumePast(past);
    },
  });
  return PAGE.activity;
}

// The panel's header action while it shows.
export function drawActivityActions(box) {
  box.append(el('button', { title: 'Clear the timeline', onclick: (e) => { e.stopPropagation(); PAGE.activity?.clear(); } }, 'Clear'));
}

// Someone typed here or on another screen in the last two minutes.
export function someoneHere() {
  const now = Date.now();
  return (document.hasFocus() && now - P.lastKeyAt < 120000) || now - P.screenInputAt < 120000;
}

const saidHere = new Set();

// The paired phones are told while phone access runs and nobody is at this
// computer; whether a phone wants the kind is the core's to decide.
export function tellPhones(kind, session, name, place, text) {
  if (!IS_MAIN || !PAGE.phone?.running()) return;
  if (someoneHere()) {
    if (!saidHere.has(kind)) {
      saidHere.add(kind);
      log('info', `phone: not told (${kind}) while someone is at this computer (the window in front, touched in the last two minutes) - said once`);
    }
    return;
  }
  invoke('phone_notify', { kind, session, name, place, text: text || null }).catch(() => {});
}

// A session's news for the phones alone.
export function tellPhonesOf(kind, r, text) {
  tellPhones(kind, r.id, displayName(r), phonePlace(r.cwd, P.state.roots), text);
}

export function notify(kind, r, text) {
  if (!IS_MAIN) return;
  tellPhonesOf(kind, r, text);
  if (!notifyWanted(kind, settings())) return;
  invoke('attention', { critical: kind === 'needs' }).catch(() => {});
  const { title, body } = toastTexts(kind, displayName(r), lastComponent(workspaceOf(r.cwd, P.state.roots)), text);
  // The desktop shows the newest notice of a session in place of the one before.
  P.noticed.set(r.id, kind);
  invoke('toast', { title, body, session: r.id }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(title, { body }); } catch { /* not shown */ }
    }
  });
}

// The session's notice leaves the desktop once it is no longer true: the session was looked
// at, or (for "needs you") answered. kind: only a notice of that kind goes.
export function withdrawNotice(id, kind) {
  if (!IS_MAIN || !P.noticed.has(id) || (kind && P.noticed.get(id) !== kind)) return;
  P.noticed.delete(id);
  invoke('toast', { session: id, withdraw: true }).catch(() => {});
}

// The page's own notifications, for when the core cannot show one.
export async function askNotifyPermission() {
  try {
    P.notifyOk = (await shell.notifyPermission()) === 'granted';
  } catch {
    try { P.notifyOk = typeof Notification !== 'undefined' && (await Notification.requestPermission()) === 'granted'; } catch { P.notifyOk = false; }
  }
}
