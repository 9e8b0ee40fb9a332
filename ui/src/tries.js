// The tries view: the tries of one group side by side, each measured from
// the point the tries started, with one file's diff; from here Claude
// judges the tries, one try is taken into the main folder, or a try's
// worktree is removed. The work is the core's; this view asks for it.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { drawDiff, showChange, installSplitHandles } from './diff.js';
import { noteDiff } from './diff-model.js';
import { changesCount, pathParts, statusWord } from './turns-model.js';
import {
  triesOf, trySummary, infoOf, canJudge, canTake, canRemove, headLine, takeNote, takeQuestion, removeQuestion, forceQuestion,
  firstChange, REMOVE_TITLE, REMOVE_TITLE_RUNNING, TAKE_TITLE, JUDGE_TITLE,
} from './tries-model.js';

export class TryView {
  // ctx: { onClose, confirm (title, text), members (group), task (group), open (session), forget (session),
  //        openJob (job id), log }
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('tryview');
    this.group = null;
    this.infos = [];
    this.main = null;
    this.sel = null;
    this.diff = null;
    this.note = null;
    this.busy = null;
    this.diffReq = 0;
    this.node.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.close(); } });
    installSplitHandles(this.node);
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentGroup() { return this.isOpen() ? this.group : null; }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.onClose(); }

  open(group) {
    if (group !== this.group) { this.infos = []; this.main = null; }
    this.group = group;
    this.sel = null;
    this.diff = null;
    this.note = null;
    for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
    this.node.classList.remove('hidden');
    this.node.focus();
    return this.refresh();
  }

  members() { return this.ctx.members(this.group); }

  async refresh() {
    const group = this.group;
    const { tries, main } = triesOf(this.members());
    this.main = main;
    this.busy = 'Comparing';
    this.draw();
    let infos = [];
    if (tries.length) {
      try { infos = await invoke('tries_compare', { main, tries }); } catch (e) { this.ctx.log('warn', 'tries: ' + errText(e)); infos = []; }
    }
    if (group !== this.group) return;
    this.infos = Array.isArray(infos) ? infos : [];
    this.busy = null;
    this.draw();
    if (!this.sel || !this.sel.file) {
      const first = firstChange(this.infos);
      if (first) this.pickFile(first.session, first.file);
    }
  }

  draw() {
    const box = this.node;
    const keep = box.querySelector('.tyleft')?.scrollTop || 0;
    box.innerHTML = '';
    const members = this.members();
    box.appendChild(el('div', { class: 'vhead' },
      el('h2', {}, 'Tries'),
      el('span', { class: 'hint' }, headLine(this.ctx.task(this.group), this.main)),
      this.busy ? el('span', { class: 'hint', id: 'tyBusy' }, this.busy + '...') : '',
      el('button', { id: 'tyJudge', title: JUDGE_TITLE, disabled: !canJudge(this.infos, this.busy), onclick: () => this.judge() }, 'Ask Claude to judge'),
      el('button', { id: 'tyRefresh', onclick: () => this.refresh() }, 'Refresh'),
      el('button', { id: 'tyClose', onclick: () => this.close() }, 'Close')));

    const left = el('div', { class: 'tyleft vlist' });
    if (this.note) left.appendChild(el('p', { class: 'vnote ok', id: 'tyNote' }, this.note));
    if (!members.length) left.appendChild(el('p', { class: 'hint' }, 'These tries are no longer open.'));
    for (const m of members) {
      const info = infoOf(this.infos, m.id);
      const block = el('div', { class: 'tyblock', 'data-try': m.id });
      block.appendChild(el('div', { class: 'vrow tyhead', title: "Open this try's console", onclick: () => this.ctx.open(m.id) },
        el('span', { class: 'dot st-' + (m.status || 'idle') }), el('b', {}, `Try ${m.tryNo ?? '?'}`),
        el('span', { class: 'hint tysum' }, trySummary(info, m))));
      if (info && !info.error) {
        for (const f of info.files || []) {
          const { name, dir } = pathParts(f.path);
          const on = this.sel && this.sel.session === m.id && this.sel.file === f.path;
          block.appendChild(el('div', {
            class: 'vrow' + (on ? ' sel' : ''), 'data-file': f.path, title: `${statusWord(f.status)}: ${f.path}`,
            onclick: () => this.pickFile(m.id, f.path),
          }, el('span', { class: 'st st' + f.status }, f.status), el('span', { class: 'vlabel' }, name), el('span', { class: 'hint' }, dir)));
        }
      }
      block.appendChild(el('div', { class: 'vactions' },
        el('button', { 'data-act': 'take', title: TAKE_TITLE, disabled: !canTake(info), onclick: () => this.take(m) }, 'Take this try'),
        el('button', {
          'data-act': 'remove', title: m.running ? REMOVE_TITLE_RUNNING : REMOVE_TITLE, disabled: !canRemove(info, m),
          onclick: () => this.remove(m),
        }, 'Remove worktree')));
      left.appendChild(block);
    }

    const right = el('div', { class: 'vdiff' });
    const file = this.sel && this.sel.file;
    const bar = el('div', { class: 'vdiffbar' + (file ? '' : ' hidden') },
      el('span', { class: 'vlabel' }, file || ''), el('span', { class: 'hint tycount' }, ''));
    const body = el('div', { class: 'vdiffbody' });
    right.append(bar, body);
    if (!file) body.appendChild(el('p', { class: 'hint' }, 'Pick a file to see what a try changed.'));
    else if (!this.diff) body.appendChild(el('p', { class: 'hint' }, 'loading...'));
    else {
      const m = members.find((x) => x.id === this.sel.session);
      const n = drawDiff(body, this.diff, 'start', `try ${m ? m.tryNo : '?'}`);
      bar.querySelector('.tycount').textContent = changesCount(n);
      requestAnimationFrame(() => showChange(body, 1));
    }
    box.appendChild(el('div', { class: 'vcols' }, left, el('div', { class: 'split x', 'data-split': '--ty-tries', 'data-of': 'prev' }), right));
    left.scrollTop = keep;
  }

  async pickFile(session, file) {
    const info = infoOf(this.infos, session);
    if (!info) return;
    this.sel = { session, file };
    this.diff = null;
    this.draw();
    const req = ++this.diffReq;
    let diff;
    try {
      diff = await invoke('try_diff', { path: info.path, base: info.base, tree: info.tree, file, ignoreWs: false });
    } catch (e) { diff = noteDiff(file, errText(e)); }
    if (req !== this.diffReq) return;
    this.diff = diff;
    this.draw();
  }

  tries() { return triesOf(this.members()).tries; }

  async judge() {
    try {
      const id = await invoke('tries_judge', { main: this.main, task: this.ctx.task(this.group), tries: this.tries() });
      await this.ctx.openJob(id);
    } catch (e) {
      this.note = 'Could not start the judge: ' + errText(e);
      this.draw();
    }
  }

  async take(m) {
    const info = infoOf(this.infos, m.id);
    if (!canTake(info)) return;
    const [title, text] = takeQuestion(m.tryNo, this.main);
    if (!(await this.ctx.confirm(title, text))) return;
    try {
      const outcome = await invoke('try_apply', {
        session: m.id, main: this.main, base: info.base, tree: info.tree, label: `Took try ${m.tryNo} into the main folder`,
      });
      this.note = takeNote(outcome);
    } catch (e) {
      this.note = 'Could not take the try: ' + errText(e);
    }
    this.draw();
  }

  async remove(m) {
    if (m.running || !infoOf(this.infos, m.id)) return;
    const [title, text] = removeQuestion(m.tryNo, m.cwd);
    if (!(await this.ctx.confirm(title, text))) return;
    try {
      await invoke('try_remove', { main: this.main, path: m.cwd, force: false });
    } catch (first) {
      const [t2, x2] = forceQuestion(m.tryNo, errText(first));
      if (!(await this.ctx.confirm(t2, x2))) return;
      try {
        await invoke('try_remove', { main: this.main, path: m.cwd, force: true });
      } catch (e) {
        this.note = 'Could not remove the worktree: ' + errText(e);
        this.draw();
        return;
      }
    }
    this.ctx.forget(m.id);
    if (this.sel && this.sel.session === m.id) { this.sel = null; this.diff = null; }
    this.note = `Removed try ${m.tryNo}'s worktree.`;
    await this.refresh();
  }
}
