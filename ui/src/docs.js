// The Docs panel (the Markdown files of the open sessions' folders and of
// what the person added, by name or by their text) and the document view
// (a file rendered by the core's sanitiser, with outline, pictures, links,
// find marks and a source mode).
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { iconSvg } from './icons.js';
import { shownPath, splitLinks } from './model.js';
import {
  isMarkdownName, sizeText, ageText, samePath, repoName, shownRoots, filterWords, fileMatches, buildTree, defaultOpen,
  pictureSource, linkTarget, uniqueSlugs, DOC_LINKS, markParts, plural, HtmlRuns, RunSlicer,
} from './docs-model.js';

const FOLD_KEY = 'bt.docs';
// A document whose HTML is longer than this lays out only its blocks near the view.
const LONG_DOC = 256 * 1024;
// A document goes into the page in slices of about this much work, a frame apart, so the
// window keeps answering while a long one fills; each slice is parsed, prepared and added.
const SLICE_MS = 5;
// The document's top-level blocks go into parts of about this much HTML each: a long
// document lays out only the parts near the view, and the page handles a few hundred parts
// where it would handle tens of thousands of blocks.
const PART_CHARS = 32 * 1024;

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// The parts of a long document far from the view are kept as their HTML, each in an empty
// block of its height, so that memory holds only what is near the view; a part comes back as
// it nears the view or when something in it is asked for by id. A part with find marks or
// pictures stays as it is (the view keeps hold of those elements).
class DryParts {
  constructor(body) {
    this.body = body;
    this.html = new Map(); // dry part -> its HTML
    this.near = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting) this.wet(e.target); else this.dry(e.target, e.boundingClientRect.height);
      }
    }, { root: body, rootMargin: '3000px 0px' });
  }

  // A part nothing more goes into.
  whole(part) { this.near.observe(part); }

  dry(part, height) {
    if (this.html.has(part) || !part.isConnected || part.querySelector('mark, img, .picph[data-url]')) return;
    this.html.set(part, part.innerHTML);
    part.style.height = `${Math.max(Math.round(height), 1)}px`;
    part.replaceChildren();
  }

  wet(part) {
    const html = this.html.get(part);
    if (html === undefined) return;
    this.html.delete(part);
    // Safe: the view's own markup of this part, made from the core's sanitised HTML.
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    part.replaceChildren(tpl.content);
    part.style.removeProperty('height');
  }

  // Brings back the part that holds the element with this id; answers whether there was one.
  wetFor(id) {
    const attr = `id="${String(id).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/\u00a0/g, '&nbsp;')}"`;
    for (const [part, html] of this.html) {
      if (html.includes(attr)) { this.wet(part); return true; }
    }
    return false;
  }

  stop() { this.near.disconnect(); this.html.clear(); }
}

// A long document's parts are laid out each on its own, so the margins of the blocks either
// side of a boundary add up where in one flow they would collapse to the larger: a code block
// over a table touched it, a heading stood further from its text. The part is drawn up by the
// smaller of the two, which leaves the larger between them.
function joinParts(part) {
  const before = part.previousElementSibling?.lastElementChild, first = part.firstElementChild;
  if (!before || !first) return;
  const a = parseFloat(getComputedStyle(before).marginBottom) || 0, b = parseFloat(getComputedStyle(first).marginTop) || 0;
  if (a > 0 && b > 0) part.style.setProperty('--join', `${-Math.min(a, b)}px`);
}

// Every element matching `selector` among `nodes` and inside them, in document order.
function within(nodes, selector) {
  const out = [];
  for (const n of nodes) {
    if (n.nodeType !== 1) continue;
    if (n.matches(selector)) out.push(n);
    for (const e of n.querySelectorAll(selector)) out.push(e);
  }
  return out;
}

// An icon as an element, for el()'s children.
export function ic(name) {
  const s = document.createElement('span');
  s.innerHTML = iconSvg(name);
  return s.firstChild;
}

function loadFolds() {
  try {
    const v = JSON.parse(localStorage.getItem(FOLD_KEY) || 'null');
    if (v && Array.isArray(v.closed) && v.dirs && typeof v.dirs === 'object') return { closed: new Set(v.closed), dirs: v.dirs };
  } catch { /* a fresh start */ }
  return { closed: new Set(), dirs: {} };
}

export class DocsPanel {
  // ctx: { sessions() [{id, cwd, name}], activeId(), open(root, path, find), current() {root, path} | null,
  //        visible(), added(), setAdded(list), pick(kind) -> paths, log(level, text) }
  constructor(ctx) {
    this.ctx = ctx;
    this.roots = [];
    this.loadedAt = 0;
    this.scopeKey = '';
    this.loading = false;
    this.error = '';
    this.inText = false;
    this.result = null;
    this.resultQuery = '';
    this.searchSeq = 0;
    this.searchError = '';
    this.folds = loadFolds();
    const box = $('docFilter');
    box.addEventListener('input', () => this.typed());
    const mode = $('docMode');
    mode.parentElement.title = 'Search inside the Markdown files instead of filtering their names';
    mode.addEventListener('change', () => this.setInText(mode.checked));
  }

