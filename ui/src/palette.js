// Search Everywhere and Find Action: one dialog over the sessions, earlier
// sessions, repositories, Markdown files, jobs, templates, the actions and
// past conversations; the live searches answer while the person types.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { paletteGroups, emptyText, parseQuery, searchesLive } from './actions-model.js';

// ctx: items () {kind: [item]}, repos () → Promise (asks git_repos again),
// docs () → Promise (reloads the Docs list), docSearch (query) → Promise<[dochit]>,
// run (item), log, redrawn () (for tests and the page)
export class CommandPalette {
  constructor(ctx) {
    this.ctx = ctx;
    this.d = $('dlgPalette');
    this.sel = 0;
    this.rows = [];
    this.live = { hit: [], dochit: [] };
    this.seq = 0;
    this.timer = null;
    const box = this.d.querySelector('.dlg');
    this.input = el('input', { id: 'palInput', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Search Everywhere',
      placeholder: 'Search sessions, repositories, Markdown files, jobs, templates, conversations - or type > for commands' });
    this.list = el('div', { id: 'palList', class: 'list', role: 'listbox', 'aria-label': 'Results' });
    box.replaceChildren(this.input, this.list, el('div', { class: 'palfoot hint' },
      el('span', {}, 'Enter to open'), el('span', {}, 'Up and Down to move'), el('span', {}, '> for commands only'), el('span', {}, 'Esc to close')));
    this.input.addEventListener('input', () => this.changed());
    this.input.addEventListener('keydown', (e) => this.key(e));
    this.list.addEventListener('mousemove', (e) => {
      const row = e.target.closest('[data-i]');
      if (row && Number(row.dataset.i) !== this.sel) { this.sel = Number(row.dataset.i); this.mark(); }
    });
    this.list.addEventListener('click', (e) => {
      const row = e.target.closest('[data-i]');
      if (row) this.runAt(Number(row.dataset.i));
    });
    // A click on the backdrop lands on the dialog itself.
    this.d.addEventListener('click', (e) => { if (e.target === this.d) this.close(); });
    this.d.addEventListener('close', () => {
      clearTimeout(this.timer);
      if (!document.querySelector('dialog[open]')) this.ctx.focusConsole?.();
    });
  }

  isOpen() { return this.d.open; }

  open(actionsOnly) {
    this.input.value = actionsOnly ? '> ' : '';
    this.live = { hit: [], dochit: [] };
    this.seq++;
    if (!this.d.open) this.d.showModal();
    this.input.focus();
    this.input.setSelectionRange(this.input.value.length, this.input.value.length);
    this.sel = 0;
    this.draw(false);
    Promise.resolve(this.ctx.repos()).then(() => this.refresh(), () => {});
    Promise.resolve(this.ctx.docs()).then(() => this.refresh(), () => {});
  }

  close() { if (this.d.open) this.d.close(); }

  refresh() { if (this.d.open) this.draw(true); }

  changed() {
    this.live = { hit: [], dochit: [] };
    const seq = ++this.seq;
    clearTimeout(this.timer);
    this.sel = 0;
    this.draw(false);
    if (!searchesLive(this.input.value)) return;
    const q = parseQuery(this.input.value).text;
    this.timer = setTimeout(() => {
      invoke('transcript_search', { query: q, limit: 8 }).then((sessions) => {
        if (seq !== this.seq) return;
        this.live.hit = (Array.isArray(sessions) ? sessions : []).map((s) => ({
          kind: 'hit', id: s.id, title: s.title || '(untitled)', sub: (s.hits && s.hits[0] && s.hits[0].snippet) || s.cwd || '', cwd: s.cwd,
        }));
        this.draw(true);
      }, (e) => this.ctx.log('warn', 'palette search: ' + errText(e)));
      Promise.resolve(this.ctx.docSearch(q)).then((hits) => {
        if (seq !== this.seq || !hits) return;
        this.live.dochit = hits;
        this.draw(true);
      }, (e) => this.ctx.log('warn', 'palette docs search: ' + errText(e)));
    }, 320);
  }

  draw(keep) {
    const lists = { ...this.ctx.items(), ...this.live };
    const groups = paletteGroups(this.input.value, lists);
    this.rows = [];
    this.list.replaceChildren();
    for (const g of groups) {
      this.list.append(el('div', { class: 'palhead' }, g.head));
      for (const it of g.items) {
        const i = this.rows.length;
        this.rows.push(it);
        this.list.append(el('div', { class: 'palrow', role: 'option', dataset: { i: String(i), kind: it.kind } },
          el('span', { class: 'nm' }, it.title), it.sub ? el('span', { class: 'hint' }, it.sub) : null,
          it.keys ? el('kbd', {}, it.keys) : null));
      }
    }
    if (!this.rows.length) this.list.append(el('div', { class: 'hint' }, emptyText(this.input.value)));
    this.sel = keep ? Math.min(this.sel, Math.max(0, this.rows.length - 1)) : 0;
    this.mark();
    this.ctx.redrawn?.();
  }

  mark() {
    for (const r of this.list.querySelectorAll('.palrow')) r.classList.toggle('sel', Number(r.dataset.i) === this.sel);
    this.list.querySelector('.palrow.sel')?.scrollIntoView({ block: 'nearest' });
  }

  key(e) {
    const n = this.rows.length;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!n) return;
      this.sel = (this.sel + (e.key === 'ArrowDown' ? 1 : -1) + n) % n;
      this.mark();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      this.runAt(this.sel);
    }
  }

  runAt(i) {
    const it = this.rows[i];
    if (!it) return;
    this.close();
    this.ctx.run(it);
  }
}
