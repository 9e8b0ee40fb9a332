// The code viewer: one place's files read-only, a folder tree with git
// state, tabs, go to file, find in files, change marks and blame. The editor
// itself is a separate chunk loaded when the first text file shows.
import { invoke, errText, listen } from './bridge.js';
import { P, PAGE, built, banner, log, redraw, saveSoon } from './page.js';
import { foldPanelFor, unfoldPanel } from './views.js';
import { displayName } from './sessions.js';
import { openInEditor } from './session-consoles.js';
import { $, el } from './ui-kit.js';
import { iconEl } from './icons.js';
import { shownPath } from './model.js';
import {
  kindBadge, sizeText, stateWord, summaryLine, foldersOnWay, nameOf, parentOf, treeRows, rowTitle, touchedUnder,
  addTab, closeTab, rememberTabs, rememberedOf, absolutePath, GoToFiles, goToQuery, pathOrder, splitMarks, pieces, markerOf, markMatches,
  groupHits, foundText, untrackedChanges, statusText, group, lineCount,
} from './code-view-model.js';

let editorModule = null;
const loadEditor = () => (editorModule ||= import('./code-editor.js'));

// Go to file's matches laid out in the frame of the key: a list's height of them.
const GO_TO_FIRST_ROWS = 50;
const badge = (name) => { const b = kindBadge(name); return el('span', { class: 'cvbadge cv-' + b.cat }, b.text); };
// A line feed is one character, as its shown mark is, so the marked ranges stay in place.
const marked = (text, ranges) => pieces(text, ranges).map(([s, m]) => (m ? el('mark', {}, shownPath(s)) : shownPath(s)));

export class CodeView {
  constructor(node, ctx) {
    this.node = node;
    this.ctx = ctx;
    this.root = null;
    this.name = '';
    this.reset();
    this.tabs = [];
    this.current = null;
    this.textMode = false;
    this.opts = { case: false, word: false, regex: false };
    this.annotate = false;
    this.seq = 0;
    this.findSeq = 0;
    this.editor = null;
    this.build();
  }

  reset() {
    this.git = false; this.total = 0; this.truncated = false;
    this.dirs = new Map(); this.unfolded = new Set(); this.files = new Map(); this.stateOf = new Map();
    this.found = null;
    // Read when go to file first needs the list.
    (this.goFiles ||= new GoToFiles(() => invoke('code_files', { root: this.root }))).drop();
  }