  actions() {
    return [
      { key: 'docs-folder', icon: 'plus', text: ' Folder', title: 'List the Markdown files of a folder that is not shown here' },
      { key: 'docs-file', icon: 'plus', text: ' File', title: 'Add single Markdown files to the list' },
      { key: 'docs-refresh', text: 'Refresh', title: 'Look for Markdown files again' },
    ];
  }

  onAction(key) {
    if (key === 'docs-folder') { this.add('folder'); return true; }
    if (key === 'docs-file') { this.add('file'); return true; }
    if (key === 'docs-refresh') {
      this.load(true);
      if (this.inText) this.search($('docFilter').value, 80, true);
      return true;
    }
    return false;
  }

  scope() {
    return { sessions: this.ctx.sessions().map((s) => ({ id: s.id, cwd: s.cwd })), added: this.ctx.added() };
  }

  async load(force = false) {
    const scope = this.scope();
    const key = JSON.stringify(scope);
    if (this.loading || (!force && key === this.scopeKey && Date.now() - this.loadedAt < 20000)) { this.render(); return; }
    if (!scope.sessions.length && !scope.added.length) {
      this.roots = [];
      this.scopeKey = key;
      this.loadedAt = Date.now();
      this.render();
      return;
    }
    this.loading = true;
    this.render();
    try {
      this.roots = await invoke('docs_list', scope);
      this.error = '';
      this.scopeKey = key;
      this.loadedAt = Date.now();
    } catch (e) {
      this.error = errText(e);
      this.ctx.log('warn', 'docs: ' + this.error);
    } finally {
      this.loading = false;
      this.render();
    }
  }

  refreshSoon() {
    this.scopeKey = '';
    clearTimeout(this.soonTimer);
    this.soonTimer = setTimeout(() => { if (this.ctx.visible()) this.load(); }, 1500);
  }

  files() {
    const out = [];
    for (const r of this.roots) for (const f of r.files) out.push({ root: r.root, name: repoName(r), path: f.path });
    return out;
  }

  async add(kind) {
    let picks = await this.ctx.pick(kind);
    if (!picks || !picks.length) return;
    if (kind === 'file') picks = picks.filter((p) => isMarkdownName(p));
    const list = this.ctx.added().slice();
    const fresh = picks.filter((p) => !list.some((a) => samePath(a, p)));
    if (fresh.length) {
      this.ctx.setAdded(list.concat(fresh));
      this.ctx.log('info', `docs: added ${fresh.length} ${kind}${fresh.length === 1 ? '' : 's'} by hand`);
    }
    await this.load(true);
    const root = this.roots.find((r) => r.added.some((a) => samePath(a, picks[0])));
    if (!root) return;
    this.folds.closed.delete(root.root);
    this.saveFolds();
    if (kind === 'file' && picks.length === 1) {
      const rel = root.files.find((f) => samePath(root.root.replace(/\/$/, '') + '/' + f.path, picks[0]));
      if (rel) { this.ctx.open(root.root, rel.path); return; }
    }
    this.render();
    document.querySelector(`#docList [data-root="${CSS.escape(root.root)}"]`)?.scrollIntoView({ block: 'nearest' });
  }

  unAdd(root) {
    this.ctx.setAdded(this.ctx.added().filter((a) => !root.added.some((x) => x === a)));
    this.load(true);
  }

  setInText(on) {
    this.inText = on;
    $('docMode').checked = on;
    $('docMode').parentElement.classList.toggle('on', on);
    const box = $('docFilter');
    box.placeholder = on ? 'Search inside the Markdown files' : 'Filter Markdown files';
    box.focus();
    if (on) this.search(box.value, 80, true); else this.render();
  }

  typed() {
    if (!this.inText) { this.render(); return; }
    clearTimeout(this.typeTimer);
    this.typeTimer = setTimeout(() => this.search($('docFilter').value, 80), 280);
    this.render();
  }

  async search(query, limit = 80, now = false) {
    const q = String(query).trim();
    if (q.length < 2) { this.result = null; this.resultQuery = ''; this.render(); return null; }
    const seq = ++this.searchSeq;
    if (!now) this.render();
    try {
      const res = await invoke('docs_search', { ...this.scope(), query: q, limit });
      if (seq !== this.searchSeq) return res;
      this.result = res;
      this.resultQuery = q;
      this.searchError = '';
      this.render();
      return res;
    } catch (e) {
      if (seq !== this.searchSeq) return null;
      this.searchError = errText(e);
      this.ctx.log('warn', 'docs search: ' + this.searchError);
      this.render();
      return null;
    }
  }

  saveFolds() {
    try { localStorage.setItem(FOLD_KEY, JSON.stringify({ closed: [...this.folds.closed], dirs: this.folds.dirs })); } catch { /* memory only */ }
  }

