// The Git panel: the repositories under the workspace roots with their
// state; an opened repository shows its sessions, changed files, a commit
// box and its recent commits. Texts and lists come from git-model.js.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { iconSvg, iconEl } from './icons.js';
import { shownPath } from './model.js';
import {
  DRAFTS, draftKey, stageState, statusLetter, fileTitle, baseName, folderOf, fileGroups, groupTick, commitBlocker,
  filterRepos, sortRepos, emptyListText, ageShort, inRepo, repoBadges, repoSubline, listedFiles, operationLine,
  pushQuestion, lastLine, fullMessage, commitReport,
} from './git-model.js';

const SCAN_CACHE_MS = 30000;

// A label symbol, drawn as an icon: fonts cannot be relied on for it.
export const icon = iconEl;
const badge = (b) => el('span', { class: 'badge ' + b.cls, title: b.title }, b.icon ? icon(b.icon) : null, b.text);

// Fetch, pull or push one repository; answers {ok, text} or nothing when the person said no.
export async function repoAction(ctx, r, action) {
  if (action === 'push' && !(await ctx.confirm('Push?', pushQuestion(r)))) return null;
  try {
    const line = lastLine(await invoke('git_action', { path: r.path, action }), action);
    ctx.activity('git', `${action} ${r.name}: ${line}`, r.path);
    return { ok: true, text: line };
  } catch (e) {
    ctx.activity('git-error', `${action} ${r.name} failed`, r.path);
    return { ok: false, text: errText(e) };
  }
}

// Commits the repository's draft (and pushes when asked); answers the note to show.
// The git panel and the commit window both commit through here.
export async function commitDraft(ctx, repo, name, push) {
  let report;
  try {
    report = commitReport(await invoke('work_commit', { repo, message: DRAFTS.get(repo), push }), name, push);
  } catch (e) {
    report = { note: { ok: false, text: errText(e) }, activity: { kind: 'git-error', text: `commit ${name} failed` }, drop: false };
  }
  if (report.drop) DRAFTS.drop(repo);
  ctx.activity(report.activity.kind, report.activity.text, repo);
  return report.note;
}

const tickBox = (state, attrs) => {
  const box = el('input', { type: 'checkbox', ...attrs });
  box.checked = state === 'all';
  box.dataset.part = state === 'part' || state === 'some' ? '1' : '';
  return box;
};

