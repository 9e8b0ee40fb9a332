// The rail of panel icons at the far left, the side panel's width and
// folding, and the splitter.
import { PANELS, USUAL, railOrder, isUsualOrder, clampWidth, railTitle, panelLabel } from './rail-model.js';
import { $, el } from './ui-kit.js';

const ICONS = {
  active: 'M4 12h4l2-6 4 12 2-6h4', all: 'M4 6h16M4 12h16M4 18h16', git: 'M6 4v16M6 8a4 4 0 0 0 8 0M14 8a2 2 0 1 0 0-.1',
  roadmaps: 'M4 6l5-2 6 2 5-2v14l-5 2-6-2-5 2z', activity: 'M12 6v6l4 2M12 3a9 9 0 1 0 .1 0', jobs: 'M5 7h14v12H5zM9 7V4h6v3',
  search: 'M10 4a6 6 0 1 0 .1 0M15 15l5 5', usage: 'M5 20V10M12 20V4M19 20v-7', docs: 'M6 3h9l4 4v14H6zM14 3v5h5',
  phone: 'M8 3h8v18H8zM11 18h2', reminders: 'M6 8a6 6 0 0 1 12 0v5l2 3H4l2-3zM10 19a2 2 0 0 0 4 0',
};

function icon(path) {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', path);
  s.appendChild(p);
  return s;
}

// owner: { changed(state, shownPanel), openBg(), openSettings(), away: {} }
export class Rail {
  constructor(owner, state) {
    this.owner = owner;
    this.state = { panel: state.panel || 'active', collapsed: !!state.collapsed, width: state.width || 300, order: railOrder(state.order) };
    if (!USUAL.includes(this.state.panel)) this.state.panel = 'active';
    this.away = {};
    this.badges = {};
    this.buttons = new Map();
    this.build();
    this.bindSplitter();
    this.bindKeys();
  }

  build() {
    const rail = $('rail');
    rail.innerHTML = '';
    for (const id of this.state.order) {
      const b = el('button', { class: 'railbtn', 'aria-label': panelLabel(id), dataset: { panel: id } },
        icon(ICONS[id] || ICONS.all), el('span', { class: 'badge hidden', id: 'badge-' + id }), el('span', { class: 'screenmark hidden' }));
      b.addEventListener('click', () => {
        if (this.dragEnded) { this.dragEnded = false; return; }
        this.toggle(id);
      });
      b.addEventListener('pointerdown', (e) => this.dragStart(e, id, b));
      b.addEventListener('contextmenu', (e) => { e.preventDefault(); this.menu(id, b); });
      this.buttons.set(id, b);
      rail.appendChild(b);
    }
    rail.appendChild(el('div', { class: 'spacer' }));
    rail.appendChild(el('button', { id: 'btnConsoleBg', class: 'railbtn', title: 'Picture behind the console', 'aria-label': 'Picture behind the console', onclick: () => this.owner.openBg && this.owner.openBg() }, icon('M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4')));
    rail.appendChild(el('button', { id: 'btnSettings', class: 'railbtn', title: 'Settings', 'aria-label': 'Settings', onclick: () => this.owner.openSettings() }, icon('M12 8a4 4 0 1 0 .1 0M12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2')));
    for (const [id, b] of Object.entries(this.badges)) this.setBadge(id, b.text, b.kind);
    this.titles();
  }

  titles() {
    this.state.order.forEach((id, i) => {
      const b = this.buttons.get(id);
      const away = this.away[id];
      b.title = railTitle(panelLabel(id), i + 1, away);
      b.classList.toggle('away', !!away);
      const mark = b.querySelector('.screenmark');
      mark.textContent = away ? String(away) : '';
      mark.classList.toggle('hidden', !away);
    });
  }

  // quiet: the state came from outside (the stored or shared layout), so
  // the owner has nothing new to keep.
  apply(shown, quiet = false) {
    const app = $('app');
    app.classList.toggle('collapsed', this.state.collapsed);
    app.style.setProperty('--panel-w', this.state.width + 'px');
    for (const [id, b] of this.buttons) b.classList.toggle('on', id === this.state.panel && !this.state.collapsed);
    for (const [id] of PANELS) $('pane-' + id).classList.toggle('hidden', id !== this.state.panel);
    $('panelTitle').textContent = panelLabel(this.state.panel);
    this.owner.changed(this.stored(), shown === undefined ? null : shown, quiet);
  }

  stored() {
    const s = { panel: this.state.panel, collapsed: this.state.collapsed, width: this.state.width };
    if (!isUsualOrder(this.state.order)) s.order = [...this.state.order];
    return s;
  }

  show(id) {
    if (this.away[id]) { this.owner.goAway && this.owner.goAway(id, this.away[id]); return false; }
    this.state.panel = id;
    this.state.collapsed = false;
    this.apply(id);
    return true;
  }

  toggle(id) {
    if (this.away[id]) { this.owner.goAway && this.owner.goAway(id, this.away[id]); return; }
    if (this.state.panel === id && !this.state.collapsed) { this.state.collapsed = true; this.apply(null); return; }
    this.show(id);
  }

  setBadge(id, text, kind = 'info') {
    this.badges[id] = { text, kind };
    const b = $('badge-' + id);
    if (!b) return;
    b.textContent = text || '';
    b.className = 'badge ' + kind + (text ? '' : ' hidden');
  }

  markAway(map) { this.away = { ...map }; this.titles(); }