  render() {
    const list = $('docList');
    if (!list) return;
    list.innerHTML = '';
    if (this.inText) { this.renderSearch(list); return; }
    const roots = shownRoots(this.roots, this.ctx.activeId());
    if (!roots.length) {
      if (this.loading) list.appendChild(el('div', { class: 'hint' }, 'Looking for Markdown files…'));
      else if (this.error) list.appendChild(el('div', { class: 'hint' }, 'The Markdown files could not be listed: ' + this.error));
      else {
        list.appendChild(el('div', { class: 'hint' }, 'No Markdown files to show.'));
        list.appendChild(el('div', { class: 'hint' }, 'Open a session in a repository and its README, docs and notes are listed here. Any other folder or file: use ', ic('plus'), ' Folder or ', ic('plus'), ' File above.'));
      }
      return;
    }
    const words = filterWords($('docFilter').value);
    const cur = this.ctx.current();
    let matches = 0;
    for (const r of roots) {
      const files = words.length ? r.files.filter((f) => fileMatches(f.path, words)) : r.files;
      if (words.length && !files.length) continue;
      matches += files.length;
      const folded = !words.length && this.folds.closed.has(r.root);
      const sessions = this.ctx.sessions().filter((s) => r.sessions.includes(s.id));
      const label = r.sessions.length > 1 ? `${r.sessions.length} sessions` : sessions[0] ? sessions[0].name : r.added.length ? 'added' : '';
      const head = el('div', { class: 'docroot', dataset: { root: r.root }, title: [r.root, ...sessions.map((s) => s.name)].join(' - ') },
        el('span', { class: 'caret' }, ic(folded ? 'caretRight' : 'caretDown')), el('b', {}, repoName(r)), ` ${plural(files.length, 'document', 'documents')} `, el('span', { class: 'hint' }, label === repoName(r) ? '' : label));
      head.addEventListener('click', () => {
        if (this.folds.closed.has(r.root)) this.folds.closed.delete(r.root); else this.folds.closed.add(r.root);
        this.saveFolds();
        this.render();
      });
      if (r.added.length) {
        const title = r.sessions.length ? "Take off what you added here (the session's own files stay listed)" : 'Take this off the list. Nothing is deleted.';
        head.appendChild(el('button', { class: 'mini', title, 'aria-label': `Take ${repoName(r)} off the list`,
          onclick: (e) => { e.stopPropagation(); this.unAdd(r); } }, ic('close')));
      }
      list.appendChild(head);
      if (folded) continue;
      const body = el('div', { class: 'docbody' });
      list.appendChild(body);
      if (r.missing) { body.appendChild(el('div', { class: 'hint' }, 'This folder is not there any more.')); continue; }
      if (words.length) {
        for (const f of files) body.appendChild(this.fileRow(r, f, true, cur));
      } else if (!files.length) {
        body.appendChild(el('div', { class: 'hint' }, `No Markdown files in this ${r.is_repo ? 'repository' : 'folder'}.`));
      } else {
        const tree = buildTree(files);
        const open = new Set(this.folds.dirs[r.root] || defaultOpen(tree, files.length));
        this.treeRows(body, r, tree, open, 0, cur);
      }
      if (r.truncated) body.appendChild(el('div', { class: 'hint' }, 'More files than can be listed - narrow it with the filter.'));
    }
    if (words.length) {
      if (!matches) {
        list.appendChild(el('div', { class: 'hint' }, `No file name matches "${$('docFilter').value.trim()}".`));
        list.appendChild(el('div', { class: 'hint' }, 'To search inside the files, turn on In text.'));
      } else list.appendChild(el('div', { class: 'hint' }, `${plural(matches, 'file', 'files')} ${matches === 1 ? 'matches' : 'match'}.`));
    }
  }

  treeRows(body, r, node, open, depth, cur) {
    for (const d of node.dirs) {
      const isOpen = open.has(d.path);
      const row = el('div', { class: 'docdir', style: `padding-left:${8 + depth * 12}px` },
        el('span', { class: 'caret' }, ic(isOpen ? 'caretDown' : 'caretRight')), ` ${shownPath(d.name)} `, el('span', { class: 'hint' }, String(d.count)));
      row.addEventListener('click', () => {
        const set = new Set(this.folds.dirs[r.root] || [...open]);
        if (set.has(d.path)) set.delete(d.path); else set.add(d.path);
        this.folds.dirs[r.root] = [...set];
        this.saveFolds();
        this.render();
      });
      body.appendChild(row);
      if (isOpen) this.treeRows(body, r, d, open, depth + 1, cur);
    }
    for (const f of node.files) {
      const row = this.fileRow(r, f, false, cur);
      row.style.paddingLeft = `${8 + depth * 12}px`;
      body.appendChild(row);
    }
  }

  fileRow(r, f, flat, cur) {
    const name = f.path.split('/').pop();
    const dir = f.path.slice(0, f.path.length - name.length);
    const row = el('div', { class: 'docfile', tabindex: '0', title: `${shownPath(f.path)} - ${sizeText(f.size)}`, dataset: { path: f.path } },
      flat && dir ? el('span', { class: 'hint' }, shownPath(dir)) : '', shownPath(name));
    const age = Date.now() - f.modified_ms;
    if (f.modified_ms && age < 86400000) {
      row.appendChild(el('span', { class: age < 600000 ? 'age fresh' : 'age', title: 'Changed ' + new Date(f.modified_ms).toLocaleString() }, ' ' + ageText(age)));
    }
    if (cur && cur.root === r.root && cur.path === f.path) row.classList.add('current');
    const open = () => this.ctx.open(r.root, f.path);
    row.addEventListener('click', open);
    row.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    return row;
  }

