// The commit window: one repository's uncommitted files grouped by the
// session that last edited them, its shelves and a commit box on the left;
// the chosen file's hunks, whole-file diff or merge editor on the right.
// Lists, texts and the merge rules come from commit-model.js.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { drawDiff } from './diff.js';
import { installSplitHandles } from './diff.js';
import { shownPath } from './model.js';
import { commitDraft } from './git-panel.js';
import {
  DRAFTS, stageState, statusLetter, fileTitle, baseName, folderOf, groupTick, commitBlocker, nFiles,
} from './git-model.js';
import {
  nHunks, nConflicts, ownerGroups, headText, operationText, shelfAge, pickSelection, fileReads, autoPick, blockResult,
  wholeFile, undecided, typedChoice, settleRest, simpleNote, foldedText, resultRows, wholeSideChoice, keepChoices,
} from './commit-model.js';

const tickBox = (state, attrs) => {
  const box = el('input', { type: 'checkbox', ...attrs });
  box.checked = state === 'all';
  box.dataset.part = state === 'part' || state === 'some' ? '1' : '';
  return box;
};

export class CommitView {
  // ctx: onClose, onChanged, confirm, askText, sessionName, openSession, openLog, openHistory (or null),
  //      owners (repo, paths → records, or null when who-edited-what is not kept), activity, log.
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('commitview');
    this.repo = null;
    this.status = null;
    this.owners = [];
    this.shelves = [];
    this.sel = null;
    this.hunks = { staged: null, unstaged: null };
    this.diff = null;
    this.conflict = null;
    this.choices = new Map();
    this.sideBySide = false;
    this.note = null;
    this.busy = '';
    this.seq = 0;
    this.node.innerHTML = '';
    this.head = el('div', { class: 'cmhead' });
    this.left = el('div', { class: 'cmleft' });
    this.right = el('div', { class: 'cmright' });
    this.node.append(this.head, el('div', { class: 'cmbody' }, this.left,
      el('div', { class: 'split x', dataset: { split: '--cm-left', of: 'prev', min: '240', max: '900' } }), this.right));
    installSplitHandles(this.node);
    this.node.addEventListener('click', (e) => this.onClick(e));
    this.node.addEventListener('change', (e) => this.onTick(e));
    this.node.addEventListener('input', (e) => this.onType(e));
    this.node.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.ctrlKey && e.target.id === 'cmMessage') { e.preventDefault(); this.commit(false); return; }
      if (e.key === 'Escape' && !e.target.closest('input, textarea, select')) { e.preventDefault(); this.close(); }
    });
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentRepo() { return this.repo; }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.onClose(); }

  open(repo, file) {
    if (repo !== this.repo) {
      this.repo = repo;
      this.status = null;
      this.sel = null;
      this.note = null;
      this.clearContent();
      this.choices = new Map();
    }
    if (file) { this.sel = file; this.clearContent(); }
    this.node.classList.remove('hidden');
    this.draw();
    this.node.focus();
    return this.refresh();
  }

  clearContent() {
    this.hunks = { staged: null, unstaged: null };
    this.diff = null;
    this.conflict = null;
  }

  file(path = this.sel) { return (this.status?.files || []).find((f) => f.path === path) || null; }

  async refresh() {
    const repo = this.repo;
    if (!repo) return;
    const scrollList = this.left.scrollTop;
    const scrollRight = this.right.scrollTop;
    const before = this.sel;
    let status = null;
    try { status = await invoke('work_status', { repo }); } catch (e) {
      if (repo !== this.repo) return;
      this.status = null;
      this.note = { ok: false, text: errText(e) };
    }
    if (repo !== this.repo) return;
    if (status) {
      const paths = status.files.map((f) => f.path);
      const [owners, shelves] = await Promise.all([
        this.ctx.owners ? this.ctx.owners(repo, paths).catch(() => []) : [],
        invoke('shelf_list', { repo }).catch(() => []),
      ]);
      if (repo !== this.repo) return;
      this.status = status;
      this.owners = owners || [];
      this.shelves = shelves || [];
      const sel = pickSelection(status.files, this.sel);
      if (sel !== this.sel) { this.sel = sel; this.clearContent(); }
    }
    this.draw();
    await this.loadFile();
    this.left.scrollTop = scrollList;
    if (this.sel === before) this.right.scrollTop = scrollRight;
  }

  async loadFile() {
    const repo = this.repo;
    const f = this.file();
    const seq = ++this.seq;
    if (!f) { this.drawRight(); return; }
    const current = () => seq === this.seq && repo === this.repo;
    try {
      if (f.conflict) {
        const view = await invoke('conflict_read', { repo, file: f.path });
        if (!current()) return;
        this.choices = keepChoices(this.conflict, view, this.choices);
        this.hunks = { staged: null, unstaged: null };
        this.diff = null;
        this.conflict = view;
      } else {
        const reads = fileReads(f, this.sideBySide);
        const [staged, unstaged, diff] = await Promise.all([
          reads.stagedHunks ? invoke('work_hunks', { repo, file: f.path, staged: true }) : null,
          reads.unstagedHunks ? invoke('work_hunks', { repo, file: f.path, staged: false }) : null,
          reads.diff ? invoke('work_diff', { repo, file: f.path, staged: reads.diff.staged, ignoreWs: false }) : null,
        ]);
        if (!current()) return;
        this.conflict = null;
        this.hunks = { staged, unstaged };
        this.diff = diff;
      }
    } catch (e) {
      if (!current()) return;
      this.clearContent();
      this.note = { ok: false, text: errText(e) };
      this.drawLeft();
    }
    this.drawRight();
  }

  async run(word, action) {
    this.busy = word;
    this.drawHead();
    try {
      const result = await action();
      this.note = typeof result === 'string' ? { ok: true, text: result } : null;
    } catch (e) {
      this.note = { ok: false, text: errText(e) };
    }
    this.busy = '';
    await this.refresh();
    this.ctx.onChanged(this.repo);
  }

  // ---- drawing -----------------------------------------------------------------

  draw() {
    this.drawHead();
    this.drawLeft();
    this.drawRight();
  }

  drawHead() {
    const text = this.busy ? `${this.busy}...` : this.status ? headText(this.repo, this.status) : baseName(this.repo);
    this.head.innerHTML = '';
    this.head.append(...[el('h2', {}, 'Commit'), el('span', { class: 'hint', id: 'cmHeadText' }, text),
      el('span', { class: 'spacer' }),
      el('button', { dataset: { act: 'refresh' } }, 'Refresh'),
      this.ctx.openHistory ? el('button', { dataset: { act: 'history' }, title: 'Snapshots of this folder: bring back a file as it was, even one that was never committed' }, 'Local history') : null,
      el('button', { dataset: { act: 'log' }, title: 'Branches, commit graph and diffs' }, 'Log'),
      el('button', { dataset: { act: 'close' } }, 'Close')].filter(Boolean));
  }

  fileRow(f) {
    const st = stageState(f);
    return el('div', { class: 'cmfile' + (f.path === this.sel ? ' sel' : ''), title: fileTitle(f), dataset: { file: f.path } },
      f.conflict ? el('span', { class: 'conflict' }, '!')
        : tickBox(st, { title: st === 'part' ? 'Partly staged - tick to stage all of it' : 'Include this file in the commit', dataset: { path: f.path } }),
      f.conflict ? null : el('span', { class: 'letter' }, statusLetter(f)),
      el('span', { class: 'fname' }, shownPath(baseName(f.path))), el('span', { class: 'folder' }, shownPath(folderOf(f.path))));
  }

  drawLeft() {
    const box = this.left;
    box.innerHTML = '';
    const s = this.status;
    if (this.note) box.appendChild(el('div', { class: 'note ' + (this.note.ok ? 'ok' : 'err'), id: 'cmNote' }, this.note.text));
    if (!s) {
      if (!this.note) box.appendChild(el('div', { class: 'hint' }, 'Loading...'));
      return;
    }
    const op = operationText(s);
    if (op) box.appendChild(el('div', { class: 'note ' + (op.ok ? 'ok' : 'err') }, op.text));
    const conflicts = s.files.filter((f) => f.conflict);
    if (conflicts.length) {
      box.appendChild(el('div', { class: 'cmgroup' }, el('span', {}, 'Conflicts'), el('span', { class: 'hint' }, ` ${conflicts.length}`)));
      for (const f of conflicts) box.appendChild(this.fileRow(f));
    }
    const groups = ownerGroups(s.files, this.owners, (id) => this.ctx.sessionName(id));
    this.groups = groups;
    groups.forEach((g, i) => {
      box.appendChild(el('div', { class: 'cmgroup' },
        tickBox(groupTick(g.files), { title: 'Include every file of this list', dataset: { group: String(i) } }),
        g.session ? el('a', { href: '#', dataset: { session: g.session }, title: 'Open this session' }, g.title) : el('span', {}, g.title),
        el('span', { class: 'hint' }, ` ${g.files.length}`),
        el('button', { dataset: { act: 'shelve', group: String(i) }, title: 'Put these changes away as a named stash; the files go back to their committed state' }, 'Shelve')));
      for (const f of g.files) box.appendChild(this.fileRow(f));
    });
    if (!s.files.length) box.appendChild(el('div', { class: 'hint' }, 'No uncommitted changes in this repository.'));
    if (this.shelves.length) {
      box.appendChild(el('div', { class: 'cmgroup' }, el('span', {}, 'Shelved'), el('span', { class: 'hint' }, ` ${this.shelves.length}`)));
      for (const sh of this.shelves) {
        box.appendChild(el('div', { class: 'cmshelf', title: sh.files.map((f) => shownPath(f.path)).join('\n') },
          el('span', { class: 'fname' }, sh.name), el('span', { class: 'hint' }, ` ${nFiles(sh.files.length)} - ${shelfAge(sh.time_ms)}`),
          el('button', { dataset: { act: 'unshelve', id: sh.id }, title: 'Bring these changes back into the working tree' }, 'Unshelve'),
          el('button', { dataset: { act: 'dropshelf', id: sh.id }, title: 'Delete this shelf for good' }, 'Delete')));
      }
    }
    const msg = el('textarea', { id: 'cmMessage', rows: 4, placeholder: 'Commit message. Ctrl+Enter commits.' });
    msg.value = DRAFTS.get(this.repo);
    box.appendChild(msg);
    box.appendChild(this.commitBar());
    for (const b of box.querySelectorAll('input[type=checkbox]')) b.indeterminate = b.dataset.part === '1';
  }

  commitBar() {
    const reason = commitBlocker(this.status, DRAFTS.get(this.repo));
    const blocked = reason !== '' || !!this.busy;
    return el('div', { class: 'cmcommit', id: 'cmCommitBar' },
      el('span', { class: 'hint' }, reason || ''),
      el('button', { dataset: { act: 'commit-push' }, title: 'Commit what is ticked, then push', disabled: blocked || !this.status?.has_remote }, 'Commit and push'),
      el('button', { class: 'primary', dataset: { act: 'commit' }, title: 'Commit what is ticked (Ctrl+Enter)', disabled: blocked }, 'Commit'));
  }

  drawRight() {
    const box = this.right;
    box.innerHTML = '';
    const f = this.file();
    if (!f) {
      box.appendChild(el('div', { class: 'hint' }, this.status?.files.length ? 'Pick a file to see its changes.' : 'Nothing to commit.'));
      return;
    }
    if (f.conflict) { this.drawMerge(box, f); return; }
    const isNew = f.unstaged === '?';
    const side = el('label', { class: 'toggle', title: 'Whole file, old and new next to each other' },
      el('input', { type: 'checkbox', id: 'cmSideBySide' }), ' Side by side');
    side.querySelector('input').checked = this.sideBySide;
    box.appendChild(el('div', { class: 'cmbar' }, el('span', { class: 'path' }, f.old_path ? `${shownPath(f.old_path)} -> ${shownPath(f.path)}` : shownPath(f.path)), isNew ? null : side));
    const content = el('div', { class: 'cmcontent' });
    box.appendChild(content);
    if (isNew) {
      if (!this.diff) { content.appendChild(el('div', { class: 'hint' }, 'Loading...')); return; }
      content.appendChild(el('div', { class: 'hint' }, 'New file - tick it on the left to include all of it'));
      drawDiff(content.appendChild(el('div', { class: 'diffbox' })), this.diff, '', 'new file');
      return;
    }
    if (this.sideBySide) {
      if (!this.diff) { content.appendChild(el('div', { class: 'hint' }, 'Loading...')); return; }
      drawDiff(content.appendChild(el('div', { class: 'diffbox' })), this.diff, this.diff.base, f.unstaged ? 'working file' : 'staged');
      return;
    }
    if (!this.hunks.staged && !this.hunks.unstaged) { content.appendChild(el('div', { class: 'hint' }, 'Loading...')); return; }
    for (const [staged, h] of [[true, this.hunks.staged], [false, this.hunks.unstaged]]) {
      if (!h || (!h.hunks.length && !h.note)) continue;
      content.appendChild(el('div', { class: 'cmside' }, el('b', {}, staged ? 'In the next commit' : 'Not staged'), el('span', { class: 'hint' }, ` ${nHunks(h.hunks.length)}`)));
      if (!h.hunks.length) { content.appendChild(el('div', { class: 'hint' }, h.note)); continue; }
      for (const hunk of h.hunks) {
        const box2 = el('input', { type: 'checkbox', dataset: { hunk: String(hunk.index), header: hunk.header, staged: staged ? '1' : '' } });
        box2.checked = staged;
        content.appendChild(el('div', { class: 'hunk' },
          el('div', { class: 'hunkhead' }, box2, el('code', {}, hunk.header), el('span', { class: 'add' }, ` +${hunk.adds}`), el('span', { class: 'del' }, ` -${hunk.dels}`)),
          el('div', { class: 'hunklines' }, hunk.lines.map((l) => el('div', { class: 'hl ' + l.kind },
            el('span', { class: 'dn' }, l.old_no ?? ''), el('span', { class: 'dn' }, l.new_no ?? ''), el('span', { class: 'dt' }, l.text === '' ? ' ' : l.text))))));
      }
    }
  }

  drawMerge(box, f) {
    const c = this.conflict;
    const bar = el('div', { class: 'cmbar' }, el('span', { class: 'path' }, shownPath(f.path)));
    box.appendChild(bar);
    if (!c) { box.appendChild(el('div', { class: 'hint' }, 'Loading...')); return; }
    const whole = wholeSideChoice(c.kind);
    if (whole) {
      box.appendChild(el('div', { class: 'merge' }, el('p', {}, whole.text),
        el('button', { dataset: { act: 'take', side: 'ours' } }, whole.ours),
        el('button', { dataset: { act: 'take', side: 'theirs' } }, whole.theirs)));
      return;
    }
    const left = undecided(c.blocks, this.choices);
    bar.append(el('span', { class: 'hint', id: 'mergeCount' }, `${nConflicts(c.conflicts)}, ${left} to decide`),
      el('button', { dataset: { act: 'simple' }, title: 'Settle the conflicts that need no decision: both sides made the same change, or only one side changed' }, 'Resolve the simple ones'),
      el('button', { dataset: { act: 'rest', side: 'ours' }, title: 'Use your lines in every conflict that is still open' }, 'Rest: yours'),
      el('button', { dataset: { act: 'rest', side: 'theirs' }, title: 'Use the incoming lines in every conflict that is still open' }, 'Rest: theirs'),
      el('button', { class: 'primary', id: 'mergeSave', dataset: { act: 'save-merge' }, disabled: left > 0,
        title: left > 0 ? 'Decide every conflict first' : 'Write the file and mark it resolved' }, 'Save and mark resolved'));
    const lines = (list) => (list.length ? list.map((l) => el('div', { class: 'ml' }, l === '' ? ' ' : l)) : [el('div', { class: 'hint' }, '(nothing here)')]);
    const editor = el('div', { class: 'merge' });
    c.blocks.forEach((b, i) => {
      if (b.type === 'text') {
        const fold = foldedText(b.lines);
        editor.appendChild(el('div', { class: 'mtext' }, lines(fold.head),
          fold.hidden ? el('div', { class: 'hint' }, `${fold.hidden} more lines both sides agree on`) : null, fold.tail.length ? lines(fold.tail) : null));
        return;
      }
      const choice = this.choices.get(i);
      const result = blockResult(b, choice);
      const text = el('textarea', { rows: resultRows(result || []), placeholder: 'Pick a side, take both, or type the result here', dataset: { block: String(i) } });
      text.value = (result || []).join('\n');
      editor.appendChild(el('div', { class: 'mconflict' + (choice ? ' done' : ''), dataset: { block: String(i) } },
        el('div', { class: 'mcol' }, el('div', { class: 'mhead' }, 'Yours', el('button', { dataset: { act: 'pick', pick: 'ours', block: String(i) }, title: 'Use your lines' }, 'Use')), lines(b.ours)),
        el('div', { class: 'mcol' }, el('div', { class: 'mhead' }, el('span', { class: 'mstate' }, choice ? 'Result' : 'Result - not decided yet'),
          el('button', { dataset: { act: 'pick', pick: 'both', block: String(i) }, title: 'Your lines, then theirs' }, 'Both')), text,
        b.base.length ? el('details', {}, el('summary', {}, 'Before either change'), lines(b.base)) : null),
        el('div', { class: 'mcol' }, el('div', { class: 'mhead' }, 'Theirs', el('button', { dataset: { act: 'pick', pick: 'theirs', block: String(i) }, title: 'Use the incoming lines' }, 'Use')), lines(b.theirs))));
    });
    box.appendChild(editor);
  }

  // ---- input -----------------------------------------------------------------------

  onType(e) {
    if (e.target.id === 'cmMessage') {
      DRAFTS.set(this.repo, e.target.value);
      $('cmCommitBar')?.replaceWith(this.commitBar());
      return;
    }
    const i = e.target.dataset?.block;
    if (i === undefined || !this.conflict) return;
    this.choices.set(Number(i), typedChoice(e.target.value));
    e.target.closest('.mconflict')?.classList.add('done');
    const state = e.target.closest('.mcol')?.querySelector('.mstate');
    if (state) state.textContent = 'Result';
    this.updateMergeBar();
  }

  updateMergeBar() {
    const left = undecided(this.conflict.blocks, this.choices);
    const count = $('mergeCount');
    if (count) count.textContent = `${nConflicts(this.conflict.conflicts)}, ${left} to decide`;
    const save = $('mergeSave');
    if (save) { save.disabled = left > 0; save.title = left > 0 ? 'Decide every conflict first' : 'Write the file and mark it resolved'; }
  }

  onTick(e) {
    const box = e.target;
    if (box.id === 'cmSideBySide') { this.sideBySide = box.checked; this.diff = null; this.drawRight(); this.loadFile(); return; }
    if (box.type !== 'checkbox' || !this.status) return;
    const repo = this.repo;
    if (box.dataset.hunk !== undefined) {
      const staged = box.dataset.staged === '1';
      this.run('Updating', () => invoke('work_apply_hunks', { repo, file: this.sel, staged, picks: [Number(box.dataset.hunk)], headers: [box.dataset.header] }).then(() => null));
      return;
    }
    const paths = box.dataset.group !== undefined ? (this.groups[Number(box.dataset.group)]?.files || []).map((f) => f.path) : [box.dataset.path];
    this.run('Updating', () => invoke('work_stage', { repo, paths, staged: box.checked }).then(() => null));
  }

  async commit(push) {
    const repo = this.repo;
    if (this.busy || commitBlocker(this.status, DRAFTS.get(repo)) !== '') return;
    const name = baseName(repo);
    this.busy = push ? 'Committing and pushing' : 'Committing';
    this.drawHead();
    this.note = await commitDraft(this.ctx, repo, name, push);
    this.busy = '';
    this.sel = null;
    this.clearContent();
    this.draw();
    await this.refresh();
    this.ctx.onChanged(repo);
  }

  async onClick(e) {
    const link = e.target.closest('a[data-session]');
    if (link) { e.preventDefault(); this.ctx.openSession(link.dataset.session); return; }
    const b = e.target.closest('button[data-act]');
    if (b) { this.act(b); return; }
    if (e.target.closest('input, textarea')) return;
    const row = e.target.closest('.cmfile');
    if (row && row.dataset.file !== this.sel) {
      this.sel = row.dataset.file;
      this.clearContent();
      this.choices = new Map();
      this.drawLeft();
      this.drawRight();
      this.loadFile();
    }
  }

  async act(b) {
    const repo = this.repo;
    const c = this.conflict;
    switch (b.dataset.act) {
      case 'refresh': this.refresh(); break;
      case 'history': this.ctx.openHistory?.(repo); break;
      case 'log': this.ctx.openLog(repo); break;
      case 'close': this.close(); break;
      case 'commit': this.commit(false); break;
      case 'commit-push': this.commit(true); break;
      case 'shelve': {
        const g = this.groups[Number(b.dataset.group)];
        if (!g) return;
        const typed = await this.ctx.askText('Shelve these changes', `${nFiles(g.files.length)} go back to their committed state. Name the shelf so you can find it again:`, g.title);
        if (typed === null || typed === undefined) return;
        const name = typed || g.title;
        const paths = g.files.map((f) => f.path);
        this.run('Shelving', () => invoke('shelf_save', { repo, name, paths }).then(() => `Shelved ${nFiles(paths.length)} as "${name}".`));
        break;
      }
      case 'unshelve':
        this.run('Unshelving', () => invoke('shelf_apply', { repo, id: b.dataset.id }).then((r) => r.message));
        break;
      case 'dropshelf': {
        const sh = this.shelves.find((s) => s.id === b.dataset.id);
        if (!sh) return;
        if (!(await this.ctx.confirm('Delete this shelf?', `"${sh.name}" (${nFiles(sh.files.length)}) is deleted for good. The changes in it are not applied.`))) return;
        this.run('Deleting', () => invoke('shelf_drop', { repo, id: sh.id }).then(() => null));
        break;
      }
      case 'take': {
        const file = this.sel;
        const side = b.dataset.side;
        this.run('Resolving', () => invoke('conflict_take', { repo, file, side }).then(() => `${file}: kept ${side === 'ours' ? 'yours' : 'theirs'}.`));
        break;
      }
      case 'pick':
        if (!c) return;
        this.choices.set(Number(b.dataset.block), { pick: b.dataset.pick });
        this.drawRight();
        break;
      case 'simple': {
        if (!c) return;
        const n = settleRest(c.blocks, this.choices, autoPick);
        this.note = { ok: true, text: simpleNote(n) };
        this.drawLeft();
        this.drawRight();
        break;
      }
      case 'rest':
        if (!c) return;
        settleRest(c.blocks, this.choices, b.dataset.side);
        this.drawRight();
        break;
      case 'save-merge': {
        if (!c) return;
        const lines = wholeFile(c.blocks, this.choices);
        if (!lines) return;
        const file = this.sel;
        this.run('Saving', () => invoke('conflict_resolve', { repo, file, lines }).then(() => `${file} is resolved and staged.`));
        break;
      }
      default: break;
    }
  }
}