  build() {
    const btn = (id, text, title, on) => el('button', { id, title, onclick: on }, text);
    this.head = el('div', { class: 'cvhead' },
      this.title = el('b', { class: 'cvname' }),
      el('span', { class: 'cvro', title: 'Claude writes the code; this view only shows it' }, 'read-only'),
      el('span', { class: 'grow' }),
      btn('cvFind', 'Find', 'Find in this file (Ctrl+F); go to a line with Ctrl+G', () => this.editor?.find()),
      this.annBtn = btn('cvAnnotate', 'Annotate', 'Who changed each line, and when (git blame)', () => this.toggleAnnotate()),
      this.histBtn = btn('cvHistory', 'History', 'Every commit that changed this file, in the Git log', () => this.inRepo('history')),
      this.diffBtn = btn('cvDiff', 'Diff', 'What changed in this file since the last commit, in the commit window', () => this.inRepo('diff')),
      btn('cvEditor', 'Open in your editor', 'Open this file in your editor', () => this.current && this.ctx.openInEditor?.(absolutePath(this.root, this.current))),
      btn('cvRefresh', 'Refresh', "Read the files and git's state again", () => this.refresh()),
      btn('cvClose', 'Close', 'Back to the console (Esc)', () => this.hide()));
    this.query = el('input', { id: 'cvQuery', type: 'search', placeholder: 'Go to file (Ctrl+P)', autocomplete: 'off', spellcheck: 'false' });
    this.modeBtn = el('button', { id: 'cvTextMode', title: 'Find a word in every file instead (Ctrl+Shift+F)', onclick: () => this.setTextMode(!this.textMode) }, 'In text');
    const opt = (key, text, title) => el('button', { class: 'cvopt', title, dataset: { opt: key }, onclick: (e) => {
      this.opts[key] = !this.opts[key];
      e.currentTarget.classList.toggle('on', this.opts[key]);
      if (this.query.value) this.runFind();
    } }, text);
    this.found = null;
    this.count = el('span', { class: 'cvcount' });
    this.optRow = el('div', { class: 'cvopts hidden' }, opt('case', 'Aa', 'Match case'), opt('word', 'W', 'Whole words only'), opt('regex', '.*', 'A regular expression'), this.count);
    this.summary = el('div', { class: 'cvsummary' });
    this.tree = el('div', { class: 'cvtree', tabindex: '0', role: 'tree' });
    this.left = el('div', { class: 'cvleft' }, el('div', { class: 'cvfind' }, this.query, this.modeBtn), this.optRow, this.summary, this.tree);
    this.grip = el('div', { class: 'cvgrip' });
    this.tabBar = el('div', { class: 'cvtabs' });
    this.crumb = el('div', { class: 'cvcrumb' });
    this.pane = el('div', { class: 'cvpane' });
    this.edHost = el('div', { class: 'cveditor hidden' });
    this.message = el('div', { class: 'cvmsg' });
    this.status = el('div', { class: 'cvstatus' });
    this.pane.append(this.edHost, this.message);
    this.right = el('div', { class: 'cvright' }, this.tabBar, this.crumb, this.pane, this.status);
    this.node.replaceChildren(this.head, el('div', { class: 'cvbody' }, this.left, this.grip, this.right));
    this.left.style.width = '290px';
    this.bindKeys();
  }

