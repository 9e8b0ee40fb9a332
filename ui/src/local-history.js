// The local history view: a folder's snapshots kept apart from its git, the
// files that differ between the selected snapshot and the folder now, and the
// selected file's diff; restore a file or everything, delete a snapshot, or
// save one now.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { drawDiff, showChange, installSplitHandles } from './diff.js';
import { noteDiff } from './diff-model.js';
import { shownPath } from './model.js';
import {
  kindWord, snapStatusTitle, shownName, keepHint, pickSnapshot, restoreNote, restoreFileText, restoreAllText, savedNote,
  changesCount, pathParts,
} from './turns-model.js';

const when = (ms) => new Date(ms).toLocaleString(undefined, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });

export class LocalHistoryView {
  // ctx: { onClose, confirm (title, text), askText (title, label, value), keepDays (), log }
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('histview');
    this.folder = null;
    this.snaps = [];
    this.sel = null;
    this.files = null;
    this.file = null;
    this.diff = null;
    this.note = null;
    this.busy = null;
    this.req = 0;
    this.drawn = null;
    this.node.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.close(); } });
    installSplitHandles(this.node);
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.onClose(); }

  open(folder) {
    this.folder = folder;
    this.sel = null;
    this.files = null;
    this.file = null;
    this.diff = null;
    this.note = null;
    this.drawn = null;
    this.listError = '';
    for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
    this.node.classList.remove('hidden');
    this.node.focus();
    this.draw();
    return this.refresh();
  }

  async refresh() {
    const folder = this.folder;
    let snaps = [];
    let failed = '';
    try { snaps = await invoke('history_list', { folder }); } catch (e) { failed = errText(e); this.ctx.log('warn', 'history: ' + failed); }
    if (folder !== this.folder) return;
    this.snaps = snaps || [];
    this.listError = failed;
    const sel = pickSnapshot(this.snaps, this.sel);
    if (sel !== this.sel) {
      this.sel = sel;
      this.files = null;
      this.file = null;
      this.diff = null;
    }
    this.draw();
    await this.loadChanges();
  }

  current() { return this.snaps.find((s) => s.id === this.sel) || null; }

  async loadChanges() {
    const snap = this.current();
    if (!snap) return;
    const req = ++this.req;
    let list = [];
    try { list = await invoke('history_changes', { folder: this.folder, id: snap.id }); } catch (e) { this.note = { ok: false, text: errText(e) }; }
    if (req !== this.req || this.sel !== snap.id) return;
    this.files = list || [];
    if (!this.files.some((f) => f.path === this.file)) {
      this.file = this.files[0]?.path ?? null;
      this.diff = null;
    }
    this.draw();
    await this.loadDiff();
  }

  async loadDiff() {
    const snap = this.current();
    if (!snap || !this.file) return;
    const file = this.file;
    const req = ++this.req;
    let diff;
    try { diff = await invoke('history_diff', { folder: this.folder, id: snap.id, file, ignoreWs: false }); } catch (e) { diff = noteDiff(file, errText(e)); }
    if (req !== this.req || this.file !== file || this.sel !== snap.id) return;
    this.diff = diff;
    this.draw();
  }

  draw() {
    const snap = this.current();
    const keepSnaps = this.node.querySelector('.hvsnaps')?.scrollTop || 0;
    const keepFiles = this.drawn === this.sel ? (this.node.querySelector('.hvfiles')?.scrollTop || 0) : 0;
    this.drawn = this.sel;
    const box = this.node;
    box.innerHTML = '';
    box.appendChild(el('div', { class: 'vhead' },
      el('h2', {}, 'Local history'),
      el('span', { class: 'hint' }, this.folder || ''),
      this.busy ? el('span', { class: 'hint', id: 'hvBusy' }, this.busy + '...') : null,
      el('button', { id: 'hvSave', title: 'Save the files as they are now, with a name. Kept until you delete it.', onclick: () => this.save() }, 'Save a snapshot now'),
      el('button', { id: 'hvClose', onclick: () => this.close() }, 'Close')));

    const list = el('div', { class: 'hvsnaps vlist' });
    if (this.listError) list.appendChild(el('p', { class: 'err', id: 'hvListError' }, 'Could not read the snapshots: ' + this.listError));
    else if (!this.snaps.length) {
      list.appendChild(el('p', { class: 'hint' }, 'No snapshots of this folder yet.'));
      list.appendChild(el('p', { class: 'hint' }, 'One is taken before every prompt you send here, and you can save one now.'));
    }
    for (const s of this.snaps) {
      list.appendChild(el('div', {
        class: 'vrow' + (s.id === this.sel ? ' sel' : '') + (s.kind === 'safety' ? ' revert' : ''), 'data-snap': s.id, title: s.label,
        onclick: () => this.pickSnap(s.id),
      }, el('span', { class: 'dot' + (s.kind === 'manual' ? ' done' : '') }), el('span', { class: 'vlabel' }, shownName(s)),
      el('span', { class: 'hint' }, `${when(s.time_ms)} - ${kindWord(s.kind)}`)));
    }
    list.appendChild(el('p', { class: 'hint hvkeep' }, keepHint(this.ctx.keepDays())));

    const mid = el('div', { class: 'hvfiles vlist' });
    if (snap) {
      mid.appendChild(el('div', { class: 'vactions' },
        el('button', { id: 'hvRestoreAll', disabled: !(this.files && this.files.length), title: 'Put every file back to how it was in this snapshot. The current state is saved first.', onclick: () => this.restore(null) }, 'Restore everything'),
        el('button', { id: 'hvDelete', title: 'Delete this snapshot', onclick: () => this.remove() }, 'Delete snapshot')));
    }
    if (this.note) mid.appendChild(el('p', { class: 'vnote ' + (this.note.ok ? 'ok' : 'bad'), id: 'hvNote' }, this.note.text));
    if (snap) {
      if (this.files === null) mid.appendChild(el('p', { class: 'hint' }, 'Comparing with the files now...'));
      else if (!this.files.length) mid.appendChild(el('p', { class: 'hint' }, 'The files are exactly as they were in this snapshot.'));
      else for (const f of this.files) {
        const { name, dir } = pathParts(f.path);
        mid.appendChild(el('div', {
          class: 'vrow' + (f.path === this.file ? ' sel' : ''), 'data-file': f.path, title: `${snapStatusTitle(f.status)}: ${shownPath(f.path)}`,
          onclick: () => this.pickFile(f.path),
        }, el('span', { class: 'st st' + f.status }, f.status), el('span', { class: 'vlabel' }, name), el('span', { class: 'hint' }, dir),
        el('button', { title: 'Put this file back to how it was in the snapshot', onclick: (e) => { e.stopPropagation(); this.restore([f.path]); } }, 'Restore')));
      }
    }

    const right = el('div', { class: 'vdiff' });
    const bar = el('div', { class: 'vdiffbar' + (this.file ? '' : ' hidden') }, el('span', { class: 'vlabel' }, shownPath(this.file || '')), el('span', { class: 'hint hvcount' }, ''));
    const body = el('div', { class: 'vdiffbody' });
    right.append(bar, body);
    if (snap && !this.file) body.appendChild(el('p', { class: 'hint' }, 'Pick a file to compare the snapshot with the file now.'));
    else if (this.file && !this.diff) body.appendChild(el('p', { class: 'hint' }, 'loading...'));
    else if (this.diff) {
      const n = drawDiff(body, this.diff, 'snapshot', 'now');
      bar.querySelector('.hvcount').textContent = changesCount(n);
      requestAnimationFrame(() => showChange(body, 1));
    }
    box.appendChild(el('div', { class: 'vcols' }, list, el('div', { class: 'split x', 'data-split': '--hv-snaps', 'data-of': 'prev' }), mid,
      el('div', { class: 'split x', 'data-split': '--hv-files', 'data-of': 'prev' }), right));
    list.scrollTop = keepSnaps;
    mid.scrollTop = keepFiles;
  }

  pickSnap(id) {
    if (id === this.sel) return;
    this.sel = id;
    this.files = null;
    this.file = null;
    this.diff = null;
    this.note = null;
    this.draw();
    this.loadChanges();
  }

  pickFile(path) {
    if (path === this.file) return;
    this.file = path;
    this.diff = null;
    this.draw();
    this.loadDiff();
  }

  async run(word, action) {
    this.busy = word;
    this.draw();
    try { this.note = { ok: true, text: await action() }; } catch (e) { this.note = { ok: false, text: errText(e) }; }
    this.busy = null;
    await this.refresh();
  }

  async save() {
    const label = await this.ctx.askText('Save a snapshot', 'Name it, so you know later what state this was:', '');
    if (label === null || label === undefined) return;
    this.sel = null;
    await this.run('Saving', async () => savedNote(await invoke('history_snapshot', { folder: this.folder, label: label || 'Snapshot' })));
  }

  async restore(paths) {
    const snap = this.current();
    if (!snap) return;
    const ok = paths
      ? await this.ctx.confirm('Restore this file?', restoreFileText(paths[0], snap))
      : await this.ctx.confirm('Restore everything to this snapshot?', restoreAllText((this.files || []).length, snap));
    if (!ok) return;
    await this.run('Restoring', async () => restoreNote(await invoke('history_restore', { folder: this.folder, id: snap.id, paths })));
  }

  async remove() {
    const snap = this.current();
    if (!snap || !(await this.ctx.confirm('Delete this snapshot?', `"${shownName(snap)}" is deleted for good. Your files are not touched.`))) return;
    this.sel = null;
    await this.run('Deleting', async () => { await invoke('history_delete', { folder: this.folder, id: snap.id }); return 'Snapshot deleted.'; });
  }
}
