// The git history viewer: branches on the left, the log with its commit
// graph in the middle, the chosen commit's files and message on the right,
// and a file's diff on top. The lanes, the tree and the texts come from
// gitview-model.js.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { iconEl } from './icons.js';
import { drawDiff, showChange, installSplitHandles } from './diff.js';
import { changesLabel } from './diff-model.js';
import { repoAction, icon } from './git-panel.js';
import { baseName } from './git-model.js';
import { shownPath } from './model.js';
import {
  ROW_H, PAGE_SIZE, graphBuilder, lanesWidth, rowWindow, graphPaths, laneX, fileTree, treeRows, refBadge, logDate, fullDate, DATE_CHOICES,
  logQuery, isFiltered, noCommitsText, branchEntries, branchLook, isLocal, newerCount, branchesLine, committedLine, originText,
} from './gitview-model.js';

const SVG = 'http://www.w3.org/2000/svg';
const svg = (tag, attrs = {}) => {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
};
const LANE_COLORS = 8;
// Rows are drawn in blocks of this many, each block with one picture of its graph.
const BLOCK = 32;

export class GitView {
  // ctx: onClose, log, sessionName, openSession, onChanged, confirm, commit, review (or null), newSessionIn,
  //      activity, openTurn (or null), origin (repo, hash → origin record, or null when origins are not traced),
  //      reword (target: opens the commit message dialog).
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('gitview');
    this.repo = null;
    this.reset();
    this.givenPath = null;
    this.build();
  }

  reset() {
    this.info = null;
    this.acting = '';
    this.note = null;
    this.branches = [];
    this.authors = [];
    this.entries = [];
    this.graph = null;
    this.logRows?.replaceChildren();
    this.blocks = new Map(); // block number -> its node
    this.blockWidth = 0;
    this.more = false;
    this.loadingLog = false;
    this.selected = null;
    this.files = new Map();
    this.details = new Map();
    this.origins = new Map();
    this.diffFile = null;
    this.diff = null;
    this.ignoreWs = false;
    this.blame = null;
    this.branchFilter = '';
    this.seq = 0;
    this.logSeq = 0;
    this.diffSeq = 0;
    this.blameSeq = 0;
    this.chgIndex = 0;
    this.changes = 0;
  }

  build() {
    const n = this.node;
    n.innerHTML = '';
    this.head = el('div', { class: 'gvhead' });
    this.diffArea = el('div', { class: 'gvdiff hidden' });
    this.branchSearch = el('input', { type: 'search', placeholder: 'Branch or tag', id: 'gvBranchSearch' });
    this.branchList = el('div', { class: 'gvbranches' });
    this.fText = el('input', { type: 'search', placeholder: 'Text or hash', id: 'gvText' });
    this.fBranch = el('select', { id: 'gvBranch' });
    this.fUser = el('select', { id: 'gvUser' });
    this.fDate = el('select', { id: 'gvDate' }, DATE_CHOICES.map(([v, t]) => el('option', { value: v }, t)));
    this.fPath = el('input', { type: 'search', placeholder: 'Paths', id: 'gvPath' });
    this.logBox = el('div', { class: 'gvlog', tabindex: '0' });
    // The log is a list of fixed-height rows of which only those in view are
    // drawn: the space holds the whole height, the rows sit at their place in it.
    this.logSpace = el('div', { class: 'gvspace' });
    this.logRows = el('div', { class: 'gvrows' });
    this.logMore = el('div', { class: 'hint gvmore' }, 'scroll for more…');
    this.logSpace.append(this.logRows);
    this.filesBox = el('div', { class: 'gvfiles' });
    this.infoBox = el('div', { class: 'gvinfo' });
    n.append(this.head, this.diffArea,
      el('div', { class: 'split', dataset: { split: '--gv-diff', of: 'prev', min: '120' } }),
      el('div', { class: 'gvcols' },
        el('div', { class: 'gvleft' }, this.branchSearch, this.branchList),
        el('div', { class: 'split x', dataset: { split: '--gv-left', of: 'prev', min: '120', max: '520' } }),
        el('div', { class: 'gvmid' }, el('div', { class: 'gvfilters' }, this.fText, this.fBranch, this.fUser, this.fDate, this.fPath), this.logBox),
        el('div', { class: 'split x', dataset: { split: '--gv-right', of: 'next', min: '220', max: '1100' } }),
        el('div', { class: 'gvright' }, this.filesBox,
          el('div', { class: 'split', dataset: { split: '--gv-files', of: 'prev', min: '60' } }), this.infoBox)));
    installSplitHandles(n);

    let typing = null;
    const soon = () => { clearTimeout(typing); typing = setTimeout(() => this.loadLog(), 350); };
    for (const box of [this.fText, this.fPath]) { box.addEventListener('input', soon); box.addEventListener('change', () => { clearTimeout(typing); this.loadLog(); }); }
    for (const box of [this.fUser, this.fDate]) box.addEventListener('change', () => this.loadLog());
    this.fBranch.addEventListener('change', () => { this.branchFilter = this.fBranch.value; this.drawBranches(); this.loadLog(); });
    this.branchSearch.addEventListener('input', () => this.drawBranches());
    this.branchList.addEventListener('click', (e) => {
      const b = e.target.closest('[data-branch]');
      if (!b) return;
      this.branchFilter = b.dataset.branch;
      this.drawBranches();
      this.loadLog();
    });
    this.logBox.addEventListener('click', (e) => { const r = e.target.closest('[data-hash]'); if (r) this.select(r.dataset.hash); });
    this.logBox.addEventListener('scroll', () => {
      const b = this.logBox;
      this.drawRows();
      if (b.scrollHeight - b.scrollTop - b.clientHeight < 400 && !this.loadingLog && this.more) this.loadLog(true);
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.drawRows()).observe(this.logBox);
    this.logBox.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      e.preventDefault();
      const i = this.entries.findIndex((x) => x.hash === this.selected);
      const next = this.entries[Math.max(0, Math.min(this.entries.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)))];
      if (next) this.select(next.hash);
    });
    this.filesBox.addEventListener('click', (e) => { const f = e.target.closest('[data-file]'); if (f) this.openDiff(JSON.parse(f.dataset.file)); });
    n.addEventListener('click', (e) => this.onClick(e));
    n.addEventListener('keydown', (e) => this.onKey(e));
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.onClose(); }

  async open(repo, hash, path) {
    if (repo !== this.repo) {
      this.repo = repo;
      this.reset();
      this.fText.value = '';
      this.fUser.value = '';
      this.fDate.value = '';
      this.diffArea.classList.add('hidden');
      this.logBox.innerHTML = '';
      this.filesBox.innerHTML = '';
      this.infoBox.innerHTML = '';
    }
    if (path) { this.fPath.value = path; this.givenPath = path; }
    else if (this.givenPath !== null && this.fPath.value === this.givenPath) { this.fPath.value = ''; this.givenPath = null; }
    this.node.classList.remove('hidden');
    this.drawHead();
    this.node.focus();
    await this.readSide();
    await this.loadLog(false, hash);
  }

  async readSide() {
    const repo = this.repo;
    const [branches, authors, info] = await Promise.all([
      invoke('gv_branches', { path: repo }).catch((e) => { this.ctx.log('warn', 'git view branches: ' + errText(e)); return []; }),
      invoke('gv_authors', { path: repo }).catch(() => []),
      invoke('git_repos', { roots: [repo] }).then((l) => l[0] || null).catch((e) => { this.ctx.log('warn', 'git view status: ' + errText(e)); return null; }),
    ]);
    if (repo !== this.repo) return;
    this.branches = branches;
    this.authors = authors;
    this.info = info;
    const user = this.fUser.value;
    this.fUser.replaceChildren(el('option', { value: '' }, 'User: all'), ...authors.map((a) => el('option', { value: a }, a)));
    this.fUser.value = authors.includes(user) ? user : '';
    this.drawHead();
    this.drawBranches();
  }

  filters() {
    return { branch: this.branchFilter, text: this.fText.value, author: this.fUser.value, since: this.fDate.value, path: this.fPath.value };
  }

  async loadLog(append = false, pick = null) {
    const repo = this.repo;
    const seq = ++this.logSeq;
    this.loadingLog = true;
    if (!append) { this.logBox.innerHTML = ''; this.logBox.appendChild(el('div', { class: 'hint' }, 'Loading…')); }
    let page;
    try {
      page = await invoke('gv_log', { path: repo, query: logQuery(this.filters(), append ? this.entries.length : 0) });
    } catch (e) {
      if (seq !== this.logSeq || repo !== this.repo) return;
      this.loadingLog = false;
      this.more = false;
      this.logBox.replaceChildren(el('div', { class: 'err' }, errText(e)));
      return;
    }
    if (seq !== this.logSeq || repo !== this.repo) return;
    this.loadingLog = false;
    const from = append ? this.entries.length : 0;
    this.entries = append ? [...this.entries, ...page] : page;
    this.more = page.length === PAGE_SIZE;
    this.drawLog(from);
    if (append) return;
    const want = pick ? this.entries.find((x) => x.hash === pick || x.short === pick) : null;
    if (want) this.select(want.hash);
    else if (pick || !this.selected || !this.entries.some((x) => x.hash === this.selected)) { if (this.entries[0]) this.select(this.entries[0].hash); }
    else this.markSelected();
  }

  // ---- drawing -------------------------------------------------------------------

  drawHead() {
    const h = this.head;
    h.innerHTML = '';
    const r = this.info;
    const act = (key, label, attrs = {}) => el('button', { dataset: { gact: key }, ...attrs }, ...[label].flat());
    h.append(el('b', {}, '⎇ ' + baseName(this.repo)), el('span', { class: 'hint' }, this.repo || ''));
    if (this.note) h.append(el('span', { class: 'note ' + (this.note.ok ? 'ok' : 'err'), title: this.note.text }, this.note.text.split('\n')[0]));
    else if (this.acting) h.append(el('span', { class: 'hint' }, this.acting + '…'));
    if (r) {
      h.append(...[
        act('fetch', 'Fetch', { disabled: !r.has_remote || !!this.acting }),
        act('pull', r.behind ? ['Pull ', icon('down'), `${r.behind}`] : 'Pull', { disabled: !r.upstream || !!this.acting, title: 'Fast-forward only - never merges' }),
        act('push', r.ahead ? ['Push ', icon('up'), `${r.ahead}`] : 'Push', { disabled: !r.has_remote || !!this.acting }),
        act('commit', 'Commit window' + (r.changes ? ` ●${r.changes}` : ''), { disabled: !!this.acting }),
        this.ctx.review ? act('review', 'Review', { title: 'Claude reviews what is new since the last review: new commits and uncommitted work. Read-only.' }) : null,
        act('session', [icon('plus'), ' Session'], { title: 'Start a Claude session in this repository' })].filter(Boolean));
    }
    h.append(el('span', { class: 'spacer' }), act('refresh', 'Refresh', { title: 'Reload branches and log' }),
      act('close', [icon('close'), ' Close'], { title: 'Back to the session (Esc)' }));
  }

  drawBranches() {
    const list = this.branchList;
    list.innerHTML = '';
    for (const x of branchEntries(this.branches, this.branchSearch.value)) {
      if (x.kind === 'heading') { list.appendChild(el('div', { class: 'gvbh' }, x.text)); continue; }
      if (x.kind === 'subheading') { list.appendChild(el('div', { class: 'gvbs' }, x.text)); continue; }
      if (x.kind === 'none') { list.appendChild(el('div', { class: 'hint' }, x.text)); continue; }
      const on = x.value === this.branchFilter ? ' on' : '';
      if (x.kind === 'item') { list.appendChild(el('div', { class: 'gvb' + on, dataset: { branch: x.value } }, x.text)); continue; }
      const look = branchLook(x.branch);
      list.appendChild(el('div', { class: 'gvb' + on, title: look.title, dataset: { branch: x.value } },
        el('span', { class: 'sign' }, look.sign), ' ', x.text,
        look.ahead ? el('span', { class: 'badge', title: look.ahead.title }, icon('up'), look.ahead.text) : null,
        look.behind ? el('span', { class: 'badge', title: look.behind.title }, icon('down'), look.behind.text) : null,
        look.gone ? el('span', { class: 'badge gone' }, 'gone') : null));
    }
    const opts = [el('option', { value: '' }, 'Branch: all'), el('option', { value: 'HEAD' }, 'HEAD'), ...this.branches.map((b) => el('option', { value: b.name }, b.name))];
    this.fBranch.replaceChildren(...opts);
    this.fBranch.value = this.branchFilter;
  }

  badges(refs) {
    return (refs || []).map((ref) => { const b = refBadge(ref); return el('span', { class: 'ref ' + b.kind, title: b.title }, b.text); });
  }

  // Draws the log; with `from`, the entries from that one on are a new page:
  // their graph rows are added to those already built.
  drawLog(from = 0) {
    const box = this.logBox;
    const top = box.scrollTop;
    const f = this.filters();
    if (!this.entries.length) { this.dropBlocks(0); box.replaceChildren(el('div', { class: 'hint' }, noCommitsText(f))); return; }
    if (!from || !this.graph) this.graph = isFiltered(f) ? null : graphBuilder();
    if (this.graph) this.graph.add(this.entries.slice(from ? this.graph.rows.length : 0));
    if (this.logSpace.parentNode !== box) box.replaceChildren(this.logSpace);
    this.logSpace.style.height = `${this.entries.length * ROW_H + (this.more ? ROW_H : 0)}px`;
    if (this.more) { this.logMore.style.top = `${this.entries.length * ROW_H}px`; this.logSpace.append(this.logMore); }
    else this.logMore.remove();
    box.scrollTop = top;
    // A wider graph redraws every block; a new page only the block it completes.
    const width = this.graph ? lanesWidth(this.graph.width) : 0;
    this.dropBlocks(!from || width !== this.blockWidth ? 0 : Math.floor(from / BLOCK));
    this.blockWidth = width;
    this.drawRows();
  }

  dropBlocks(fromBlock) {
    for (const [k, node] of this.blocks) if (k >= fromBlock) { node.remove(); this.blocks.delete(k); }
  }

  // Keeps the blocks of rows in view (and a few spare rows around them) drawn: blocks
  // that scrolled away are dropped, those that came near are made.
  drawRows() {
    const box = this.logBox;
    if (this.logSpace.parentNode !== box) return;
    // Before the first layout the box has no height: the window's height stands in.
    const height = box.clientHeight || window.innerHeight || 800;
    const [first, end] = rowWindow(box.scrollTop, height, this.entries.length);
    const lo = Math.floor(first / BLOCK);
    const hi = end > first ? Math.floor((end - 1) / BLOCK) : lo - 1;
    for (const [k, node] of this.blocks) if (k < lo || k > hi) { node.remove(); this.blocks.delete(k); }
    for (let k = lo; k <= hi; k++) {
      if (this.blocks.has(k)) continue;
      const node = this.drawBlock(k);
      this.blocks.set(k, node);
      this.logRows.appendChild(node);
    }
  }

  drawBlock(k) {
    const start = k * BLOCK;
    const end = Math.min(this.entries.length, start + BLOCK);
    const width = this.blockWidth;
    const node = el('div', { class: 'gvblock', style: `top:${start * ROW_H}px` });
    if (this.graph) node.appendChild(this.graphBlock(start, end, width));
    const now = Date.now();
    for (let i = start; i < end; i++) {
      const e = this.entries[i];
      const row = el('div', { class: 'gvrow' + (e.pushed ? '' : ' unpushed') + (e.hash === this.selected ? ' sel' : ''), dataset: { hash: e.hash },
        title: `${e.subject}${e.pushed ? '' : '\nNot pushed yet'}` });
      if (this.graph) row.appendChild(el('span', { class: 'gvlanes', style: `width:${width}px` }));
      row.append(el('span', { class: 'subject' }, e.subject), ...this.badges(e.refs),
        el('span', { class: 'author', title: e.email }, e.author),
        el('span', { class: 'hash' }, e.pushed ? null : icon('up'), e.short),
        el('span', { class: 'date', title: fullDate(e.time_ms) }, logDate(e.time_ms, now)));
      node.appendChild(row);
    }
    return node;
  }

  // One picture for the graph of a block: a path per lane colour and a dot per commit.
  graphBlock(start, end, width) {
    const height = (end - start) * ROW_H;
    const s = svg('svg', { class: 'gvgraph', width, height, viewBox: `0 0 ${width} ${height}` });
    for (const [color, d] of graphPaths(this.graph.rows, start, end, LANE_COLORS)) {
      s.appendChild(svg('path', { d, class: `lane${color}`, fill: 'none', 'stroke-width': 2 }));
    }
    for (let i = start; i < end; i++) {
      const g = this.graph.rows[i];
      s.appendChild(svg('circle', { cx: laneX(g.lane), cy: (i - start) * ROW_H + ROW_H / 2, r: 4, class: `dot lane${g.color % LANE_COLORS}`, 'data-hash': this.entries[i].hash }));
    }
    return s;
  }

  markSelected() {
    for (const r of this.logRows.querySelectorAll('.gvrow.sel')) r.classList.remove('sel');
    const i = this.entries.findIndex((x) => x.hash === this.selected);
    if (i < 0 || this.logSpace.parentNode !== this.logBox) return;
    // Brought into view the way scrollIntoView's "nearest" would, by the row's place in the list.
    const box = this.logBox;
    const height = box.clientHeight;
    if (i * ROW_H < box.scrollTop) box.scrollTop = i * ROW_H;
    else if (height && (i + 1) * ROW_H > box.scrollTop + height) box.scrollTop = (i + 1) * ROW_H - height;
    this.drawRows();
    for (const r of this.logRows.querySelectorAll('.gvrow')) if (r.dataset.hash === this.selected) r.classList.add('sel');
  }

  // ---- one commit ------------------------------------------------------------------

  async select(hash) {
    const repo = this.repo;
    const seq = ++this.seq;
    this.selected = hash;
    this.markSelected();
    this.filesBox.replaceChildren(el('div', { class: 'hint' }, 'Loading…'));
    try {
      const [files, detail] = await Promise.all([
        this.files.get(hash) || invoke('gv_files', { path: repo, hash }),
        this.details.get(hash) || invoke('gv_detail', { path: repo, hash }),
      ]);
      if (seq !== this.seq || repo !== this.repo) return;
      this.files.set(hash, files);
      this.details.set(hash, detail);
    } catch (e) {
      if (seq !== this.seq || repo !== this.repo) return;
      this.filesBox.replaceChildren(el('div', { class: 'err' }, errText(e)));
      return;
    }
    this.drawDetails();
    this.lookUpOrigin(hash).then(() => { if (seq === this.seq) this.drawDetails(); });
    const files = this.files.get(hash);
    const keep = this.diffFile && files.find((f) => f.path === this.diffFile.path);
    if (keep) this.openDiff(keep); else this.closeDiff();
  }

  async lookUpOrigin(hash) {
    if (this.origins.has(hash)) return this.origins.get(hash);
    if (!this.ctx.origin) return undefined;
    let origin = null;
    try { origin = (await this.ctx.origin(this.repo, hash)) || null; } catch (e) { this.ctx.log('warn', 'commit origin: ' + errText(e)); }
    this.origins.set(hash, origin);
    return origin;
  }

  originNode(hash) {
    if (!this.ctx.origin) return null;
    const o = originText(this.origins.get(hash), (id) => this.ctx.sessionName(id));
    const line = el('div', { class: 'origin' });
    if (o.text) { line.textContent = o.text; return line; }
    line.append(...['Made in session ', el('b', {}, o.name), o.label ? `: ${o.label}` : '',
      el('button', { dataset: { gact: 'open-session', session: o.session }, title: 'Open that session' }, 'Open session'),
      o.turn !== null && this.ctx.openTurn ? el('button', { dataset: { gact: 'show-turn', session: o.session, turn: String(o.turn) }, title: 'What that prompt changed' }, 'Show that turn') : null].filter(Boolean));
    return line;
  }

  drawDetails() {
    const hash = this.selected;
    const files = this.files.get(hash) || [];
    const d = this.details.get(hash);
    const fb = this.filesBox;
    fb.innerHTML = '';
    if (!files.length) fb.appendChild(el('div', { class: 'hint' }, 'No file changes (merge or empty commit).'));
    else {
      for (const r of treeRows(fileTree(files))) {
        const style = `padding-left:${r.indent}px`;
        if (r.kind === 'root') fb.appendChild(el('div', { class: 'gvtree', style }, iconEl('folder'), ' ' + r.text));
        else if (r.kind === 'folder') fb.appendChild(el('div', { class: 'gvtree', style }, iconEl('folder'), ` ${r.name} `, el('span', { class: 'hint' }, String(r.count))));
        else {
          fb.appendChild(el('div', { class: 'gvtree file' + (this.diffFile?.path === r.file.path ? ' sel' : ''), style, title: r.title,
            dataset: { file: JSON.stringify({ path: r.file.path, old_path: r.file.old_path || null, status: r.file.status }) } },
          r.name, r.file.old_path ? ` ← ${shownPath(r.file.old_path)}` : ''));
        }
      }
    }
    const info = this.infoBox;
    info.innerHTML = '';
    if (!d) return;
    const entry = this.entries.find((x) => x.hash === hash);
    const local = entry ? isLocal(entry, this.branches) : false;
    info.append(
      el('button', { dataset: { gact: 'reword' }, title: local ? "Edit this commit's message (F2)" : 'Already pushed - view the message (F2). Editing it would need a force-push.' }, local ? 'Edit message' : 'View message'),
      el('pre', { class: 'gvmsg' }, d.message),
      this.originNode(hash) || '',
      el('div', { class: 'hint' }, `${d.hash.slice(0, 8)} ${d.author} <${d.email}> on ${fullDate(d.author_ms)}`));
    const c = committedLine(d);
    if (c) info.append(el('div', { class: 'hint' }, `committed${c.by ? ` by ${c.by}` : ''} on ${fullDate(c.ms)}`));
    info.append(el('div', {}, ...this.badges(d.refs)));
    const bl = branchesLine(d.branches);
    if (bl) info.append(el('div', { class: 'hint' }, bl));
  }

  // ---- diff and blame -------------------------------------------------------------------

  async openDiff(file) {
    const repo = this.repo;
    const hash = this.selected;
    const seq = ++this.diffSeq;
    this.diffFile = file;
    this.blame = null;
    this.diffArea.classList.remove('hidden');
    const name = shownPath(file.old_path && file.old_path !== file.path ? `${file.old_path} → ${file.path}` : file.path);
    const ws = el('label', { class: 'toggle' }, el('input', { type: 'checkbox', id: 'gvWs' }), ' Ignore whitespace');
    ws.querySelector('input').checked = this.ignoreWs;
    this.diffCount = el('span', { class: 'hint', id: 'gvChanges' });
    this.blameBar = el('div', { class: 'gvblame hidden' });
    this.diffBody = el('div', { class: 'diffbox', title: 'Click a line number on the right to see which commit and session wrote that line' }, el('div', { class: 'hint' }, 'Loading…'));
    this.diffArea.replaceChildren(el('div', { class: 'gvdiffbar' },
      el('button', { dataset: { gact: 'prev-change' }, title: 'Previous change (Shift+F7)' }, icon('up')),
      el('button', { dataset: { gact: 'next-change' }, title: 'Next change (F7)' }, icon('down')),
      el('span', { class: 'path' }, name), this.diffCount, ws,
      el('button', { dataset: { gact: 'close-diff' }, title: 'Close the diff' }, icon('close'))), this.blameBar, this.diffBody);
    ws.querySelector('input').addEventListener('change', (e) => { this.ignoreWs = e.target.checked; this.openDiff(file); });
    this.diffBody.addEventListener('click', (e) => this.onDiffClick(e));
    for (const r of this.filesBox.querySelectorAll('.gvtree.file')) r.classList.toggle('sel', JSON.parse(r.dataset.file).path === file.path);
    let diff;
    try {
      diff = await invoke('gv_diff', { path: repo, hash, file: file.path, oldFile: file.old_path || null, ignoreWs: this.ignoreWs });
    } catch (e) {
      if (seq !== this.diffSeq) return;
      this.diffBody.replaceChildren(el('div', { class: 'err' }, errText(e)));
      return;
    }
    if (seq !== this.diffSeq || repo !== this.repo || hash !== this.selected) return;
    this.diff = diff;
    this.changes = drawDiff(this.diffBody, diff, diff.base || '(new file)', hash.slice(0, 8));
    this.chgIndex = 0;
    if (!diff.note) {
      this.diffCount.textContent = changesLabel(this.changes);
      if (this.changes) this.step(0);
    }
  }

  closeDiff() {
    this.diffFile = null;
    this.diff = null;
    this.diffArea.classList.add('hidden');
    this.diffArea.innerHTML = '';
    for (const r of this.filesBox.querySelectorAll('.gvtree.file.sel')) r.classList.remove('sel');
  }

  step(by) {
    if (!this.changes) return;
    this.chgIndex = Math.max(1, Math.min(this.changes, (this.chgIndex || 0) + by || 1));
    showChange(this.diffBody, this.chgIndex, true);
  }

  async onDiffClick(e) {
    const num = e.target.closest('.dn');
    if (!num || !num.textContent) return;
    const row = num.parentElement;
    if (num !== row.children[2]) return; // right-hand numbers only
    const line = Number(num.textContent);
    const repo = this.repo;
    const hash = this.selected;
    const file = this.diffFile.path;
    const seq = ++this.blameSeq;
    const closeBtn = el('button', { dataset: { gact: 'close-blame' }, title: 'Close' }, icon('close'));
    this.blameBar.classList.remove('hidden');
    this.blameBar.replaceChildren(`Line ${line}: looking it up...`);
    let info;
    try {
      info = await invoke('blame_line', { repo, rev: hash, file, line });
    } catch (err) {
      if (seq !== this.blameSeq) return;
      this.blameBar.replaceChildren(el('span', { class: 'err' }, errText(err)), closeBtn);
      return;
    }
    if (seq !== this.blameSeq || repo !== this.repo || hash !== this.selected) return;
    this.blame = { line, info };
    const draw = () => {
      if (seq !== this.blameSeq) return;
      this.blameBar.replaceChildren(`Line ${line} is from `, el('code', {}, info.short), ' ', el('b', {}, info.summary), ` ${info.author}, ${fullDate(info.time_ms)}`,
        info.uncommitted ? '' : el('button', { dataset: { gact: 'show-commit', hash: info.hash }, title: 'Select that commit in the log' }, 'Show commit'),
        info.uncommitted ? '' : this.originNode(info.hash) || '', closeBtn);
    };
    draw();
    if (!info.uncommitted) this.lookUpOrigin(info.hash).then(draw);
  }

  async showCommit(hash) {
    if (!this.entries.some((x) => x.hash === hash)) {
      this.fText.value = hash.slice(0, 12);
      await this.loadLog(false, hash);
      return;
    }
    this.select(hash);
  }

  // ---- actions and keys ---------------------------------------------------------------------

  async onClick(e) {
    const b = e.target.closest('button[data-gact]');
    if (!b) return;
    const repo = this.repo;
    switch (b.dataset.gact) {
      case 'fetch': case 'pull': case 'push': {
        if (this.acting || !this.info) return;
        this.acting = b.dataset.gact;
        this.note = null;
        this.drawHead();
        const result = await repoAction(this.ctx, this.info, b.dataset.gact);
        this.acting = '';
        if (result && repo === this.repo) {
          this.note = result;
          this.files.clear();
          this.details.clear();
          await this.readSide();
          await this.loadLog();
          this.ctx.onChanged(repo);
        }
        this.drawHead();
        break;
      }
      case 'commit': this.ctx.commit(repo); break;
      case 'review': this.ctx.review?.(repo); break;
      case 'session': this.ctx.newSessionIn(repo); break;
      case 'refresh': this.files.clear(); this.details.clear(); await this.readSide(); await this.loadLog(); break;
      case 'close': this.close(); break;
      case 'reword': this.editMessage(); break;
      case 'open-session': this.ctx.openSession(b.dataset.session); break;
      case 'show-turn': this.ctx.openTurn?.(b.dataset.session, Number(b.dataset.turn)); break;
      case 'prev-change': this.step(-1); break;
      case 'next-change': this.step(1); break;
      case 'close-diff': this.closeDiff(); break;
      case 'close-blame': this.blameSeq++; this.blameBar.classList.add('hidden'); break;
      case 'show-commit': this.showCommit(b.dataset.hash); break;
      default: break;
    }
  }

  onKey(e) {
    const inField = e.target.closest('input, select, textarea');
    if (e.key === 'F7') { e.preventDefault(); this.step(e.shiftKey ? -1 : 1); return; }
    if (e.key === 'Escape' && !inField) {
      e.preventDefault();
      if (this.diffFile) this.closeDiff(); else this.close();
    }
  }

  editMessage() {
    const hash = this.selected;
    const d = this.details.get(hash);
    if (!hash || !d) return;
    const index = this.entries.findIndex((x) => x.hash === hash);
    const entry = this.entries[index];
    const local = entry ? isLocal(entry, this.branches) : false;
    const repo = this.repo;
    this.ctx.reword({
      repo, repoName: baseName(repo), hash, short: hash.slice(0, 8), pushed: !local, message: d.message,
      later: newerCount(this.entries, index, this.branches, this.filters()),
      onSaved: async () => {
        if (repo !== this.repo) return;
        this.files.clear();
        this.details.clear();
        await this.readSide();
        await this.loadLog();
        const at = this.entries[index] || this.entries[0];
        if (at) this.select(at.hash);
        this.ctx.onChanged(repo);
      },
    });
  }
}
