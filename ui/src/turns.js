// The turns view: what each prompt of one session changed in its git
// repositories, the selected turn's files and the selected file's diff,
// with revert and restore. The records belong to the core's turn recorder;
// this view reads them and asks for reverts and restores.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { drawDiff, showChange, installSplitHandles } from './diff.js';
import { noteDiff } from './diff-model.js';
import { shownPath } from './model.js';
import {
  statusWord, turnSummary, pickTurn, turnDot, turnLabel, folderName, manyRepos, canRevertTurn, canRestoreTurn,
  revertNote, revertTurnText, revertFileText, files, changesCount, pathParts,
} from './turns-model.js';

const when = (ms) => new Date(ms).toLocaleString(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' });

export class TurnView {
  // ctx: { onClose, confirm (title, text), sessionName (id), rewind (session), canRewind (session), log }
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('turnview');
    this.session = null;
    this.turns = [];
    this.sel = null;
    this.file = null;
    this.diff = null;
    this.ignoreWs = false;
    this.note = null;
    this.listReq = 0;
    this.diffReq = 0;
    this.drawn = null;
    this.loading = false;
    this.node.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.close(); } });
    installSplitHandles(this.node);
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentSession() { return this.isOpen() ? this.session : null; }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.onClose(); }

  open(session, turnId = null) {
    const other = session !== this.session;
    this.session = session;
    this.sel = turnId;
    this.file = null;
    this.diff = null;
    this.note = null;
    // Another session's turns are never shown: until this session's list is in, the view is
    // drawn without any.
    if (other) {
      this.drawn = null;
      this.turns = [];
      this.loading = true;
      this.draw();
    }
    for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
    this.node.classList.remove('hidden');
    this.node.focus();
    return this.refresh();
  }

  async refresh() {
    const session = this.session;
    const req = ++this.listReq;
    let turns = [];
    try { turns = await invoke('turns_list', { session }); } catch (e) { this.ctx.log('warn', 'turns: ' + errText(e)); }
    if (req !== this.listReq || session !== this.session) return;
    this.turns = turns || [];
    this.loading = false;
    const picked = pickTurn(this.turns, this.sel);
    if (picked.cleared) {
      if (picked.note) this.note = picked.note;
      this.sel = picked.sel;
      this.file = null;
      this.diff = null;
    }
    this.draw();
    const t = this.current();
    if (t && t.after && (t.files || []).length && !this.file) this.pickFile(t.files[0].path);
  }

  current() { return this.turns.find((t) => t.id === this.sel) || null; }

  draw() {
    const t = this.current();
    const keepTurns = this.node.querySelector('.tvturns')?.scrollTop || 0;
    const keepFiles = this.drawn === this.sel ? (this.node.querySelector('.tvfiles')?.scrollTop || 0) : 0;
    this.drawn = this.sel;
    const box = this.node;
    box.innerHTML = '';
    const canRewind = this.ctx.canRewind(this.session);
    box.appendChild(el('div', { class: 'vhead' },
      el('h2', {}, 'Changes'),
      el('span', { class: 'hint' }, this.ctx.sessionName(this.session) + (t ? ' - ' + t.repo : '')),
      el('button', {
        id: 'tvRewind', disabled: !canRewind,
        title: canRewind ? 'Open Claude\'s own rewind menu in the console (conversation and code)' : 'Available when the session is running and waiting for a prompt',
        onclick: () => this.ctx.rewind(this.session),
      }, 'Rewind in Claude'),
      el('button', { id: 'tvClose', onclick: () => this.close() }, 'Close')));

    const many = manyRepos(this.turns);
    const list = el('div', { class: 'tvturns vlist' });
    if (this.loading) list.appendChild(el('p', { class: 'hint' }, 'Reading the turns…'));
    else if (!this.turns.length) {
      list.appendChild(el('p', { class: 'hint' }, 'Nothing recorded yet.'));
      list.appendChild(el('p', { class: 'hint' }, 'Each prompt you send in a git repository is snapshotted, so you can see and undo what it changed.'));
    }
    for (const x of this.turns) {
      const meta = `${when(x.started_ms)} - ${x.note ? 'not recorded' : turnSummary(x)}` + (many ? ` - ${folderName(x.repo)}` : '');
      list.appendChild(el('div', {
        class: 'vrow' + (x.id === this.sel ? ' sel' : '') + (x.kind === 'revert' ? ' revert' : ''),
        'data-turn': x.id, title: turnLabel(x),
        onclick: () => this.pickTurn(x.id),
      }, el('span', { class: 'dot ' + turnDot(x) }), el('span', { class: 'vlabel' }, turnLabel(x)), el('span', { class: 'hint' }, meta)));
    }

    const mid = el('div', { class: 'tvfiles vlist' });
    // A turn that could not be recorded has nothing to revert: only why.
    if (t && t.after && !t.note) {
      mid.appendChild(el('div', { class: 'vactions' },
        el('button', { id: 'tvRevertTurn', disabled: !canRevertTurn(t), title: 'Undo what this turn changed. Files changed again since are left alone.', onclick: () => this.revertTurn() }, 'Revert this turn'),
        el('button', { id: 'tvRestore', disabled: !canRestoreTurn(t), title: 'Put every file back to how it was before this prompt - this turn and everything after it', onclick: () => this.restore() }, 'Restore to before this prompt')));
    }
    if (this.note) mid.appendChild(el('p', { class: 'vnote ok', id: 'tvNote' }, this.note));
    if (t && t.note) mid.appendChild(el('p', { class: 'vnote err', id: 'tvUnrecorded' }, t.note));
    else if (t && !t.after) mid.appendChild(el('p', { class: 'hint' }, 'This turn is still running - its changes appear when it ends.'));
    else if (t && !(t.files || []).length) mid.appendChild(el('p', { class: 'hint' }, 'This turn changed no files.'));
    else if (t) {
      for (const f of t.files) {
        const { name, dir } = pathParts(f.path);
        mid.appendChild(el('div', {
          class: 'vrow' + (f.path === this.file ? ' sel' : ''), 'data-file': f.path, title: `${statusWord(f.status)}: ${shownPath(f.path)}`,
          onclick: () => this.pickFile(f.path),
        }, el('span', { class: 'st st' + f.status }, f.status), el('span', { class: 'vlabel' }, name), el('span', { class: 'hint' }, dir),
        el('button', { title: 'Put this file back to how it was before the turn', onclick: (e) => { e.stopPropagation(); this.revertFile(f.path); } }, 'Revert')));
      }
    }

    const right = el('div', { class: 'vdiff' });
    const bar = el('div', { class: 'vdiffbar' + (this.file ? '' : ' hidden') },
      el('span', { class: 'vlabel' }, shownPath(this.file || '')), el('span', { class: 'hint tvcount' }, ''),
      el('label', {}, el('input', { type: 'checkbox', id: 'tvIgnoreWs', checked: this.ignoreWs, onchange: (e) => { this.ignoreWs = e.target.checked; if (this.file) this.pickFile(this.file); } }), ' Ignore whitespace'));
    const body = el('div', { class: 'vdiffbody' });
    right.append(bar, body);
    if (!this.file) body.appendChild(el('p', { class: 'hint' }, 'Pick a file to see what changed.'));
    else if (!this.diff) body.appendChild(el('p', { class: 'hint' }, 'loading...'));
    else {
      const n = drawDiff(body, this.diff, 'before', 'after');
      bar.querySelector('.tvcount').textContent = changesCount(n);
      requestAnimationFrame(() => showChange(body, 1));
    }
    box.appendChild(el('div', { class: 'vcols' }, list, el('div', { class: 'split x', 'data-split': '--tv-turns', 'data-of': 'prev' }), mid,
      el('div', { class: 'split x', 'data-split': '--tv-files', 'data-of': 'prev' }), right));
    list.scrollTop = keepTurns;
    mid.scrollTop = keepFiles;
  }

  pickTurn(id) {
    this.sel = id;
    this.file = null;
    this.diff = null;
    this.note = null;
    this.draw();
    const t = this.current();
    if (t && t.after && (t.files || []).length) this.pickFile(t.files[0].path);
  }

  async pickFile(path) {
    const t = this.current();
    if (!t) return;
    this.file = path;
    this.diff = null;
    this.draw();
    const req = ++this.diffReq;
    let diff;
    try { diff = await invoke('turn_diff', { session: this.session, id: t.id, file: path, ignoreWs: this.ignoreWs }); } catch (e) { diff = noteDiff(path, errText(e)); }
    if (req !== this.diffReq || this.file !== path || this.sel !== t.id) return;
    this.diff = diff;
    this.draw();
  }

  async act(run) {
    try { this.note = revertNote(await run()); } catch (e) { this.note = 'Could not restore: ' + errText(e); }
    this.sel = null;
    this.file = null;
    this.diff = null;
    const note = this.note;
    await this.refresh();
    this.note = note;
    this.draw();
  }

  async revertFile(path) {
    const t = this.current();
    if (!t || !(await this.ctx.confirm('Revert this file?', revertFileText(path)))) return;
    await this.act(() => invoke('turn_revert', { session: this.session, id: t.id, paths: [path] }));
  }

  async revertTurn() {
    const t = this.current();
    if (!t || !(await this.ctx.confirm('Revert this turn?', revertTurnText((t.files || []).length)))) return;
    await this.act(() => invoke('turn_revert', { session: this.session, id: t.id, paths: null }));
  }

  async restore() {
    const t = this.current();
    if (!t || !(await this.ctx.confirm('Restore files to before this prompt?',
      'Every file goes back to how it was before this prompt - this turn and all later changes, including your own edits since. The restore is recorded, so it can be undone here.'))) return;
    await this.act(() => invoke('turn_restore_before', { session: this.session, id: t.id }));
  }
}

export { files };