  renderSearch(list) {
    const q = $('docFilter').value.trim();
    if (q.length < 2) {
      list.appendChild(el('div', { class: 'hint' }, 'Type two letters or more.'));
      list.appendChild(el('div', { class: 'hint' }, 'The text of every Markdown file listed in this panel is searched.'));
      return;
    }
    if (this.searchError) { list.appendChild(el('div', { class: 'hint' }, 'The search failed: ' + this.searchError)); return; }
    if (!this.result || this.resultQuery !== q) { list.appendChild(el('div', { class: 'hint' }, 'Searching…')); return; }
    const res = this.result;
    if (!res.files.length) {
      list.appendChild(el('div', { class: 'hint' }, `No Markdown file holds "${q}".`));
      list.appendChild(el('div', { class: 'hint' }, `${plural(res.searched, 'file', 'files')} searched.`));
      return;
    }
    const groups = [];
    for (const f of res.files) {
      let g = groups.find((x) => x.root === f.root);
      if (!g) groups.push(g = { root: f.root, name: f.name, files: [] });
      g.files.push(f);
    }
    const marked = (text) => el('span', {}, ...markParts(text, q).map(([t, m]) => (m ? el('mark', {}, t) : t)));
    for (const g of groups) {
      list.appendChild(el('div', { class: 'docroot' }, el('b', {}, g.name), ' ' + plural(g.files.length, 'file', 'files')));
      for (const f of g.files) {
        const name = f.path.split('/').pop();
        const btn = el('button', { class: 'docfile hitfile', title: shownPath(f.path) }, el('span', { class: 'hint' }, shownPath(f.path.slice(0, f.path.length - name.length))), shownPath(name),
          el('span', { class: 'count', title: 'Lines that hold it' }, ' ' + f.total));
        btn.addEventListener('click', () => this.ctx.open(f.root, f.path, { query: q }));
        list.appendChild(btn);
        for (const h of f.hits) {
          const row = el('div', { class: 'dochit', tabindex: '0' }, el('span', { class: 'line', title: 'Line ' + h.line }, String(h.line)), ' ', marked(h.snippet));
          row.addEventListener('click', () => this.ctx.open(f.root, f.path, { query: q, line: h.text }));
          list.appendChild(row);
        }
        if (f.total > f.hits.length) {
          const more = f.total - f.hits.length;
          list.appendChild(el('div', { class: 'hint' }, `and ${more} more line${more === 1 ? '' : 's'}`));
        }
      }
    }
    list.appendChild(el('div', { class: 'hint' },
      `${res.files.length} of ${plural(res.searched, 'file', 'files')} ${res.files.length === 1 ? 'holds' : 'hold'} it${res.truncated ? ' - there are more; type more to narrow it' : ''}.`));
  }
}

export class DocView {
  // ctx: { close(), shown(), openUrl(url) -> Promise, openFile(path), rootName(root), log(level, text) }
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('docview');
    this.doc = null;
    this.back = [];
    this.seq = 0;
    this.shownMs = 0;
    this.source = false;
    this.outline = [];
    this.pictures = new Map();
    this.remote = [];
    this.marks = [];
    this.markAt = -1;
    this.node.addEventListener('keydown', (e) => this.key(e));
    this.node.addEventListener('click', (e) => this.click(e));
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  current() { return this.isOpen() && this.doc ? { root: this.doc.root, path: this.doc.path } : null; }

  open(root, path, anchor = '', find = null) {
    if (this.doc && this.isOpen()) {
      this.back.push({ ...this.doc, scroll: this.scroller()?.scrollTop || 0 });
      if (this.back.length > 50) this.back.shift();
    }
    this.doc = { root, path, scroll: 0, find };
    this.source = false;
    this.node.classList.remove('hidden');
    return this.load({ anchor });
  }

  hide() {
    this.seq++; // a load still under way stops
    this.dry?.stop();
    this.dry = null;
    this.node.classList.add('hidden');
    this.node.innerHTML = '';
    this.back = [];
    this.pictures.clear();
    this.remote = [];
    this.doc = null;
  }

  scroller() { return this.node.querySelector('.docbody'); }

  async reloadIfChanged() {
    if (!this.isOpen() || !this.doc || this.source) return;
    await this.load({ check: true, keep: true });
  }

