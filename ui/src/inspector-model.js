// What the details drawer shows of a session, without the page: its task
// list, its subagents, the current or last turn and its pictures, each as
// plain texts and marks the drawer turns into elements.
import { plural, shownPath } from './model.js';

// An agent's run time: whole seconds (at least 1) below 90, else minutes.
// Null when a time is missing.
export function agentDuration(startMs, endMs, now) {
  const end = endMs || now;
  if (!startMs || !end) return null;
  const s = Math.max(1, Math.round((end - startMs) / 1000));
  return s < 90 ? s + 's' : Math.round(s / 60) + 'm';
}

// A turn's run time, the same way but with " min" for minutes.
export function turnDuration(startMs, endMs, now) {
  const end = endMs || now;
  if (!startMs || !end) return null;
  const s = Math.max(1, Math.round((end - startMs) / 1000));
  return s < 90 ? s + 's' : Math.round(s / 60) + ' min';
}

const norm = (p) => String(p ?? '').replace(/\/+$/, '');

// A file's name and its folder as the drawer shows it: relative to the
// session's folder when inside it, the paths compared exactly as written.
export function fileNameAndFolder(path, sessionFolder) {
  const p = norm(path);
  const cut = p.lastIndexOf('/');
  const name = cut >= 0 ? p.slice(cut + 1) : p;
  let dir = cut >= 0 ? p.slice(0, cut) : '';
  const base = norm(sessionFolder);
  if (base) {
    if (dir === base) dir = '';
    else if (dir.startsWith(base + '/')) dir = dir.slice(base.length + 1);
  }
  return { name, dir };
}

// A file row's tooltip names only what a click can do here.
function fileTitle(path, key, { codeView = true, editor = true }) {
  const ways = [codeView ? 'click to see it in the code view' : '', editor ? `${key}+click opens it in your editor` : ''].filter(Boolean);
  return ways.length ? `${path} - ${ways.join(', ')}` : path;
}

const dotOf = (status) => (status === 'running' ? 'working' : status === 'done' ? 'done' : 'needs');

// The drawer's content. opts: { session, working, folder, now, media,
// loading, key } where media is { count, items } once pictures were loaded
// for this session and key is the name shown for the Ctrl key.
// Answers { empty } (a sentence) or { sections: [...] }.
export function inspectorView(digest, opts = {}) {
  if (!opts.session) return { empty: 'Open a session to see its tasks, subagents and last turn.' };
  if (!digest) return { empty: 'Reading the session...' };
  const now = opts.now ?? Date.now();
  const key = opts.key || 'Ctrl';
  const sections = [];

  const tasks = Array.isArray(digest.tasks) ? digest.tasks : [];
  if (tasks.length) {
    const done = tasks.filter((t) => t.status === 'completed').length;
    sections.push({
      kind: 'tasks', title: 'Tasks', note: `${done} of ${tasks.length} done`, fill: done / tasks.length,
      rows: tasks.map((t) => ({
        mark: t.status === 'completed' ? 'done' : t.status === 'in_progress' ? 'working' : 'pending',
        text: t.status === 'in_progress' && t.active ? t.active : (t.subject || ''),
      })),
    });
  }

  const agents = Array.isArray(digest.agents) ? digest.agents : [];
  if (agents.length) {
    const running = agents.filter((a) => a.status === 'running').length;
    sections.push({
      kind: 'agents', title: 'Subagents', note: running ? `${running} running` : 'all finished',
      rows: agents.map((a) => {
        const run = a.status === 'running';
        const dur = agentDuration(a.started_ms, run ? 0 : a.ended_ms, run ? now : 0);
        return {
          dot: dotOf(a.status),
          text: a.description || '',
          sub: [a.kind, run ? 'running' : a.status, dur].filter(Boolean).join(', '),
        };
      }),
    });
  }

  const w = digest.walk;
  if (w) {
    const ended = !opts.working && !!w.ended_ms;
    const dur = turnDuration(w.started_ms, opts.working ? 0 : w.ended_ms, opts.working ? now : 0);
    const calls = w.tool_calls || 0;
    const turn = {
      kind: 'turn',
      title: opts.working ? 'This turn so far' : 'Last turn',
      note: [dur, plural(calls, 'tool call', 'tool calls')].filter(Boolean).join(' · '),
      prompt: w.prompt || '',
      tests: null,
      files: (w.files || []).map((f) => {
        const { name, dir } = fileNameAndFolder(f.path, opts.folder);
        return {
          path: f.path, mark: f.created ? 'A' : 'M', name: shownPath(name), dir: shownPath(dir),
          edits: (f.edits || 0) > 1 ? `${f.edits} edits` : '',
          title: fileTitle(f.path, key, opts),
        };
      }),
      commands: (w.commands || []).map((c) => ({
        mark: c.pending ? 'running' : c.ok ? 'ok' : 'failed', text: c.command || '',
      })),
      summary: ended && w.summary ? w.summary : '',
    };
    if (w.tests_run > 0) {
      turn.tests = {
        text: `${w.tests_run} test run${w.tests_run > 1 ? 's' : ''}, `,
        result: w.tests_failed > 0 ? `${w.tests_failed} failed` : 'all passed',
        bad: w.tests_failed > 0,
      };
    }
    sections.push(turn);
  }

  const images = Number(digest.images) || 0;
  if (images > 0) {
    const m = opts.media;
    const shown = !!(m && m.items && m.items.length && m.count === images);
    sections.push({
      kind: 'images', title: 'Images', note: `${images} from tools`,
      thumbs: shown ? m.items.map((it) => ({
        url: it.url, alt: `Image returned by ${it.tool}`, title: `${it.tool} - click to enlarge`, tool: it.tool, ms: it.ms || 0,
      })) : null,
      button: shown ? null : { text: opts.loading ? 'Loading...' : 'Show the latest', disabled: !!opts.loading },
    });
  }

  if (!sections.length) return { empty: 'Nothing to show yet - tasks, subagents and the turn\'s files appear here as Claude works.' };
  return { sections };
}

// The picture dialog's caption: the tool, and when known the time.
export const imageCaption = (tool, ms, when) => (ms ? `${tool} - ${when(ms)}` : tool);

// The tasks counter of a session row: "<done>/<total>" while some are open.
export function tasksBadge(digest) {
  const tasks = digest && Array.isArray(digest.tasks) ? digest.tasks : [];
  const done = tasks.filter((t) => t.status === 'completed').length;
  return tasks.length && done < tasks.length ? `${done}/${tasks.length}` : '';
}