  place(id) { return this.state.order.indexOf(id) + 1; }

  setOrder(order) {
    this.state.order = order;
    this.build();
    this.apply(null);
  }

  // ---- keyboard ------------------------------------------------------------

  bindKeys() {
    document.addEventListener('keydown', (e) => {
      if (!e.altKey || e.ctrlKey || e.shiftKey || e.metaKey) return;
      const m = /^Digit([1-9])$/.exec(e.code) || /^([1-9])$/.exec(e.key);
      if (!m || document.querySelector('dialog[open]')) return;
      const id = this.state.order[Number(m[1]) - 1];
      e.preventDefault();
      e.stopPropagation();
      if (id) this.toggle(id);
    }, true);
  }

  // ---- reordering ------------------------------------------------------------

  dragStart(e, id, b) {
    if (e.button !== 0) return;
    const startY = e.clientY;
    const before = [...this.state.order];
    let dragging = false;
    const move = (ev) => {
      if (!dragging && Math.abs(ev.clientY - startY) >= 5) {
        dragging = true;
        b.classList.add('dragging');
        document.documentElement.classList.add('reordering');
        this.closeMenu();
      }
      if (!dragging) return;
      const others = this.state.order.filter((x) => x !== id);
      let at = 0;
      for (const o of others) {
        const r = this.buttons.get(o).getBoundingClientRect();
        if (r.top + r.height / 2 < ev.clientY) at++;
      }
      const order = [...others];
      order.splice(at, 0, id);
      if (order.join() !== this.state.order.join()) {
        this.state.order = order;
        const rail = $('rail');
        for (const p of order) rail.insertBefore(this.buttons.get(p), rail.querySelector('.spacer'));
      }
    };
    const end = (keep) => {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', up);
      document.removeEventListener('pointercancel', cancel);
      document.removeEventListener('keydown', esc, true);
      if (!dragging) return;
      b.classList.remove('dragging');
      document.documentElement.classList.remove('reordering');
      this.dragEnded = true;
      setTimeout(() => { this.dragEnded = false; }, 0);
      this.setOrder(keep ? this.state.order : before);
    };
    const up = () => end(true);
    const cancel = () => end(false);
    const esc = (ev) => { if (ev.key === 'Escape' && dragging) { ev.preventDefault(); ev.stopPropagation(); end(false); } };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', up);
    document.addEventListener('pointercancel', cancel);
    document.addEventListener('keydown', esc, true);
  }

  menu(id, b) {
    this.closeMenu();
    const order = this.state.order;
    const i = order.indexOf(id);
    const moveTo = (to) => {
      const o = order.filter((x) => x !== id);
      o.splice(to, 0, id);
      this.setOrder(o);
      this.buttons.get(id).focus();
    };
    const items = [];
    if (this.owner.screenItems) items.push(...this.owner.screenItems(id));
    if (items.length) items.push(null);
    items.push(['Move up', i === 0, () => moveTo(i - 1)], ['Move down', i === order.length - 1, () => moveTo(i + 1)],
      ['Move to the top', i === 0, () => moveTo(0)], null,
      ['Put all panels back in their usual order', isUsualOrder(order), () => this.setOrder([...USUAL])]);
    const m = el('div', { class: 'menu railmenu', role: 'menu' });
    for (const it of items) {
      if (!it) { m.appendChild(el('hr')); continue; }
      const [label, disabled, run] = it;
      m.appendChild(el('button', { role: 'menuitem', disabled, onclick: () => { this.closeMenu(); run(); } }, label));
    }
    document.body.appendChild(m);
    const r = b.getBoundingClientRect();
    m.style.left = r.right + 6 + 'px';
    m.style.top = Math.max(8, Math.min(r.top, window.innerHeight - m.offsetHeight - 8)) + 'px';
    const enabled = () => [...m.querySelectorAll('button:not([disabled])')];
    enabled()[0]?.focus();
    m.addEventListener('keydown', (e) => {
      const list = enabled();
      const at = list.indexOf(document.activeElement);
      if (e.key === 'ArrowDown') { e.preventDefault(); list[(at + 1) % list.length]?.focus(); }
      if (e.key === 'ArrowUp') { e.preventDefault(); list[(at - 1 + list.length) % list.length]?.focus(); }
      if (e.key === 'Escape') { e.preventDefault(); this.closeMenu(); b.focus(); }
    });
    this.outside = (e) => { if (!m.contains(e.target)) this.closeMenu(); };
    setTimeout(() => document.addEventListener('pointerdown', this.outside, true), 0);
    this.openMenu = m;
  }

  closeMenu() {
    if (this.openMenu) { this.openMenu.remove(); this.openMenu = null; }
    if (this.outside) { document.removeEventListener('pointerdown', this.outside, true); this.outside = null; }
  }

  // ---- splitter ----------------------------------------------------------------

  bindSplitter() {
    const sp = $('splitter');
    sp.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const x0 = e.clientX, w0 = this.state.width;
      document.documentElement.classList.add('resizing');
      const move = (ev) => {
        this.state.width = clampWidth(w0 + ev.clientX - x0);
        $('app').style.setProperty('--panel-w', this.state.width + 'px');
      };
      const up = () => {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        document.documentElement.classList.remove('resizing');
        this.apply(null);
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    sp.addEventListener('dblclick', () => { this.state.width = 300; this.apply(null); });
  }
}