  drawHead() {
    const d = this.doc;
    this.node.innerHTML = '';
    const crumb = el('div', { class: 'crumb', title: shownPath(d.root.replace(/\/$/, '') + '/' + d.path) }, el('b', {}, this.ctx.rootName(d.root)));
    for (const part of d.path.split('/')) crumb.append(' / ', shownPath(part));
    const bar = el('div', { class: 'dochead' },
      el('button', { id: 'docBack', title: 'Back (Alt+Left)', disabled: this.back.length ? null : '', onclick: () => this.goBack() }, '←'),
      crumb,
      el('span', { id: 'docMeta', class: 'hint' }),
      el('button', { id: 'docRemote', class: 'hidden', title: 'This file shows pictures from the web. They are not fetched until you ask.', onclick: () => this.loadRemote() }),
      el('button', { id: 'docOutline', title: 'Jump to a heading', onclick: (e) => { e.stopPropagation(); this.toggleOutline(); } }, 'Outline'),
      el('button', { id: 'docReload', title: 'Read the file again', onclick: () => { this.pictures.clear(); this.load({ keep: true }); } }, 'Reload'),
      el('button', { id: 'docSource', onclick: () => { this.source = !this.source; this.load({}); } }, 'Source'),
      el('button', { id: 'docEditor', onclick: () => this.ctx.openFile(d.root.replace(/\/$/, '') + '/' + d.path) }, 'Open in editor'),
      el('button', { id: 'docClose', onclick: () => this.close() }, 'Close'));
    this.node.appendChild(bar);
    this.node.appendChild(el('div', { id: 'docNote', class: 'hint hidden' }));
    this.node.appendChild(el('div', { id: 'docFind', class: 'findbar hidden' }));
    this.node.appendChild(el('div', { id: 'docMenu', class: 'menu hidden' }));
    this.node.appendChild(el('div', { class: 'docbody md', tabindex: '-1' }));
    this.ctx.shown();
  }

  async load({ anchor = '', check = false, keep = false }) {
    const seq = ++this.seq;
    const d = this.doc;
    const keepScroll = keep ? this.scroller()?.scrollTop || 0 : d.scroll;
    if (!check) {
      this.drawHead();
      this.scroller().appendChild(el('div', { class: 'hint', id: 'docLoading' }, 'Loading…'));
    }
    try {
      if (this.source) {
        const text = await invoke('docs_source', { root: d.root, path: d.path });
        if (seq !== this.seq) return;
        const body = this.scroller();
        body.innerHTML = '';
        body.appendChild(el('pre', { class: 'docsource' }, text));
        this.outline = [];
        if (anchor) this.scrollTo(anchor); else body.scrollTop = keepScroll;
        this.setUpFind();
        if (!check) body.focus();
      } else {
        if (check) {
          // A change check asks only for the file's time and size: rendering waits until
          // the file has changed. A failed look is no answer, and the render says why.
          const stat = await invoke('code_stat', { root: d.root, path: d.path }).catch(() => null);
          if (seq !== this.seq) return;
          if (stat && stat[0] === this.shownMs && stat[1] === this.shownSize) return;
        }
        const doc = await invoke('docs_render', { root: d.root, path: d.path });
        if (seq !== this.seq) return;
        if (check && doc.modified_ms === this.shownMs) return;
        if (check) { this.pictures.clear(); this.drawHead(); }
        // The anchor, the kept position and the find marks are seen to as the slices come,
        // so a long document opens where it should while its rest is still being added.
        const place = this.placer(anchor, keepScroll);
        this.findStart();
        // The view takes the focus with its first slice, so the keys scroll it at once.
        let focus = !check;
        const shown = await this.show(doc, () => seq !== this.seq, (added) => {
          if (focus) { this.scroller().focus(); focus = false; }
          this.findIn(added);
          this.findSettle(false);
          place(false);
        });
        if (!shown) return;
        this.findSettle(true);
        place(true);
      }
    } catch (e) {
      if (seq !== this.seq) return;
      $('docMeta').textContent = '';
      this.outline = [];
      const body = this.scroller();
      body.innerHTML = '';
      body.appendChild(el('div', { class: 'hint' }, 'This file cannot be shown: ' + errText(e)));
    }
  }

  // Shows a rendered document, a slice at a time: each slice parses, prepares and adds runs
  // of the HTML until about SLICE_MS have gone, then the page draws a frame. `added(nodes)`
  // hears of every slice. Answers false when `stale()` says a newer load took over.
  async show(doc, stale = () => false, added = () => {}) {
    this.shownMs = doc.modified_ms;
    this.shownSize = doc.size;
    const body = this.scroller();
    const note = $('docNote');
    if (doc.truncated) {
      note.textContent = `This file is ${sizeText(doc.size)}. Only its first 3 MB is shown - open it in your editor for the rest.`;
      note.classList.remove('hidden');
    }
    const age = ageText(Date.now() - doc.modified_ms);
    const meta = $('docMeta');
    meta.textContent = `${sizeText(doc.size)}, changed ${age === 'now' ? 'just now' : age + ' ago'}`;
    meta.title = new Date(doc.modified_ms).toLocaleString();
    this.remote = [];
    this.outline = [];
    $('docRemote').classList.add('hidden');
    body.innerHTML = '';
    const long = doc.html.length > LONG_DOC;
    body.classList.toggle('long', long);
    this.dry?.stop();
    const dry = long ? new DryParts(body) : null;
    this.dry = dry;
    const into = { body, dry, part: null, partChars: 0, open: [], slugs: new Map(), watch: this.watchPictures(body), filling: [], joining: null };
    // Runs are sized from the time the last slices took; the work per character differs by
    // document and by how busy the machine is. A part takes whole runs, so a run is kept to
    // a quarter of a part for the parts to stay near their size.
    const runs = new RunSlicer(new HtmlRuns(doc.html), () => performance.now(), { sliceMs: SLICE_MS, most: PART_CHARS / 4 });
    while (!runs.done()) {
      const nodes = [];
      for (let run = runs.next(); run; run = runs.next()) nodes.push(...this.addRun(run, into));
      added(nodes);
      if (runs.done()) {
        if (dry) for (const part of [...into.filling, into.part]) if (part) dry.whole(part);
        break;
      }
      await nextFrame();
      if (stale()) return false;
    }
    return true;
  }