  bindKeys() {
    let findTimer = null;
    this.query.addEventListener('input', () => {
      if (!this.textMode) { this.drawGoTo(); return; }
      clearTimeout(findTimer);
      findTimer = setTimeout(() => this.runFind(), 350);
    });
    this.query.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault(); e.stopPropagation();
        if (this.query.value) { this.query.value = ''; this.found = null; this.count.textContent = ''; this.drawTree(); } else this.focusTree();
      } else if (e.key === 'ArrowDown') { e.preventDefault(); this.focusTree(true); }
      else if (e.key === 'Enter') {
        e.preventDefault();
        if (this.textMode) { clearTimeout(findTimer); this.runFind(); return; }
        const first = this.tree.querySelector('.cvrow');
        if (first) this.activate(first);
      }
    });
    this.tree.addEventListener('click', (e) => { const r = e.target.closest('.cvrow'); if (r) this.activate(r, false); });
    this.tree.addEventListener('keydown', (e) => this.treeKey(e));
    this.node.addEventListener('keydown', (e) => {
      if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === 'KeyP') { e.preventDefault(); e.stopPropagation(); this.goToFile(); return; }
      if (e.key === 'Escape' && e.target !== this.query && !(this.editor && this.editor.inPanel(e.target))) { e.preventDefault(); this.hide(); }
    });
    this.grip.addEventListener('pointerdown', (e) => {
      const x0 = e.clientX, w0 = this.left.offsetWidth;
      const move = (m) => { this.left.style.width = Math.max(160, Math.min(700, w0 + m.clientX - x0)) + 'px'; };
      const up = () => { window.removeEventListener('pointermove', move); window.removeEventListener('pointerup', up); };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentRoot() { return this.isOpen() ? this.root : null; }
  key(path) { return this.root + '|' + path; }

  async open(root, name, path, line) {
    this.node.classList.remove('hidden');
    pathOrder();
    if (root !== this.root) {
      if (this.root) this.ctx.remember?.(this.root, this.tabs, this.current);
      this.root = root;
      this.name = name || nameOf(root.replace(/\/+$/, '')) || root;
      this.reset();
      this.query.value = '';
      this.count.textContent = '';
      const r = rememberedOf(this.ctx.remembered?.(), root);
      this.tabs = r.tabs;
      this.current = r.current;
      for (const t of this.tabs) for (const f of foldersOnWay(t)) this.unfolded.add(f);
    }
    this.title.textContent = this.name;
    this.title.title = root;
    this.drawTabs();
    await this.readAll();
    if (path) this.showFile(path, line);
    else if (this.current) this.showFile(this.current);
    else this.showMessage('Pick a file in the tree to see it here.');
    this.focusTree();
    this.startPoll();
  }

  hide() {
    if (!this.isOpen()) return;
    this.ctx.remember?.(this.root, this.tabs, this.current);
    clearInterval(this.poll);
    this.poll = null;
    this.node.classList.add('hidden');
    this.ctx.onClose?.();
  }

  async readAll() {
    await this.readDir('', true);
    await Promise.all([...this.unfolded].map((d) => this.readDir(d, false)));
    this.drawTree();
  }

  async readDir(dir, fresh) {
    const root = this.root;
    let ans;
    try { ans = await invoke('code_dir', { root, dir, fresh }); } catch (e) {
      if (root !== this.root) return;
      this.dirs.set(dir, []);
      if (dir === '') this.showMessage('Could not read this folder: ' + errText(e));
      return;
    }
    if (root !== this.root) return;
    const entries = Array.isArray(ans.entries) ? ans.entries : [];
    this.dirs.set(dir, entries);
    for (const e of entries) if (!e.dir) { if (e.state) this.stateOf.set(e.path, e.state); else this.stateOf.delete(e.path); }
    this.git = !!ans.git; this.total = ans.total || 0; this.truncated = !!ans.truncated;
  }

  touchedMap() {
    const m = this.ctx.touched?.(this.root);
    return m instanceof Map ? m : new Map();
  }

  drawTree() {
    for (const b of [this.annBtn, this.histBtn, this.diffBtn]) b.classList.toggle('hidden', !this.git);
    if (this.found) return;
    this.summary.textContent = summaryLine(this.total, this.git, this.truncated);
    const touched = this.touchedMap();
    const rows = treeRows(this.dirs, this.unfolded).map(({ entry: e, depth, open }) => {
      const edited = e.dir ? touchedUnder(touched, e.path) : touched.has(e.path.toLowerCase());
      const dotTitle = e.dir ? 'A session edited files in here lately' : `${touched.get(e.path.toLowerCase()) || 'a session'} edited it lately`;
      return el('div', {
        class: 'cvrow' + (e.dir ? ' dir' : '') + (e.state ? ' st-' + e.state : '') + (e.path === this.current ? ' current' : ''),
        role: 'treeitem', title: rowTitle(e), tabindex: '-1', style: `padding-left:${8 + 14 * depth}px`,
        dataset: { path: e.path, dir: e.dir ? '1' : '' },
      }, e.dir ? el('span', { class: 'cvcaret' }, iconEl(open ? 'caretDown' : 'caretRight')) : badge(e.name), el('span', { class: 'cvrname' }, shownPath(e.name)),
      edited ? el('span', { class: 'cvdot', title: dotTitle }) : null);
    });
    this.tree.replaceChildren(...rows);
  }

  async toggleFolder(path, open) {
    if (open) {
      this.unfolded.add(path);
      if (!this.dirs.has(path)) await this.readDir(path, false);
    } else this.unfolded.delete(path);
    this.drawTree();
    this.tree.querySelector(`.cvrow[data-path="${CSS.escape(path)}"]`)?.focus();
  }

  activate(row, focusEditor = true) {
    if (row.dataset.hit) { this.showFile(row.dataset.path, Number(row.dataset.hit)); return; }
    if (row.dataset.dir) { this.toggleFolder(row.dataset.path, !this.unfolded.has(row.dataset.path)); return; }
    this.showFile(row.dataset.path, undefined, focusEditor);
  }

  focusTree(first = false) {
    const rows = [...this.tree.querySelectorAll('.cvrow')];
    const at = first ? rows[0] : rows.find((r) => r.classList.contains('current')) || rows[0];
    (at || this.tree).focus();
  }

  treeKey(e) {
    const rows = [...this.tree.querySelectorAll('.cvrow')];
    const row = e.target.closest?.('.cvrow');
    const i = rows.indexOf(row);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const start = i < 0 ? Math.max(0, rows.findIndex((r) => r.classList.contains('current'))) : i + (e.key === 'ArrowDown' ? 1 : -1);
      rows[Math.max(0, Math.min(rows.length - 1, start))]?.focus();
    } else if (row && e.key === 'ArrowRight' && row.dataset.dir && !this.unfolded.has(row.dataset.path)) {
      e.preventDefault(); this.toggleFolder(row.dataset.path, true);
    } else if (row && e.key === 'ArrowLeft' && !row.dataset.hit) {
      e.preventDefault();
      if (row.dataset.dir && this.unfolded.has(row.dataset.path)) this.toggleFolder(row.dataset.path, false);
      else this.tree.querySelector(`.cvrow[data-path="${CSS.escape(parentOf(row.dataset.path))}"]`)?.focus();
    } else if (row && e.key === 'Enter') { e.preventDefault(); this.activate(row); }
  }

  drawTabs() {
    this.tabBar.replaceChildren(...this.tabs.map((p) => el('div', {
      class: 'cvtab' + (p === this.current ? ' current' : ''), title: shownPath(p), dataset: { path: p },
      onclick: () => this.showFile(p), onauxclick: (e) => { if (e.button === 1) this.closeTab(p); },
    }, badge(nameOf(p)), shownPath(nameOf(p)), el('button', { class: 'cvx', 'aria-label': 'Close ' + shownPath(nameOf(p)), onclick: (e) => { e.stopPropagation(); this.closeTab(p); } }, iconEl('close')))));
  }

  closeTab(path) {
    const r = closeTab(this.tabs, this.current, path);
    const wasCurrent = this.current === path;
    this.tabs = r.tabs; this.current = r.current;
    this.editor?.forget(this.key(path));
    this.files.delete(path);
    if (wasCurrent) { if (this.current) this.showFile(this.current); else { this.showMessage('Pick a file in the tree to see it here.'); this.status.textContent = ''; this.crumb.textContent = ''; } }
    this.drawTabs(); this.drawTree();
    this.ctx.remember?.(this.root, this.tabs, this.current);
  }

  showMessage(text, ...extra) {
    this.edHost.classList.add('hidden');
    this.message.classList.remove('hidden');
    this.message.replaceChildren(el('p', {}, text), ...extra);
  }

  async showFile(path, line, focusEditor = false) {
    const seq = ++this.seq;
    const root = this.root;
    const r = addTab(this.tabs, this.current, path);
    for (const c of r.closed) { this.editor?.forget(this.key(c)); this.files.delete(c); }
    this.tabs = r.tabs; this.current = path;
    for (const f of foldersOnWay(path)) {
      this.unfolded.add(f);
      if (!this.dirs.has(f)) await this.readDir(f, false);
    }
    if (seq !== this.seq) return;
    this.drawTabs(); this.drawTree();
    this.tree.querySelector('.cvrow.current')?.scrollIntoView({ block: 'nearest' });
    this.crumb.textContent = shownPath(path).split('/').join(' / ');
    let file;
    try { file = await invoke('code_read', { root, path }); } catch (e) {
      if (seq !== this.seq) return;
      this.showMessage(`Could not open ${path}: ${errText(e)}`);
      this.status.textContent = '';
      return;
    }
    if (seq !== this.seq || root !== this.root) return;
    this.files.set(path, file);
    this.drawStatus(path);
    if (file.image) { this.showMessage('', el('img', { class: 'cvpic', src: file.image, alt: nameOf(path) })); return; }
    if (file.binary) {
      this.showMessage(`${nameOf(path)} is not text (${sizeText(file.size)}).`,
        el('button', { onclick: () => this.ctx.openInEditor?.(absolutePath(root, path)) }, 'Open in your editor'));
      return;
    }
    const mod = await loadEditor();
    if (seq !== this.seq) return;
    if (!this.editor) this.editor = new mod.CodeEditor(this.edHost);
    this.message.classList.add('hidden');
    this.edHost.classList.remove('hidden');
    this.editor.show(this.key(path), nameOf(path), file.text, { line });
    if (!this.annotate) this.editor.setBlame(null);
    if (file.truncated) this.ctx.log?.('info', 'code view: a file over 5 MB shown in part');
    this.readMarks(path);
    if (focusEditor || line) this.editor.focus();
  }

  drawStatus(path) {
    const f = this.files.get(path);
    if (!f) return;
    this.status.textContent = statusText(f, this.stateOf.get(path), this.touchedMap().get(path.toLowerCase()));
  }

  async readMarks(path) {
    if (!this.git || !this.editor) return;
    const root = this.root;
    const [changes, blame] = await Promise.all([
      invoke('code_changes', { root, path }).catch(() => null),
      this.annotate ? invoke('code_annotate', { root, path }).catch(() => []) : Promise.resolve(null),
    ]);
    if (root !== this.root || path !== this.current || !this.editor) return;
    if (changes) this.editor.setChanges(changes.tracked ? changes.changes : untrackedChanges(lineCount(this.files.get(path)?.text)));
    if (this.annotate) this.editor.setBlame(Array.isArray(blame) ? blame : []);
  }

  toggleAnnotate() {
    this.annotate = !this.annotate;
    this.annBtn.classList.toggle('on', this.annotate);
    if (!this.annotate) this.editor?.setBlame(null);
    else if (this.current) this.readMarks(this.current);
  }

  async inRepo(what) {
    if (!this.current) return;
    let loc = null;
    try { loc = await invoke('code_in_repo', { root: this.root, path: this.current }); } catch { loc = null; }
    if (!loc) return;
    if (what === 'history') this.ctx.openHistory?.(loc.repo, loc.path);
    else this.ctx.openDiff?.(loc.repo, loc.path);
  }

  async refresh() {
    this.goFiles.drop();
    await this.readAll();
    this.drawTabs();
    if (this.current) this.showFile(this.current);
  }

  startPoll() {
    clearInterval(this.poll);
    this.poll = setInterval(() => this.watch(), 2500);
  }

  async watch() {
    const path = this.current;
    const f = path && this.files.get(path);
    if (!this.isOpen() || document.hidden || !f || f.binary || f.image) return;
    const root = this.root;
    let st;
    try { st = await invoke('code_stat', { root, path }); } catch { return; }
    if (!Array.isArray(st) || (st[0] === f.modified_ms && st[1] === f.size)) return;
    let file;
    try { file = await invoke('code_read', { root, path }); } catch { return; }
    if (root !== this.root) return;
    this.files.set(path, file);
    if (path !== this.current || !this.editor || file.binary) return;
    this.editor.replace(this.key(path), file.text);
    this.drawStatus(path);
    this.readMarks(path);
    this.relistSoon();
  }

  // The spine reports a session's edit of an absolute path.
  touched(absPath) {
    if (!this.isOpen() || !this.root) return;
    const base = this.root.endsWith('/') ? this.root : this.root + '/';
    if (String(absPath).startsWith(base)) this.relistSoon();
  }

  relistSoon() {
    clearTimeout(this.relist);
    this.relist = setTimeout(async () => {
      this.goFiles.drop();
      await this.readDir('', true);
      await Promise.all([...this.unfolded].map((d) => this.readDir(d, false)));
      this.drawTree();
      this.drawTabs();
    }, 1200);
  }

  setTextMode(on) {
    this.textMode = on;
    this.modeBtn.classList.toggle('on', on);
    this.optRow.classList.toggle('hidden', !on);
    this.query.placeholder = on ? 'Find in files (Ctrl+Shift+F)' : 'Go to file (Ctrl+P)';
    this.found = null;
    this.count.textContent = '';
    if (this.query.value) { if (on) this.runFind(); else this.drawGoTo(); } else this.drawTree();
  }

  goToFile() { this.setTextMode(false); this.query.focus(); this.query.select(); }
  findInFiles() { this.setTextMode(true); this.query.focus(); this.query.select(); }

  async drawGoTo() {
    const q = this.query.value;
    if (!q.trim()) { this.found = null; this.drawTree(); return; }
    // Found a few milliseconds at a time, so typing stays smooth over a long list.
    const best = await this.goFiles.search(q);
    // The rows are drawn in a task of their own, not after the search's last slice.
    if (best) await new Promise((r) => setTimeout(r, 0));
    if (!best || this.textMode || q !== this.query.value || this.goFiles.last?.q !== goToQuery(q)) return;
    this.found = true;
    const row = (m) => {
      const marks = splitMarks(m.path, m.at);
      const dir = parentOf(m.path);
      return el('div', { class: 'cvrow', tabindex: '-1', title: shownPath(m.path), dataset: { path: m.path } },
        badge(nameOf(m.path)), el('span', { class: 'cvrname' }, marked(nameOf(m.path), marks.name)),
        el('span', { class: 'cvdir' }, marked(dir, marks.dir)));
    };
    if (!best.length) { this.tree.replaceChildren(el('div', { class: 'hint' }, 'No file matches.')); return; }
    // What fits the list first, the rest a frame later: laying out a hundred rows at once
    // held the page for a key's worth of typing.
    const shown = best.slice(0, GO_TO_FIRST_ROWS).map(row);
    const first = shown[0];
    this.tree.replaceChildren(...shown);
    if (best.length <= GO_TO_FIRST_ROWS) return;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    if (this.textMode || q !== this.query.value || this.goFiles.last?.q !== goToQuery(q) || !this.tree.contains(first)) return;
    this.tree.append(...best.slice(GO_TO_FIRST_ROWS).map(row));
  }

  async runFind() {
    const text = this.query.value;
    const seq = ++this.findSeq;
    if (!text) { this.found = null; this.drawTree(); return; }
    if (text.length < 2 && !this.opts.regex) {
      this.found = true;
      this.tree.replaceChildren(el('div', { class: 'hint' }, 'Type at least two letters, then wait or press Enter.'));
      return;
    }
    this.count.textContent = 'searching…';
    const root = this.root;
    let ans;
    try { ans = await invoke('code_grep', { root, text, case: this.opts.case, word: this.opts.word, regex: this.opts.regex }); } catch (e) {
      if (seq !== this.findSeq) return;
      this.count.textContent = '';
      this.found = true;
      this.tree.replaceChildren(el('div', { class: 'cverr' }, errText(e)));
      return;
    }
    if (seq !== this.findSeq || root !== this.root) return;
    const hits = Array.isArray(ans.hits) ? ans.hits : [];
    this.found = true;
    this.count.textContent = foundText(hits, ans.more);
    if (!hits.length) { this.tree.replaceChildren(el('div', { class: 'hint' }, 'Nothing found.')); return; }
    const re = markerOf(text, this.opts);
    const rows = [];
    for (const f of groupHits(hits)) {
      rows.push(el('div', { class: 'cvrow cvhitfile', tabindex: '-1', title: shownPath(f.path), dataset: { path: f.path } },
        badge(nameOf(f.path)), el('span', { class: 'cvrname' }, shownPath(nameOf(f.path))), el('span', { class: 'cvdir' }, shownPath(parentOf(f.path))),
        el('span', { class: 'cvn' }, group(f.hits.length))));
      for (const h of f.hits) {
        const lead = h.text.length - h.text.trimStart().length;
        const shown = h.text.trim();
        const ranges = markMatches(h.text, re).map(([a, b]) => [Math.max(0, a - lead), Math.min(shown.length, b - lead)]).filter(([a, b]) => b > a);
        rows.push(el('div', { class: 'cvrow cvhit', tabindex: '-1', dataset: { path: f.path, hit: String(h.line) } },
          el('span', { class: 'cvln' }, String(h.line)), el('span', { class: 'cvhtext' }, marked(shown, ranges))));
      }
    }
    if (ans.more) rows.push(el('div', { class: 'hint' }, 'More lines match than are listed - make the search narrower.'));
    this.tree.replaceChildren(...rows);
  }
}

