// The details drawer beside the console: the selected session's task list,
// subagents, current or last turn and the pictures its tools returned,
// drawn from the session's digest.
import { $, el } from './ui-kit.js';
import { primaryModifier, reportMd } from './model.js';
import { inspectorView, imageCaption } from './inspector-model.js';

export class SessionInspector {
  // ctx: { openFile(path) or null, showInCode(path) or null, loadMedia(session) -> items }
  constructor(node, ctx) {
    this.node = node;
    this.ctx = ctx;
    this.session = null;
    this.media = new Map();
    this.loading = false;
    this.last = null;
  }

  // Pictures were loaded with the count unknown; they take the digest's count.
  bindMedia(session, count) {
    const m = this.media.get(session);
    if (m && m.count === null) m.count = count;
  }

  // note: why the session's status is not known, shown above the rest when given.
  render(session, digest, working, folder, note = '') {
    if (session !== this.session) this.loading = false;
    this.session = session;
    this.last = { digest, working, folder, note };
    const v = inspectorView(digest, {
      session, working, folder, media: this.media.get(session), loading: this.loading, key: primaryModifier(),
      codeView: !!this.ctx.showInCode, editor: !!this.ctx.openFile,
    });
    const box = this.node;
    box.innerHTML = '';
    box.appendChild(el('h2', { class: 'insp-title' }, 'Session details'));
    if (note) box.appendChild(el('p', { class: 'insp-note' }, note));
    if (v.empty) { box.appendChild(el('p', { class: 'hint insp-empty' }, v.empty)); return; }
    for (const s of v.sections) box.appendChild(this.section(s));
  }

  section(s) {
    const head = el('div', { class: 'insp-head' }, el('b', {}, s.title), el('span', { class: 'hint' }, s.note));
    const sec = el('section', { class: 'insp-' + s.kind }, head);
    if (s.kind === 'tasks') {
      sec.appendChild(el('div', { class: 'insp-bar' }, el('span', { style: `width:${Math.round(s.fill * 100)}%` })));
      for (const t of s.rows) sec.appendChild(el('div', { class: 'insp-task ' + t.mark }, el('span', { class: 'mark' }), t.text));
    } else if (s.kind === 'agents') {
      for (const a of s.rows) {
        sec.appendChild(el('div', { class: 'insp-agent' }, el('span', { class: 'dot st-' + a.dot }),
          el('div', {}, el('div', {}, a.text), el('div', { class: 'hint' }, a.sub))));
      }
    } else if (s.kind === 'turn') {
      sec.appendChild(el('div', { class: 'insp-prompt', title: s.prompt }, s.prompt));
      if (s.tests) sec.appendChild(el('div', { class: 'insp-tests' }, s.tests.text, el('span', { class: s.tests.bad ? 'bad' : 'ok' }, s.tests.result)));
      sec.appendChild(el('div', { class: 'insp-sub' }, 'Files'));
      if (!s.files.length) sec.appendChild(el('div', { class: 'hint' }, 'No files edited.'));
      for (const f of s.files) {
        sec.appendChild(el('div', {
          class: 'insp-file', title: f.title, dataset: { path: f.path }, onclick: (e) => this.fileClick(e, f.path),
        }, el('span', { class: 'mark' }, f.mark), el('span', { class: 'name' }, f.name), el('span', { class: 'hint' }, f.dir),
        f.edits ? el('span', { class: 'hint' }, f.edits) : null));
      }
      if (s.commands.length) {
        sec.appendChild(el('div', { class: 'insp-sub' }, 'Commands'));
        for (const c of s.commands) sec.appendChild(el('div', { class: 'insp-cmd ' + c.mark, title: c.text }, el('span', { class: 'mark' }), c.text));
      }
      if (s.summary) {
        sec.appendChild(el('div', { class: 'insp-sub' }, "Claude's summary"));
        const text = el('div', { class: 'insp-summary report md' });
        text.innerHTML = reportMd(s.summary);
        sec.appendChild(text);
      }
    } else if (s.kind === 'images') {
      if (s.thumbs) {
        const row = el('div', { class: 'insp-thumbs' });
        for (const t of s.thumbs) {
          row.appendChild(el('img', { src: t.url, alt: t.alt, title: t.title, onclick: () => this.enlarge(t) }));
        }
        sec.appendChild(row);
      } else {
        sec.appendChild(el('button', { class: 'insp-load', disabled: s.button.disabled, onclick: () => this.loadMedia() }, s.button.text));
      }
    }
    return sec;
  }

  fileClick(e, path) {
    if (e.ctrlKey || e.metaKey) { if (this.ctx.openFile) this.ctx.openFile(path); return; }
    if (String(window.getSelection() || '').trim()) return;
    if (this.ctx.showInCode) this.ctx.showInCode(path);
  }

  enlarge(t) {
    const dlg = $('dlgImage');
    const box = dlg.querySelector('.dlg');
    const when = (ms) => new Date(ms).toLocaleString();
    box.innerHTML = '';
    box.appendChild(el('img', { src: t.url, alt: t.alt, class: 'insp-big' }));
    box.appendChild(el('p', { class: 'hint' }, imageCaption(t.tool, t.ms, when)));
    box.appendChild(el('div', { class: 'buttons' }, el('button', { 'data-close': '', onclick: () => dlg.close('cancel') }, 'Close')));
    if (!dlg.open) dlg.showModal();
  }

  async loadMedia() {
    const session = this.session;
    if (!session || this.loading) return;
    this.loading = true;
    this.redraw();
    let items = [];
    try { items = await this.ctx.loadMedia(session); } catch { items = []; }
    if (!Array.isArray(items)) items = [];
    this.media.set(session, { count: null, items });
    if (this.session === session) this.loading = false;
    this.node.dispatchEvent(new CustomEvent('media-loaded', { detail: { session } }));
  }

  redraw() {
    if (this.last) this.render(this.session, this.last.digest, this.last.working, this.last.folder, this.last.note);
  }

  forget(session) { this.media.delete(session); }
}
