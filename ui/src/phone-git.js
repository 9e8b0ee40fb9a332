// The Git and Jobs tabs.
import { h, icon, note } from './phone-dom.js';
import { S, online, level, redraw, call, read, readNote } from './phone-state.js';
import { ageText, filterRepos, reportMd, shownPath } from './model.js';
import { momentText, durationText, baseName } from './phone-conn-model.js';
import {
  syncText, fileGroups, tickState, fullyStaged, fileLetter, pushQuestion, capitalise, runWord, jobDot, jobLines, jobHeadLine, runBody,
} from './phone-git-model.js';
import { statusLetter } from './phone-session-model.js';
import { diffEl } from './phone-session.js';

const enc = encodeURIComponent;
const G = { searchOpen: false, search: '', running: '', said: '', bad: false, messages: new Map(), jobStarting: '', jobError: '' };
const moment = (ms) => momentText(ms, Date.now());

function header(title, second, back, action) {
  return h('header', { class: 'top' + (back ? ' sub' : '') },
    back ? h('a', { href: back, class: 'back', 'aria-label': 'Back' }, icon('back')) : null,
    h('div', { class: 'titles' }, title, second ? h('div', { class: 'sub', text: second }) : null), action || null);
}

export function gitView() {
  const hd = header(h('h1', { text: 'Git' }), 'The repositories of your workspaces, the last changed first', null,
    h('button', { class: 'iconbtn', 'aria-label': 'Find a repository', onclick: () => { G.searchOpen = !G.searchOpen; if (!G.searchOpen) G.search = ''; redraw(); } }, icon('search')));
  const body = [];
  if (G.searchOpen) body.push(h('input', { class: 'search', type: 'search', placeholder: 'Find a repository', 'aria-label': 'Find a repository by name', 'data-keep': 'git-search', value: G.search, oninput: (e) => { G.search = e.target.value; redraw(); } }));
  const r = read('repos');
  const repos = r.get();
  if (!repos) { body.push(readNote(r, 'the repositories')); return { header: hd, body }; }
  const list = filterRepos(Array.isArray(repos) ? repos : [], G.search);
  if (!list.length) body.push(note(G.search.trim() ? 'No repository matches.' : 'No repository was found in your workspaces.'));
  const now = Date.now();
  for (const x of list) {
    body.push(h('a', { class: 'srow', href: '#/git/' + enc(x.path) },
      h('span', { class: 'main' }, h('span', { class: 'name', text: x.name || baseName(x.path) }),
        x.error ? h('span', { class: 'msg bad', text: x.error })
          : h('span', { class: 'msg' }, h('span', { class: 'mono', text: x.detached ? 'detached' : x.branch || '' }), ' · ' + syncText(x))),
      x.last_change_ms ? h('span', { class: 'side' }, h('span', { class: 'age', title: 'When it last changed', text: ageText(x.last_change_ms, now) })) : null));
  }
  return { header: hd, body };
}

async function act(label, repo, cmd, args) {
  G.running = label; G.said = ''; redraw();
  try { const r = await call(cmd, { repo, ...args }); G.said = (r && r.said) || ''; G.bad = false; return true; } catch (e) { G.said = e.message; G.bad = true; return false; } finally {
    G.running = '';
    read('repo').stale(); read('repos').stale();
    redraw();
  }
}