  // One run of the document: parsed in an inert template (no picture starts loading before
  // its address has been looked at) inside stand-ins for the elements it goes on in,
  // prepared, and moved into the page after what is there. Answers the nodes it added.
  addRun(run, into) {
    const tpl = document.createElement('template');
    // Safe: the core's sanitiser rebuilt this HTML under its allow-list, and the prefix is
    // start tags taken from it.
    tpl.innerHTML = run.prefix + run.html;
    // parsed[i] stands for the i-th element open where the run begins (parsed[0] for the body).
    const parsed = [tpl.content];
    for (let i = 0; i < run.depth; i++) parsed.push(parsed[i].firstElementChild);
    const target = (i) => {
      if (i > 0) return into.open[i - 1];
      if (!into.part || into.partChars >= PART_CHARS) {
        if (into.part) into.filling.push(into.part);
        into.part = into.body.appendChild(el('div', { class: 'docpart' }));
        into.partChars = 0;
        if (into.dry) into.joining = into.part;
      }
      return into.part;
    };
    // What is new inside each of them: all of the innermost's content, and what comes after
    // the closed stand-in in each outer one.
    const fresh = (i) => {
      const out = [];
      for (let n = i === run.depth ? parsed[i].firstChild : parsed[i + 1].nextSibling; n; n = n.nextSibling) out.push(n);
      return out;
    };
    const levels = [];
    for (let i = run.depth; i >= run.low; i--) levels.push(i);
    // The elements left open are the last of their parents; taken before preparing, which
    // may wrap a table.
    const open = into.open.slice(0, run.low);
    for (let i = run.low; i < run.end; i++) open.push((i === run.low ? parsed[i] : open[i - 1]).lastElementChild);
    this.prepare(levels.flatMap(fresh), into);
    const nodes = [];
    for (const i of levels) {
      const these = fresh(i);
      if (!these.length) continue;
      target(i).append(...these);
      nodes.push(...these);
    }
    into.open = open;
    if (into.joining?.firstElementChild) { joinParts(into.joining); into.joining = null; }
    into.partChars += run.html.length;
    // A part is whole once the elements still open are past it.
    while (into.filling.length && !(open.length && into.filling[0].contains(open[0]))) {
      const part = into.filling.shift();
      if (into.dry) into.dry.whole(part);
    }
    into.watch(within(nodes, 'img[data-local]'));
    return nodes;
  }

  // Prepares new nodes of the shown document: pictures, heading ids and the outline (slugs
  // unique across the whole document), bare addresses, link tooltips, table wrappers.
  prepare(nodes, into) {
    const d = this.doc;
    const remote = this.remote.length;
    for (const img of within(nodes, 'img')) {
      const src = img.getAttribute('src') || '';
      img.removeAttribute('src');
      img.removeAttribute('srcset');
      const where = pictureSource(src, d.path);
      if (where.kind === 'local') {
        img.dataset.local = where.path;
      } else if (where.kind === 'remote') {
        const ph = el('span', { class: 'picph', title: `A picture on the web (${where.host}), not loaded. Use "Load remote pictures" to fetch the pictures of this file.`, dataset: { url: where.url } }, img.getAttribute('alt') || 'picture');
        img.replaceWith(ph);
        this.remote.push({ ph, url: where.url, alt: img.getAttribute('alt') || '' });
      } else {
        img.replaceWith(el('span', { class: 'picph', title: 'This picture cannot be shown.' }, img.getAttribute('alt') || 'picture'));
      }
    }
    if (this.remote.length !== remote) {
      const remoteBtn = $('docRemote');
      remoteBtn.textContent = this.remote.length === 1 ? 'Load 1 remote picture' : `Load ${this.remote.length} remote pictures`;
      remoteBtn.classList.remove('hidden');
    }
    const heads = within(nodes, 'h1,h2,h3,h4,h5,h6');
    const slugs = uniqueSlugs(heads.map((h) => h.textContent), into.slugs);
    heads.forEach((h, i) => {
      if (!h.id) h.id = 'user-content-' + slugs[i];
      if (h.textContent.trim()) this.outline.push({ level: Number(h.tagName[1]), text: h.textContent.trim(), id: h.id });
    });
    this.linkBareAddresses(nodes);
    for (const a of within(nodes, 'a')) {
      const t = linkTarget(a.getAttribute('href'), d.path);
      if (t.kind === 'outside') a.title = t.url;
      else if (t.kind === 'doc') a.title = t.path + (t.anchor ? '#' + t.anchor : '');
      else if (t.kind === 'file') a.title = `${t.path} - opens in your editor`;
      else if (t.kind === 'none') a.classList.add('dead');
    }
    for (const t of within(nodes, 'table')) {
      const wrap = el('div', { class: 'tablewrap' });
      t.replaceWith(wrap);
      wrap.appendChild(t);
    }
  }

