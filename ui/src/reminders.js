// The Reminders panel: the quick field, the list by when things are due,
// the remember dialog, the due notices and the calendar hand-over. The list
// is one value in the core's store ("reminders"); its rules are in
// reminders-model.js, which the phone page shares.
import { invoke, errText, listen } from './bridge.js';
import { P, PAGE, IS_MAIN, banner, rail, screens, log } from './page.js';
import { $, el } from './ui-kit.js';
import {
  findDate, dateWords, relativeWords, laterChoices, remindersFrom, buckets, badgeOf, headerCount, dueNow, notices, clip, calendarText,
  cleanRemembered, forPhone, setDue, newId, hhmm,
} from './reminders-model.js';

const cap = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const ymd = (ms) => { const d = new Date(ms); return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`; };

// ctx: notice (title, body, id) → Promise, quiet (), told (), sessionKnown (sid), openSession (sid),
// badge ({text, kind} | null), header (), log (level, text), message (text)
export class RemindersPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.items = [];
    this.loading = null;
    this.saveTimer = null;
    this.unsaved = false;
    this.doneOpen = false;
    this.laterOpen = null;
    this.deleted = null;
    this.flash = null;
    this.editing = null;
    this.source = null;
    this.touched = false;
    this.quickAside = false;
    this.bindQuick();
  }

  load() {
    if (!this.loading) {
      this.loading = invoke('kv_load', { name: 'reminders' }).then((v) => { this.items = remindersFrom(v); }, (e) => {
        this.ctx.log('warn', 'reminders: ' + errText(e));
      }).then(() => { this.render(); this.tick(); });
    }
    return this.loading;
  }

  reload() {
    if (this.unsaved) return Promise.resolve();
    this.loading = null;
    return this.load();
  }

  changed() {
    this.render();
    this.unsaved = true;
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.save(), 300);
  }

  async save() {
    this.saveTimer = null;
    try {
      await invoke('kv_save', { name: 'reminders', value: { version: 1, items: this.items } });
      this.unsaved = false;
      this.ctx.told();
    } catch (e) {
      this.unsaved = false;
      this.ctx.message('Could not save the reminders: ' + errText(e));
    }
  }

  tick() {
    const now = Date.now();
    const due = this.ctx.quiet() ? [] : dueNow(this.items, now);
    if (due.length) {
      for (const n of notices(due, now, (f) => this.sourceName(f))) this.ctx.notice(n.title, n.body, n.id);
      for (const r of due) r.fired = now;
      this.ctx.log('info', `reminders: ${due.length} due`);
      this.changed();
    }
    this.ctx.badge(badgeOf(this.items, now));
    this.ctx.header();
  }

  sourceName(from) { return from ? this.ctx.sessionName?.(from.session) || from.name || '' : ''; }

  // ---- the panel's header ----

  actions() {
    const h = headerCount(this.items, Date.now());
    const done = this.items.filter((r) => r.done).length;
    const out = [
      el('span', { id: 'remCount', class: 'hint', title: h.title }, h.text),
      el('button', { id: 'remNew', title: 'Remember something new', onclick: (e) => { e.stopPropagation(); this.open('', null); } }, 'New'),
    ];
    if (done) {
      out.push(el('button', { id: 'remClearDone', title: `Remove the ${done} done reminder${done === 1 ? '' : 's'}`,
        onclick: (e) => { e.stopPropagation(); this.items = this.items.filter((r) => !r.done); this.changed(); this.ctx.header(); } }, 'Clear done'));
    }
    return out;
  }

  // ---- the list ----

  render() {
    const box = $('remList');
    if (!box) return;
    const now = Date.now();
    box.replaceChildren();
    if (this.deleted) {
      const d = this.deleted;
      box.append(el('div', { class: 'remundo' }, `Deleted “${clip(d.r.text, 40)}”`, ' ',
        el('button', { onclick: () => this.undoDelete() }, 'Undo')));
    }
    if (!this.items.length) {
      box.append(el('div', { class: 'emptylist' }, el('b', {}, 'Nothing to remember yet.'),
        el('div', { class: 'hint' }, 'Type above, or select text in a console and click Remember. A date in the text (“Friday 10:00”, “17 Nov”) becomes the reminder’s time.')));
      return;
    }
    for (const g of buckets(this.items, now)) {
      const isDone = g.key === 'done';
      const head = el('div', { class: 'head remhead', dataset: { bucket: g.key } }, `${g.name} `, el('span', { class: 'hint' }, String(g.items.length)));
      if (isDone) head.addEventListener('click', () => { this.doneOpen = !this.doneOpen; this.render(); });
      box.append(head);
      if (isDone && !this.doneOpen) continue;
      for (const r of isDone ? g.items.slice(0, 30) : g.items) box.append(this.row(r, now));
    }
  }

  row(r, now) {
    const dated = r.due !== null && r.due !== undefined;
    const node = el('div', { class: 'rem' + (r.done ? ' done' : '') + (this.flash === r.id ? ' flash' : ''), dataset: { rem: r.id } });
    node.append(el('button', { class: 'remcheck', title: r.done ? 'Not done after all' : 'Done', 'aria-label': r.done ? 'Mark not done' : 'Mark done',
      onclick: () => this.toggleDone(r.id) }, r.done ? '✓' : ''));
    const body = el('div', { class: 'rembody' }, el('div', { class: 'remtext' }, r.text));
    if (dated) {
      const d = new Date(r.due);
      body.append(el('span', { class: 'remdate', title: `${d.toLocaleString()} (${relativeWords(r.due, now)})` }, dateWords(r.due, r.timed, now)));
    }
    if (r.from) {
      body.append(' ', el('button', { class: 'remfrom', title: 'Open the session this came from', onclick: () => this.openSource(r) }, this.sourceName(r.from)));
    }
    const acts = el('div', { class: 'remacts' });
    if (dated && !r.done) acts.append(el('button', { dataset: { ra: 'later' }, onclick: () => { this.laterOpen = this.laterOpen === r.id ? null : r.id; this.render(); } }, 'Later'));
    if (dated) acts.append(el('button', { dataset: { ra: 'calendar' }, onclick: () => this.toCalendar(r) }, 'Add to my calendar (opens your calendar app)'));
    acts.append(el('button', { dataset: { ra: 'edit' }, onclick: () => this.edit(r.id) }, 'Edit'),
      el('button', { dataset: { ra: 'delete' }, onclick: () => this.remove(r.id) }, 'Delete'));
    body.append(acts);
    if (this.laterOpen === r.id) {
      body.append(el('div', { class: 'remlater' }, ...laterChoices(now).map((c) => el('button', { dataset: { later: c.key },
        onclick: () => { setDue(r, c.at, true); this.laterOpen = null; this.changed(); this.tick(); } }, c.text))));
    }
    node.append(body);
    node.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) this.edit(r.id); });
    return node;
  }

  toggleDone(id) {
    const r = this.items.find((x) => x.id === id);
    if (!r) return;
    r.done = !r.done;
    if (r.done) r.doneAt = Date.now(); else delete r.doneAt;
    this.changed();
    this.tick();
  }

  remove(id) {
    const at = this.items.findIndex((x) => x.id === id);
    if (at < 0) return;
    const [r] = this.items.splice(at, 1);
    clearTimeout(this.deleted?.timer);
    this.deleted = { r, at, timer: setTimeout(() => { this.deleted = null; this.render(); }, 8000) };
    this.changed();
    this.tick();
  }

  undoDelete() {
    const d = this.deleted;
    if (!d) return;
    clearTimeout(d.timer);
    this.deleted = null;
    this.items.splice(Math.min(d.at, this.items.length), 0, d.r);
    this.changed();
    this.tick();
  }

  openSource(r) {
    const sid = r.from && r.from.session;
    if (sid && this.ctx.sessionKnown(sid)) this.ctx.openSession(sid);
    else this.ctx.message(`The session "${this.sourceName(r.from)}" is not open or in History any more.`);
  }

  async toCalendar(r) {
    try {
      const ics = calendarText(r, Date.now(), this.sourceName(r.from));
      await invoke('reminder_calendar', { id: r.id, ics });
    } catch (e) {
      this.ctx.message('Could not hand it to the calendar: ' + errText(e));
    }
  }

  focusItem(id) {
    this.flash = id;
    const r = this.items.find((x) => x.id === id);
    if (r && r.done) this.doneOpen = true;
    this.render();
    $('remList')?.querySelector(`[data-rem="${CSS.escape(id)}"]`)?.scrollIntoView({ block: 'center' });
    setTimeout(() => { if (this.flash === id) { this.flash = null; this.render(); } }, 2500);
  }

  // ---- adding ----

  add(text, found, from) {
    const now = Date.now();
    const r = { id: newId(now), text, due: null, timed: false, done: false, created: now };
    if (from) r.from = from;
    if (found) setDue(r, found.at, found.timed);
    this.items.push(r);
    this.changed();
    return r;
  }

  bindQuick() {
    const q = $('remQuick');
    if (!q) return;
    q.title = 'Type it and press Enter. A date in it ("Friday 10:00", "17 Nov") becomes its time.';
    const hint = () => this.quickHint();
    q.addEventListener('input', () => { this.quickAside = false; q.style.height = 'auto'; q.style.height = Math.min(120, q.scrollHeight) + 'px'; hint(); });
    q.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
      e.preventDefault();
      const text = q.value.trim();
      if (!text) return;
      const found = this.quickAside ? null : findDate(text, Date.now());
      this.add(text, found, null);
      q.value = '';
      q.style.height = 'auto';
      this.quickAside = false;
      hint();
      this.tick();
    });
    $('remQuickHint').addEventListener('click', (e) => {
      const a = e.target.closest('[data-qa]');
      if (!a) return;
      e.preventDefault();
      this.quickAside = a.dataset.qa === 'aside';
      hint();
    });
  }

  quickHint() {
    const box = $('remQuickHint');
    const text = $('remQuick').value.trim();
    box.replaceChildren();
    if (!text) return;
    const now = Date.now();
    const found = findDate(text, now);
    if (!found) { box.append('Enter to keep it. No date found: it goes under No date.'); return; }
    const words = dateWords(found.at, found.timed, now);
    if (this.quickAside) box.append('No date. ', el('a', { href: '#', dataset: { qa: 'use' } }, `Use ${words}`));
    else box.append(`${words} from “${found.words}” `, el('a', { href: '#', dataset: { qa: 'aside' } }, 'no date'));
  }

  // ---- the remember dialog ----

  open(text, from) {
    this.editing = null;
    this.source = from ? { session: from.id, name: from.name } : null;
    this.touched = false;
    const clean = cleanRemembered(text || '');
    const found = findDate(clean, Date.now());
    this.drawDialog(clean, found ? found.at : null, found ? found.timed : false);
  }

  edit(id) {
    const r = this.items.find((x) => x.id === id);
    if (!r) return;
    this.editing = r;
    this.source = r.from || null;
    this.touched = true;
    this.drawDialog(r.text, r.due ?? null, !!r.timed);
  }

  drawDialog(text, due, timed) {
    const d = $('dlgRemember');
    const box = d.querySelector('.dlg');
    const isNew = !this.editing;
    const area = el('textarea', { id: 'remText', rows: '4' });
    area.value = text;
    const date = el('input', { id: 'remDate', type: 'date' });
    const time = el('input', { id: 'remTime', type: 'time' });
    const choices = el('div', { id: 'remChoices', class: 'chips' });
    const help = el('div', { id: 'remHelp', class: 'hint' });
    const cal = el('input', { id: 'remCal', type: 'checkbox' });
    const err = el('div', { class: 'err' });
    const set = (at, tm) => {
      date.value = at === null ? '' : ymd(at);
      time.value = at === null || !tm ? '' : hhmm(at);
    };
    const moment = () => {
      if (!date.value) return { at: null, timed: false };
      const [y, m, dd] = date.value.split('-').map(Number);
      if (time.value) { const [h, mi] = time.value.split(':').map(Number); return { at: new Date(y, m - 1, dd, h, mi).getTime(), timed: true }; }
      return { at: new Date(y, m - 1, dd, 9, 0).getTime(), timed: false };
    };
    const redraw = () => {
      const now = Date.now();
      const cur = moment();
      const found = findDate(area.value, now);
      choices.replaceChildren();
      const opts = [];
      if (found) opts.push({ text: dateWords(found.at, found.timed, now), at: found.at, timed: found.timed, title: `Found in the text: “${found.words}”` });
      for (const c of laterChoices(now)) if (!found || c.at !== found.at) opts.push({ text: c.text, at: c.at, timed: true });
      opts.push({ text: 'No date', at: null, timed: false });
      for (const o of opts) {
        const on = o.at === cur.at && (o.at === null || o.timed === cur.timed);
        choices.append(el('button', { type: 'button', class: on ? 'on' : '', title: o.title || null,
          onclick: () => { this.touched = true; set(o.at, o.timed); redraw(); } }, o.text));
      }
      cal.disabled = cur.at === null;
      if (cur.at === null) help.textContent = 'No date: it waits under No date until you tick it off.';
      else if (isNew && now - cur.at > 60000) help.textContent = 'That time has passed: it will be announced as soon as you save.';
      else {
        const when = cur.timed ? cur.at : Math.max(cur.at, now);
        help.textContent = (cur.timed ? '' : 'No time: you are reminded at 09:00. ') + cap(relativeWords(when, now)) + '.';
      }
    };
    set(due, timed);
    area.addEventListener('input', () => {
      if (!this.touched) { const f = findDate(area.value, Date.now()); set(f ? f.at : null, f ? f.timed : false); }
      redraw();
    });
    for (const f of [date, time]) f.addEventListener('input', () => { this.touched = true; redraw(); });
    const save = el('button', { type: 'button', class: 'primary', id: 'remSave', onclick: () => this.saveDialog(area.value, moment(), cal.checked, err) }, isNew ? 'Remember' : 'Save');
    box.replaceChildren(...[
      el('h2', {}, isNew ? 'Remember this' : 'Edit reminder'),
      this.source && isNew ? el('div', { class: 'hint' }, `From ${this.source.name}`) : null,
      area, choices,
      el('div', { class: 'row' }, el('label', {}, 'Date ', date), el('label', {}, 'Time (empty for the day only) ', time),
        el('button', { type: 'button', title: 'The day only, without a time', onclick: () => { this.touched = true; time.value = ''; redraw(); } }, 'No time')),
      help,
      el('label', { class: 'toggle' }, cal, ' Also add it to my calendar (GNOME Calendar, Thunderbird, Evolution…)'),
      err,
      el('div', { class: 'actions' }, el('button', { type: 'button', 'data-close': '' }, 'Cancel'), save),
    ].filter(Boolean));
    box.onkeydown = (e) => { if (e.key === 'Enter' && e.ctrlKey) { e.preventDefault(); save.click(); } };
    redraw();
    if (!d.open) d.showModal();
    area.focus();
  }

  async saveDialog(raw, m, toCalendar, err) {
    const text = raw.trim();
    if (!text) { err.textContent = 'Write what to remember first.'; return; }
    const now = Date.now();
    let r = this.editing;
    const isNew = !r;
    if (isNew) {
      r = { id: newId(now), text, due: null, timed: false, done: false, created: now };
      if (this.source) r.from = this.source;
      this.items.push(r);
      setDue(r, m.at, m.timed);
    } else {
      r.text = text;
      if ((r.due ?? null) !== m.at || !!r.timed !== m.timed) setDue(r, m.at, m.timed);
    }
    $('dlgRemember').close();
    this.changed();
    if (toCalendar && m.at !== null) this.toCalendar(r);
    if (isNew) this.ctx.message(m.at === null ? 'Kept under Reminders.' : `Reminder set: ${dateWords(m.at, m.timed, now)}.`);
    this.tick();
  }

  // ---- the phone ----

  forPhone() {
    return forPhone(this.items, (f) => this.sourceName(f), (sid) => this.ctx.sessionOpen?.(sid));
  }

  async fromPhone(req) {
    await this.load();
    const now = Date.now();
    let said;
    if (req.action === 'add') {
      const text = String(req.text || '').trim();
      if (!text) return { said: 'Write what to remember first.' };
      const found = findDate(text, now);
      this.add(text, found, null);
      said = found ? `Reminder set: ${dateWords(found.at, found.timed, now)}.` : 'Kept under No date.';
    } else {
      const r = this.items.find((x) => x.id === req.id);
      if (!r) return { said: 'That reminder is not on the computer any more.' };
      r.done = req.action === 'done';
      if (r.done) r.doneAt = now; else delete r.doneAt;
      this.changed();
      said = r.done ? 'Done.' : 'Not done after all.';
    }
    this.tick();
    return { said };
  }
}

// ---- bound to the page -------------------------------------------------------------------

export function startReminders({ select, resumePast, earlier, displayName }) {
  const shown = () => !!rail && rail.state.panel === 'reminders' && !rail.state.collapsed;
  const rec = (sid) => P.state.sessions.find((r) => r.id === sid || r.claudeId === sid) || null;
  const panel = new RemindersPanel({
    notice: (title, body, id) => invoke('toast', { title, body, session: id }).catch((e) => {
      log('warn', 'toast: ' + errText(e));
      if (P.notifyOk && typeof Notification !== 'undefined') {
        try { new Notification(title, { body }); } catch { /* not shown */ }
      }
    }),
    quiet: () => !IS_MAIN,
    told: () => screens?.poke('reminders'),
    sessionKnown: (sid) => !!rec(sid) || earlier().some((p) => p.id === sid),
    sessionOpen: (sid) => !!rec(sid),
    sessionName: (sid) => { const r = rec(sid); return r ? displayName(r) : ''; },
    openSession: (sid) => {
      const r = rec(sid);
      if (r) { select(r.id); return; }
      const p = earlier().find((x) => x.id === sid);
      if (p) resumePast(p);
    },
    badge: (b) => rail?.setBadge('reminders', b ? b.text : '', b ? b.kind : 'info'),
    header: () => { if (shown()) $('panelActions').replaceChildren(...panel.actions()); },
    log,
    message: (text) => banner.show(text, 'warn', 6000),
  });
  PAGE.reminders = panel;
  PAGE.remember = (text, from) => panel.open(text || '', from || null);
  panel.load();
  setInterval(() => panel.tick(), 30000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) panel.tick(); });
  listen('toast-clicked', (p) => {
    const id = p && typeof p.id === 'string' ? p.id : '';
    if (!id.startsWith('rem:')) return;
    rail?.show('reminders');
    panel.load().then(() => { if (id.length > 4) panel.focusItem(id.slice(4)); });
  });
  return panel;
}