export function repoView(route) {
  const path = route.repo;
  const r = read('repo');
  const d = r.get({ repo: path });
  const st = d && d.status;
  const files = st ? st.files || [] : [];
  const sum = st ? { ...st, changes: files.length } : null;
  const hd = header(h('h1', { text: baseName(path) }), st ? (st.detached ? 'detached' : st.branch || '') + ' · ' + syncText(sum) : '', '#/git');
  const body = [];
  if (!d) { body.push(readNote(r, 'the repository')); return { header: hd, body }; }
  const full = level() === 'full';
  if (full && st.has_remote) {
    body.push(h('div', { class: 'row' },
      h('button', { class: 'btn small', disabled: !!G.running, text: 'Fetch', onclick: () => act('fetch', path, 'git', { action: 'fetch' }) }),
      h('button', { class: 'btn small', disabled: !!G.running || !st.upstream, text: 'Pull' + (st.behind ? ' ' + st.behind : ''), onclick: () => act('pull', path, 'git', { action: 'pull' }) }),
      h('button', { class: 'btn small', disabled: !!G.running || !st.ahead, text: 'Push' + (st.ahead ? ' ' + st.ahead : ''), onclick: () => {
        if (confirm(pushQuestion(st.ahead, st.upstream))) act('push', path, 'git', { action: 'push' });
      } })));
  }
  if (G.running) body.push(note(capitalise(G.running) + '…'));
  else if (G.said) body.push(note(G.said, G.bad));
  if (st.operation) body.push(note('A ' + st.operation + ' is under way in this repository. Finish it on the computer.'));
  const { groups } = fileGroups(files);
  if (!files.length) body.push(note('Nothing is changed here.'));
  for (const g of groups) {
    body.push(h('h2', { class: 'group', text: g.title + ' ' + g.files.length }));
    for (const f of g.files) {
      const t = tickState(f);
      const s = statusLetter(fileLetter(f));
      const tick = t === 'none' ? h('span', { class: 'tick none' })
        : full ? h('button', { class: 'tick ' + t, role: 'checkbox', 'aria-checked': t === 'on' ? 'true' : t === 'half' ? 'mixed' : 'false', 'aria-label': 'Include ' + f.path + ' in the commit', disabled: !!G.running,
          onclick: () => act('stage', path, 'stage', { paths: [f.path], staged: !fullyStaged(f) }) })
          : h('span', { class: 'tick ' + t, title: f.staged ? 'Included in the next commit' : 'Not included' });
      body.push(h('div', { class: 'frow' }, tick, h('a', { class: 'file', href: '#/git/' + enc(path) + '/' + f.n },
        h('span', { class: 'letter' + (f.conflict ? ' conflict' : s.isNew ? ' new' : ''), text: f.conflict ? '!' : s.letter }), h('span', { class: 'mono', text: shownPath(f.path) }))));
    }
  }
  const conflicts = files.some((f) => f.conflict);
  if (full && files.length && !conflicts) {
    const staged = files.some((f) => f.staged);
    body.push(h('label', { class: 'field' }, h('span', { text: 'Commit message' }),
      h('textarea', { rows: '3', 'data-keep': 'commit-msg', value: G.messages.get(path) || '', oninput: (e) => G.messages.set(path, e.target.value) })));
    const commit = async (push) => {
      const message = G.messages.get(path) || '';
      if (!message.trim()) { G.said = 'Write a commit message first.'; G.bad = true; redraw(); return; }
      if (push && !confirm('Commit and push to ' + (st.upstream || 'the remote') + '?')) return;
      if (await act(push ? 'commit and push' : 'commit', path, 'commit', { message, push })) G.messages.delete(path);
    };
    body.push(h('div', { class: 'row' },
      h('button', { class: 'btn primary', disabled: !!G.running || !staged, text: 'Commit', onclick: () => commit(false) }),
      h('button', { class: 'btn', disabled: !!G.running || !staged || !st.has_remote, text: 'Commit and push', onclick: () => commit(true) })));
    if (!staged) body.push(h('p', { class: 'hint', text: 'Tick the files to include.' }));
  }
  if (conflicts) body.push(h('p', { class: 'hint', text: 'Conflicts are resolved on the computer. A Claude session there can do it for you.' }));
  const log = d.log || [];
  if (log.length) {
    body.push(h('h2', { class: 'group', text: 'Recent commits' }));
    for (const c of log) body.push(h('div', { class: 'commit' }, c.pushed ? null : h('span', { class: 'up', title: 'Not pushed yet', text: '↑' }), h('span', { class: 'mono', text: c.short }), ' ', c.subject));
  }
  if (!full) body.push(h('p', { class: 'hint', text: 'This phone may read. Committing and pushing take the Full level, chosen on the computer in the Phone panel.' }));
  return { header: hd, body };
}