  linkBareAddresses(nodes) {
    const wanted = (n) => n.nodeValue.includes('http') && !(n.parentElement && n.parentElement.closest('a,code,pre'));
    const found = [];
    for (const root of nodes) {
      if (root.nodeType === 3) { if (wanted(root)) found.push(root); continue; }
      if (root.nodeType !== 1) continue;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
        acceptNode: (n) => (wanted(n) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT),
      });
      while (walker.nextNode()) found.push(walker.currentNode);
    }
    for (const n of found) {
      const parts = splitLinks(n.nodeValue, DOC_LINKS);
      if (!parts.some((p) => p.link)) continue;
      const frag = document.createDocumentFragment();
      for (const p of parts) frag.append(p.link ? el('a', { href: p.link }, p.link) : p.text);
      n.replaceWith(frag);
    }
  }

  // Local pictures load as they come near the visible area. Answers a function that takes
  // the pictures of each new slice.
  watchPictures(body) {
    const d = this.doc;
    const load = (img) => {
      const path = img.dataset.local;
      const key = d.root + '\n' + path;
      let p = this.pictures.get(key);
      if (!p) {
        if (this.pictures.size > 40) this.pictures.clear();
        p = invoke('docs_image', { root: d.root, path });
        this.pictures.set(key, p);
      }
      p.then((url) => { img.src = url; }, (e) => {
        this.pictures.delete(key);
        img.replaceWith(el('span', { class: 'picph', title: `${path}: ${errText(e)}` }, img.getAttribute('alt') || path));
      });
    };
    if (!('IntersectionObserver' in window)) return (imgs) => imgs.forEach(load);
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) if (e.isIntersecting) { io.unobserve(e.target); load(e.target); }
    }, { root: body, rootMargin: '800px' });
    return (imgs) => imgs.forEach((i) => io.observe(i));
  }

  loadRemote() {
    for (const r of this.remote) r.ph.replaceWith(el('img', { src: r.url, alt: r.alt }));
    this.remote = [];
    $('docRemote').classList.add('hidden');
  }

  click(e) {
    if (!e.target.closest('#docMenu')) $('docMenu')?.classList.add('hidden');
    const ph = e.target.closest('.picph[data-url]');
    if (ph) { this.ctx.openUrl(ph.dataset.url); return; }
    const a = e.target.closest('.docbody a');
    if (!a) return;
    e.preventDefault();
    const t = linkTarget(a.getAttribute('href'), this.doc.path);
    if (t.kind === 'anchor') this.scrollTo(t.anchor);
    else if (t.kind === 'outside') this.ctx.openUrl(t.url).catch?.((err) => this.ctx.log('warn', 'Could not open the link: ' + errText(err)));
    else if (t.kind === 'doc') this.open(this.doc.root, t.path, t.anchor);
    else if (t.kind === 'file') this.ctx.openFile(this.doc.root.replace(/\/$/, '') + '/' + t.path);
  }

  // Answers whether the anchor was there to go to.
  scrollTo(anchor) {
    const body = this.scroller();
    if (!anchor) { body.scrollTop = 0; return true; }
    const find = (id) => {
      const at = () => body.querySelector(`[id="${CSS.escape(id)}"]`);
      return at() || (this.dry?.wetFor(id) ? at() : null);
    };
    const target = find('user-content-' + anchor) || find('user-content-' + anchor.toLowerCase()) || find(anchor);
    if (target) target.scrollIntoView({ block: 'start' });
    return !!target;
  }

  // Puts a document that is still coming in where it opens: at its anchor, else at the kept
  // position, as soon as the part that holds it is there (`final`: all of it is). It stops
  // once the person scrolled or a find mark took the view.
  placer(anchor, scroll) {
    let done = false;
    let left = 0;
    return (final) => {
      const body = this.scroller();
      if (done || !body) return;
      if (this.markAt >= 0 || Math.abs(body.scrollTop - left) > 1) { done = true; return; }
      if (anchor) done = this.scrollTo(anchor) || final;
      else if (final || body.scrollHeight - body.clientHeight >= scroll) { body.scrollTop = scroll; done = true; }
      left = body.scrollTop;
    };
  }

  toggleOutline() {
    const menu = $('docMenu');
    if (!menu.classList.contains('hidden')) { menu.classList.add('hidden'); return; }
    menu.innerHTML = '';
    if (!this.outline.length) menu.appendChild(el('div', { class: 'hint' }, 'This file has no headings.'));
    const min = Math.min(...this.outline.map((o) => o.level));
    for (const o of this.outline) {
      menu.appendChild(el('button', { style: `padding-left:${8 + (o.level - min) * 12}px`, onclick: () => { menu.classList.add('hidden'); this.scrollTo(o.id.replace(/^user-content-/, '')); } }, o.text));
    }
    menu.classList.remove('hidden');
  }

  // Find marks for a document shown at once (the source).
  setUpFind() {
    this.findStart();
    this.findIn([this.scroller()]);
    this.findSettle(true);
  }

  // The find bar for the current document's query, with no marks yet.
  findStart() {
    const bar = $('docFind');
    const find = this.doc.find;
    this.marks = [];
    this.markAt = -1;
    if (!find || !find.query || this.source) { bar.classList.add('hidden'); return; }
    bar.innerHTML = '';
    bar.append(el('span', { class: 'count', title: `"${find.query}"` }),
      el('button', { class: 'prev', title: 'Previous place (Shift+F3)', disabled: '', onclick: () => this.move(-1) }, ic('up')),
      el('button', { class: 'next', title: 'Next place (F3)', disabled: '', onclick: () => this.move(1) }, ic('down')),
      el('button', { title: 'Take the marks away', onclick: () => this.unmark() }, ic('close')));
    bar.classList.remove('hidden');
  }

  // Marks the query in new nodes of the document.
  findIn(nodes) {
    const find = this.doc.find;
    if (!find || !find.query || this.source || this.marks.length > 2000) return;
    const q = find.query.toLowerCase();
    const found = [];
    for (const root of nodes) {
      if (root.nodeType === 3) { if (root.nodeValue.toLowerCase().includes(q)) found.push(root); continue; }
      if (root.nodeType !== 1) continue;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) if (!walker.currentNode.parentElement.closest('mark') && walker.currentNode.nodeValue.toLowerCase().includes(q)) found.push(walker.currentNode);
    }
    for (const n of found) {
      if (this.marks.length > 2000) break;
      const parts = markParts(n.nodeValue, find.query);
      if (parts.length < 2) continue;
      const frag = document.createDocumentFragment();
      for (const [t, m] of parts) {
        if (m) { const mk = el('mark', {}, t); this.marks.push(mk); frag.append(mk); } else frag.append(t);
      }
      n.replaceWith(frag);
    }
  }

  // Goes to the start mark once it is there: the one in the block that matches the line of
  // the search hit, else (once the whole document is in) the first. Keeps the counter.
  findSettle(final) {
    const find = this.doc.find;
    const bar = $('docFind');
    if (!find || !find.query || this.source || bar.classList.contains('hidden')) return;
    const n = this.marks.length;
    bar.querySelector('.prev').disabled = n < 2;
    bar.querySelector('.next').disabled = n < 2;
    const count = bar.querySelector('.count');
    count.title = `"${find.query}"` + (n || !final ? '' : ' is in the file, but not in the words this page shows (a link\'s address, for one)');
    if (this.markAt >= 0) { count.textContent = `${this.markAt + 1} of ${n}`; return; }
    let start = -1;
    if (find.line) {
      const want = find.line.toLowerCase();
      start = this.marks.findIndex((m) => {
        const block = m.closest('p,li,td,th,h1,h2,h3,h4,h5,h6,pre,dd,dt,summary');
        return block && want.includes(block.textContent.trim().toLowerCase().slice(0, 40));
      });
    } else if (n) start = 0;
    if (start < 0 && final && n) start = 0;
    if (start >= 0) this.go(start);
    else count.textContent = final ? 'not in the text shown' : '';
  }

  go(i) {
    const n = this.marks.length;
    if (!n) return;
    this.markAt = ((i % n) + n) % n;
    this.marks.forEach((m, k) => m.classList.toggle('current', k === this.markAt));
    const m = this.marks[this.markAt];
    for (let d = m.closest('details'); d; d = d.parentElement.closest('details')) d.open = true;
    m.scrollIntoView({ block: 'center' });
    $('docFind').querySelector('.count').textContent = `${this.markAt + 1} of ${n}`;
  }

  move(step) { this.go(this.markAt + step); }

  unmark() {
    for (const m of this.marks) m.replaceWith(document.createTextNode(m.textContent));
    this.marks = [];
    this.doc.find = null;
    $('docFind').classList.add('hidden');
  }

  goBack() {
    const prev = this.back.pop();
    if (!prev) return;
    this.doc = prev;
    this.source = false;
    this.load({});
  }

  close() {
    this.hide();
    this.ctx.close();
  }

  key(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      const menu = $('docMenu');
      if (menu && !menu.classList.contains('hidden')) menu.classList.add('hidden'); else this.close();
    } else if (e.altKey && e.key === 'ArrowLeft') {
      e.preventDefault();
      this.goBack();
    } else if (e.key === 'F3' && this.marks.length) {
      e.preventDefault();
      this.move(e.shiftKey ? -1 : 1);
    }
  }
}