export class GitPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.repos = [];
    this.commits = new Map();
    this.work = new Map();
    this.open = new Set();
    this.allFiles = new Set();
    this.busy = new Map();
    this.notes = new Map();
    this.newestFirst = ctx.newestFirst !== false;
    this.loading = false;
    this.loadedAt = 0;
    this.timer = null;
    this.error = '';
    this.list = $('gitList');
    this.filter = $('gitFilter');
    this.filter.addEventListener('input', () => this.render());
    this.list.addEventListener('click', (e) => this.onClick(e));
    this.list.addEventListener('change', (e) => this.onTick(e));
    this.list.addEventListener('input', (e) => this.onType(e));
    this.list.addEventListener('keydown', (e) => {
      const box = e.target.closest('textarea[data-repo]');
      if (box && e.key === 'Enter' && e.ctrlKey) { e.preventDefault(); this.commitHere(box.dataset.repo, false); }
    });
  }

  get prefs() { return { newestFirst: this.newestFirst }; }

  actions() {
    return [
      { key: 'sort', text: this.newestFirst ? 'Newest' : 'Oldest', icon: 'down', title: 'Toggle sort order' },
      { key: 'refresh', text: 'Refresh', title: 'Rescan repos' },
    ];
  }

  onAction(key) {
    if (key === 'sort') { this.newestFirst = !this.newestFirst; this.render(); return true; }
    if (key === 'refresh') { this.load(true); return true; }
    return false;
  }

  repo(path) { return this.repos.find((r) => r.path === path) || null; }

  async load(force = false) {
    if (this.loading || (!force && Date.now() - this.loadedAt < SCAN_CACHE_MS)) { this.render(); return; }
    this.loading = true;
    if (!this.repos.length) this.render();
    try {
      this.repos = await invoke('git_repos', { roots: this.ctx.roots() });
      this.loadedAt = Date.now();
      this.error = '';
      await Promise.all([...this.open].map((p) => this.loadDetail(p)));
    } catch (e) {
      this.error = errText(e);
      this.ctx.log('warn', 'git scan: ' + this.error);
    }
    this.loading = false;
    this.render();
  }

  refreshSoon() {
    this.loadedAt = 0;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => { if (this.ctx.visible()) this.load(true); }, 2000);
  }

  async refreshRepo(path) {
    const r = this.repos.find((x) => draftKey(x.path) === draftKey(path));
    if (!r || !this.ctx.visible()) { this.loadedAt = 0; return; }
    await this.refreshOne(r.path);
    this.render();
  }

  async refreshOne(path) {
    try {
      const got = await invoke('git_repos', { roots: [path] });
      const i = this.repos.findIndex((x) => x.path === path);
      if (got[0] && i >= 0) this.repos[i] = got[0];
    } catch (e) { this.ctx.log('warn', 'git scan: ' + errText(e)); }
    if (this.open.has(path)) await this.loadDetail(path);
  }

  async loadDetail(path) {
    await Promise.all([
      invoke('git_log', { path, n: 25 }).then((c) => this.commits.set(path, c)).catch((e) => this.notes.set(path, { ok: false, text: errText(e) })),
      invoke('work_status', { repo: path }).then((w) => this.work.set(path, w)).catch((e) => {
        this.work.delete(path);
        this.ctx.log('warn', 'git panel: status failed: ' + errText(e).split('\n')[0]);
      }),
    ]);
  }

  // ---- drawing -----------------------------------------------------------------

  render() {
    const list = this.list;
    if (!list) return;
    const focused = document.activeElement?.closest?.('textarea[data-repo]');
    const caret = focused ? { repo: focused.dataset.repo, start: focused.selectionStart, end: focused.selectionEnd } : null;
    const scrolls = new Map([...list.querySelectorAll('[data-files]')].map((n) => [n.dataset.files, n.scrollTop]));

    const shown = sortRepos(filterRepos(this.repos, this.filter.value), this.newestFirst);
    list.innerHTML = '';
    if (!shown.length) {
      list.appendChild(el('div', { class: 'hint' }, emptyListText({ loading: this.loading, error: this.error, filter: this.filter.value })));
      return;
    }
    for (const r of shown) list.appendChild(this.repoNode(r));

    for (const b of list.querySelectorAll('input[type=checkbox]')) b.indeterminate = b.dataset.part === '1';
    for (const n of list.querySelectorAll('[data-files]')) if (scrolls.has(n.dataset.files)) n.scrollTop = scrolls.get(n.dataset.files);
    if (caret) {
      const box = [...list.querySelectorAll('textarea[data-repo]')].find((t) => t.dataset.repo === caret.repo);
      if (box) { box.focus(); box.setSelectionRange(caret.start, caret.end); }
    }
  }

  repoNode(r) {
    const sessions = this.ctx.sessions().filter((s) => s.running && inRepo(s.cwd, r.path));
    const row = el('div', { class: 'gitrepo' + (this.open.has(r.path) ? ' open' : ''), title: r.path, dataset: { repo: r.path } },
      sessions.length ? el('span', { class: 'dot st-busy', title: 'a session is running here' }) : null,
      el('span', { class: 'name' }, r.name),
      el('span', { class: 'branch' }, r.detached ? 'detached' : r.branch || ''),
      ...repoBadges(r).map(badge),
      el('span', { class: 'age' }, r.last_change_ms ? ageShort(r.last_change_ms) : ''),
      el('div', { class: 'sub' + (r.error ? ' err' : '') }, repoSubline(r, this.ctx.roots())));
    if (!this.open.has(r.path)) return row;
    return el('div', { class: 'gitopen' }, row, this.detailNode(r));
  }

  detailNode(r) {
    const busy = this.busy.get(r.path);
    const work = this.work.get(r.path);
    const changed = work ? work.files.length : r.changes;
    const act = (action, text, attrs = {}) => el('button', { dataset: { act: action, repo: r.path }, ...attrs }, ...[text].flat());
    const box = el('div', { class: 'gitdetail' });
    box.appendChild(el('div', { class: 'gitacts' },
      act('fetch', 'Fetch', { disabled: !r.has_remote || !!busy }),
      act('pull', r.behind ? ['Pull ', icon('down'), `${r.behind}`] : 'Pull', { disabled: !r.upstream || !!busy, title: 'Fast-forward only - never merges' }),
      act('push', r.ahead ? ['Push ', icon('up'), `${r.ahead}`] : 'Push', { disabled: !r.has_remote || !!busy }),
      act('commit', 'Commit window' + (changed ? ` ●${changed}` : ''), { title: 'The commit window: every change as a diff, stage by file or by hunk, shelve, resolve conflicts' }),
      this.ctx.openCode ? act('code', 'Code', { title: 'Every file of the repository as a tree' }) : null,
      act('log', 'Log', { title: 'Open the full Git view (branches, graph, diffs)' }),
      this.ctx.review ? act('review', 'Review', { title: 'Claude reviews what is new since the last review: new commits and uncommitted work. Read-only.' }) : null,
      act('session', [icon('plus'), ' Session']),
      busy ? el('span', { class: 'hint' }, busy + '…') : null));
    const note = this.notes.get(r.path);
    if (note) box.appendChild(el('div', { class: 'note ' + (note.ok ? 'ok' : 'err') }, note.text));
    const chips = this.ctx.sessions().filter((s) => inRepo(s.cwd, r.path));
    if (chips.length) {
      box.appendChild(el('div', { class: 'chips' }, chips.map((s) => el('span', { class: 'chip', title: s.cwd, dataset: { session: s.id } },
        el('span', { class: 'dot st-' + (s.status || 'idle') }), s.name || s.autoTitle || 'session'))));
    }
    box.appendChild(this.filesNode(r, work));
    box.appendChild(this.commitsNode(r));
    return box;
  }

  filesNode(r, work) {
    const box = el('div', { class: 'gitfiles', dataset: { files: r.path } });
    if (!work) {
      if (r.changes) box.appendChild(el('div', { class: 'hint' }, 'Reading the changed files…'));
      return box;
    }
    if (!work.files.length && !work.operation) {
      box.appendChild(el('div', { class: 'hint' }, 'Nothing to commit - the working files match the last commit.'));
      return box;
    }
    const all = fileGroups(work.files);
    const { groups, hidden } = listedFiles(all, this.allFiles.has(r.path));
    const names = { conflicts: 'Conflicts', changes: 'Changes', unversioned: 'Unversioned files' };
    const titles = { changes: 'Include every changed file', unversioned: 'Add every new file to git and include it' };
    for (const k of ['conflicts', 'changes', 'unversioned']) {
      if (!all[k].length) continue;
      box.appendChild(el('div', { class: 'gitgroup' },
        k === 'conflicts' ? null : tickBox(groupTick(all[k]), { title: titles[k], dataset: { group: k, repo: r.path } }),
        el('span', {}, names[k]), el('span', { class: 'hint' }, ` ${all[k].length} ${all[k].length === 1 ? 'file' : 'files'}`)));
      for (const f of groups[k]) {
        const st = stageState(f);
        box.appendChild(el('div', { class: 'gitfile', title: fileTitle(f) + '\nClick to see the change', dataset: { file: f.path, repo: r.path } },
          f.conflict ? el('span', { class: 'conflict' }, '!')
            : tickBox(st, { title: st === 'part' ? 'Partly staged - tick to include all of it' : 'Include this file in the commit', dataset: { path: f.path, repo: r.path } }),
          f.conflict ? null : el('span', { class: 'letter' }, statusLetter(f)),
          el('span', { class: 'fname' }, shownPath(baseName(f.path))), el('span', { class: 'folder' }, shownPath(folderOf(f.path)))));
      }
    }
    if (hidden) box.appendChild(el('button', { dataset: { act: 'allfiles', repo: r.path } }, `Show ${hidden} more`));
    const op = operationLine(work);
    if (op) box.appendChild(el('div', { class: 'note ' + (op.ok ? 'ok' : 'err') }, op.text));
    const text = el('textarea', { rows: 2, placeholder: 'Commit message. Ctrl+Enter commits.', dataset: { repo: r.path } });
    text.value = DRAFTS.get(r.path);
    box.appendChild(text);
    box.appendChild(this.commitButtons(r, work));
    return box;
  }

  commitButtons(r, work) {
    const reason = commitBlocker(work, DRAFTS.get(r.path));
    const blocked = reason !== '' || !!this.busy.get(r.path);
    return el('div', { class: 'gitcommit', dataset: { commitbar: r.path } },
      el('span', { class: 'hint' }, reason || ''),
      el('button', { dataset: { act: 'commit-push', repo: r.path }, title: 'Commit what is ticked, then push', disabled: blocked || !r.has_remote }, 'Commit and push'),
      el('button', { class: 'primary', dataset: { act: 'commit-here', repo: r.path }, title: 'Commit what is ticked (Ctrl+Enter)', disabled: blocked }, 'Commit'));
  }

  commitsNode(r) {
    const list = this.commits.get(r.path);
    const box = el('div', { class: 'gitcommits' });
    if (!list) { box.appendChild(el('div', { class: 'hint' }, 'loading commits…')); return box; }
    if (!list.length) { box.appendChild(el('div', { class: 'hint' }, 'no commits yet')); return box; }
    list.forEach((c, i) => {
      box.appendChild(el('div', { class: 'gitcommitrow' + (c.pushed ? '' : ' unpushed'), title: `${c.hash}\n${c.author}${c.body ? '\n\n' + c.body : ''}`, dataset: { hash: c.hash, repo: r.path } },
        el('span', { class: 'hash' }, c.short), el('span', { class: 'subject' }, c.subject),
        el('span', { class: 'hint who' }, c.author), el('span', { class: 'hint when' }, `${ageShort(c.time_ms)}${c.pushed ? '' : ' · not pushed'}`),
        el('button', { class: 'hover', dataset: { act: 'reword', repo: r.path, index: String(i) },
          title: c.pushed ? 'Already pushed - view the message (editing would need a force-push)' : 'Edit this commit message' }, c.pushed ? 'View' : 'Edit')));
    });
    return box;
  }

  // ---- input -----------------------------------------------------------------------

  onType(e) {
    const box = e.target.closest('textarea[data-repo]');
    if (!box) return;
    const repo = box.dataset.repo;
    DRAFTS.set(repo, box.value);
    const bar = [...this.list.querySelectorAll('[data-commitbar]')].find((n) => n.dataset.commitbar === repo);
    const r = this.repo(repo);
    if (bar && r) bar.replaceWith(this.commitButtons(r, this.work.get(repo)));
  }

  async onTick(e) {
    const box = e.target.closest('input[type=checkbox]');
    if (!box) return;
    const repo = box.dataset.repo;
    const work = this.work.get(repo);
    if (!work || this.busy.get(repo)) { this.render(); return; }
    const paths = box.dataset.group ? fileGroups(work.files)[box.dataset.group].map((f) => f.path) : [box.dataset.path];
    this.busy.set(repo, 'updating');
    this.render();
    try {
      await invoke('work_stage', { repo, paths, staged: box.checked });
      this.notes.delete(repo);
    } catch (err) { this.notes.set(repo, { ok: false, text: errText(err) }); }
    try { this.work.set(repo, await invoke('work_status', { repo })); } catch { this.work.delete(repo); }
    this.busy.delete(repo);
    this.render();
    this.ctx.workChanged(repo);
  }

  async commitHere(repo, push) {
    const r = this.repo(repo);
    if (!r || this.busy.get(repo) || commitBlocker(this.work.get(repo), DRAFTS.get(repo)) !== '') return;
    this.busy.set(repo, push ? 'committing and pushing' : 'committing');
    this.notes.delete(repo);
    this.render();
    this.notes.set(repo, await commitDraft(this.ctx, repo, r.name, push));
    this.busy.delete(repo);
    await this.refreshOne(repo);
    this.render();
    this.ctx.workChanged(repo);
  }

  async runAction(repo, action) {
    const r = this.repo(repo);
    if (!r || this.busy.get(repo)) return;
    this.busy.set(repo, action);
    this.notes.delete(repo);
    this.render();
    const result = await repoAction(this.ctx, r, action);
    if (result) this.notes.set(repo, result);
    this.busy.delete(repo);
    if (result) await this.refreshOne(repo);
    this.render();
  }

  async onClick(e) {
    if (e.target.closest('input, textarea')) return;
    const chip = e.target.closest('[data-session]');
    if (chip) { this.ctx.select(chip.dataset.session); return; }
    const b = e.target.closest('button[data-act]');
    if (b) {
      const repo = b.dataset.repo;
      switch (b.dataset.act) {
        case 'session': this.ctx.newSessionIn(repo); break;
        case 'log': this.ctx.openLog(repo); break;
        case 'code': this.ctx.openCode?.(repo); break;
        case 'commit': this.ctx.commit(repo); break;
        case 'review': this.ctx.review?.(repo); break;
        case 'commit-here': this.commitHere(repo, false); break;
        case 'commit-push': this.commitHere(repo, true); break;
        case 'allfiles': this.allFiles.add(repo); this.render(); break;
        case 'reword': this.reword(repo, Number(b.dataset.index)); break;
        case 'fetch': case 'pull': case 'push': this.runAction(repo, b.dataset.act); break;
        default: break;
      }
      return;
    }
    const file = e.target.closest('.gitfile');
    if (file) { this.ctx.commit(file.dataset.repo, file.dataset.file); return; }
    const commit = e.target.closest('.gitcommitrow');
    if (commit) { this.ctx.openLog(commit.dataset.repo, commit.dataset.hash); return; }
    const row = e.target.closest('.gitrepo');
    if (!row) return;
    const repo = row.dataset.repo;
    if (this.open.has(repo)) { this.open.delete(repo); this.render(); return; }
    this.open.add(repo);
    this.render();
    await this.loadDetail(repo);
    this.render();
  }

  reword(repo, index) {
    const r = this.repo(repo);
    const c = (this.commits.get(repo) || [])[index];
    if (!r || !c || !this.ctx.reword) return;
    this.ctx.reword({
      repo, repoName: r.name, hash: c.hash, short: c.short, pushed: c.pushed, message: fullMessage(c), later: index,
      onSaved: async (id) => {
        this.notes.set(repo, { ok: true, text: `message updated (now ${String(id).trim().slice(0, 7)})` });
        await this.refreshOne(repo);
        this.render();
      },
    });
  }
}


// The panel's title-bar buttons, drawn into the panel actions row.
export function drawGitActions(panel, box) {
  for (const a of panel.actions()) {
    box.appendChild(el('button', { dataset: { ga: a.key }, title: a.title }, a.text, a.icon ? icon(a.icon) : null));
  }
}