export function gitFileView(route) {
  const path = route.repo;
  const r = read('repo');
  const d = r.get({ repo: path });
  const ordered = d && d.status ? fileGroups(d.status.files).ordered : [];
  const f = ordered[route.n];
  const back = '#/git/' + enc(path);
  const hd = header(h('h1', { class: 'mono', text: f ? shownPath(f.path) : baseName(path) }), f ? route.n + 1 + ' of ' + ordered.length : '', back);
  let body;
  if (!d) body = readNote(r, 'the repository');
  else if (!f) body = note('This file is not changed any more.');
  else {
    const dr = read('diff');
    const v = dr.get({ repo: path, file: f.path, staged: fullyStaged(f) });
    body = v ? diffEl(v) : readNote(dr, 'the changed lines');
  }
  const at = (n) => back + '/' + n;
  const bar = h('nav', { class: 'pager' },
    route.n > 0 && f ? h('a', { href: at(route.n - 1), class: 'btn', text: 'Previous' }) : h('span', { class: 'btn off', text: 'Previous' }),
    f && route.n + 1 < ordered.length ? h('a', { href: at(route.n + 1), class: 'btn', text: 'Next file' }) : h('span', { class: 'btn off', text: 'Next file' }));
  return { header: hd, body, bar };
}

// ---- jobs -------------------------------------------------------------------

export function jobsView() {
  const hd = header(h('h1', { text: 'Jobs' }), 'What Claude does on a schedule');
  const r = read('jobs');
  const jobs = r.get();
  if (!jobs) return { header: hd, body: readNote(r, 'the jobs') };
  if (!jobs.length) return { header: hd, body: note('No scheduled job yet. Jobs are made on the computer, in the Jobs panel.') };
  return { header: hd, body: jobs.map((j) => {
    const [a, b] = jobLines(j, moment);
    return h('a', { class: 'srow', href: '#/jobs/' + enc(j.id) }, h('span', { class: 'dot ' + jobDot(j) }),
      h('span', { class: 'main' }, h('span', { class: 'name', text: j.name }), h('span', { class: 'msg', text: a }), h('span', { class: 'place', text: b })));
  }) };
}

export function jobView(route) {
  const jr = read('jobs');
  const jobs = jr.get();
  const job = Array.isArray(jobs) ? jobs.find((j) => j.id === route.id) : null;
  const rr = read('job_runs');
  const runs = rr.get({ id: route.id });
  const hd = header(h('h1', { text: (job && job.name) || 'A job' }), jobHeadLine(job, runs, moment, durationText), '#/jobs');
  const body = [];
  if (!runs) body.push(readNote(rr, 'the runs'));
  else if (!runs.length) body.push(note('This job has not run yet.'));
  else {
    const b = runBody(runs[0]);
    body.push(b.report ? h('div', { class: 'md report', html: reportMd(b.report) }) : note(b.text, runs[0].status === 'error'));
    if (runs.length > 1) {
      body.push(h('h2', { class: 'group', text: 'Earlier runs' }));
      for (const x of runs.slice(1)) {
        const rb = runBody(x);
        body.push(h('details', { class: 'run' }, h('summary', { text: moment(x.started_ms) + ' · ' + runWord(x.status) + (x.summary ? ' · ' + x.summary : '') }),
          rb.report ? h('div', { class: 'md', html: reportMd(rb.report) }) : note(rb.text)));
      }
    }
  }
  if (level() === 'full') {
    const busy = G.jobStarting === route.id || !!(job && job.running);
    body.push(h('button', { class: 'btn primary', disabled: busy, text: busy ? 'Running…' : 'Run now', onclick: async () => {
      G.jobStarting = route.id; G.jobError = ''; redraw();
      try { await call('run_job', { id: route.id }); } catch (e) { G.jobError = e.message; }
      G.jobStarting = '';
      jr.stale(); rr.stale();
      redraw();
    } }));
    if (G.jobError) body.push(note(G.jobError, true));
  } else body.push(h('p', { class: 'hint', text: 'Run now takes the Full level, chosen on the computer in the Phone panel.' }));
  return { header: hd, body };
}

export { S, online };