// The viewer bound to the page: the spine's hooks for it and its place in the views.
export function startCode() {
  if (!built('code_places')) return null;
  const node = $('codeview');
  const touchedBy = new Map(); // absolute path → { at, name }
  const view = new CodeView(node, {
    onClose: () => {
      unfoldPanel();
      redraw();
      P.consoles.get(P.state.activeId)?.focus?.();
    },
    openHistory: (repo, path) => { view.hide(); PAGE.openLog?.(repo, null, path); },
    openDiff: (repo, path) => { view.hide(); PAGE.openCommit?.(repo, path); },
    openInEditor: (path) => openInEditor(path),
    touched: (root) => {
      const out = new Map();
      const base = (root.endsWith('/') ? root : root + '/');
      const now = Date.now();
      for (const [p, t] of touchedBy) if (now - t.at < 7200000 && p.startsWith(base)) out.set(p.slice(base.length).toLowerCase(), t.name || 'a session');
      return out;
    },
    remembered: () => P.state.ui.codeTabs,
    remember: (root, tabs, current) => { P.state.ui.codeTabs = rememberTabs(P.state.ui.codeTabs, root, tabs, current, Date.now()); saveSoon(); },
    log,
  });
  const open = (root, name, path, line) => {
    for (const v of document.querySelectorAll('main > .view')) if (v !== node && !v.classList.contains('hidden')) v.classList.add('hidden');
    foldPanelFor('codeview');
    view.open(root, name, path, line);
    redraw();
    node.focus();
  };
  PAGE.codeView = view;
  PAGE.openCode = (place) => (typeof place === 'string' ? open(place, '') : open(place.path, place.name));
  PAGE.openCodeAt = open;
  PAGE.codeTouched = (absPath, name) => { touchedBy.set(absPath, { at: Date.now(), name }); view.touched(absPath); };
  listen('hook-event', (ev) => {
    const file = ev && ev.hook_event_name === 'PostToolUse' && ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'].includes(ev.tool_name)
      ? (ev.tool_input && (ev.tool_input.file_path || ev.tool_input.notebook_path)) : null;
    if (!file) return;
    const r = P.state.sessions.find((s) => s.claudeId === ev.session_id || s.id === ev.session_id);
    PAGE.codeTouched(file, r ? displayName(r) : null);
  });
  // A file from the details drawer: its repository, else the session's folder when it lies there.
  PAGE.showInCode = async (path, line) => {
    let root = null;
    try { root = await invoke('repo_root_of', { cwd: parentOf(path) }); } catch { root = null; }
    const r = P.state.sessions.find((s) => s.id === P.state.activeId);
    const under = (folder) => !!folder && path.startsWith(folder.replace(/\/+$/, '') + '/');
    if (!root && r && under(r.cwd)) root = r.cwd;
    if (!root || !under(root)) { banner.show("That file is not inside a repository or the session's folder."); return; }
    open(root.replace(/\/+$/, ''), '', path.slice(root.replace(/\/+$/, '').length + 1).replace(/\\/g, '/'), line);
  };
  return view;
}
