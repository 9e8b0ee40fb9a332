// The New project dialog and its readiness box, without the page: the
// sentence for a ready computer, what the box lists when it is not, the
// model hint, where the project will be made and the dialog's one error.
// Pure: no DOM, no commands.

const LOGIN = 'login';

// vorn_ready's answer as a list of needs; a failure or an empty answer
// counts as Claude Code being here, so a core that cannot tell never
// blocks the person.
export function needsOf(answer) {
  const list = Array.isArray(answer) ? answer.filter((n) => n && typeof n === 'object') : [];
  if (!list.length) return [{ id: 'claude', name: 'Claude Code', ok: true, plain: '', steps: [], link: '', fix: '' }];
  return list.map((n) => ({
    id: String(n.id ?? ''), name: String(n.name ?? ''), ok: !!n.ok, plain: String(n.plain ?? ''),
    steps: Array.isArray(n.steps) ? n.steps.map(String) : [], link: String(n.link ?? ''), fix: String(n.fix ?? ''),
  }));
}

// Names as a person says them: "a", "a and b", "a, b and c".
export function joinNames(names) {
  if (names.length <= 1) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

export const isReady = (needs) => needs.every((n) => n.ok);

// The met needs' names, the login left out: it is said in words of its own.
export const metNames = (needs) => needs.filter((n) => n.ok && n.id !== LOGIN).map((n) => n.name);

export function readySentence(needs) {
  const names = metNames(needs);
  const login = needs.some((n) => n.id === LOGIN);
  if (!names.length) return login ? 'Ready: Claude is logged in.' : 'Ready.';
  return 'Ready: ' + joinNames(names) + (names.length > 1 ? ' are here' : ' is here') + (login ? ', and Claude is logged in' : '') + '.';
}

// What the box shows for a computer that is not ready.
export function notReadyView(needs) {
  const unmet = needs.filter((n) => !n.ok);
  const met = metNames(needs);
  return {
    title: 'First, your computer needs ' + (unmet.length === 1 ? 'one thing' : `${unmet.length} things`),
    unmet,
    already: met.length ? `Already here: ${joinNames(met)}.` : '',
  };
}

// The buttons of one unmet need, in the order shown.
export function needButtons(need, installing) {
  const out = [];
  if (need.fix === 'install') out.push({ kind: 'install', label: installing === need.id ? 'Installing…' : 'Install ' + need.name });
  if (need.fix === 'login') out.push({ kind: 'login', label: 'Log in' });
  if (need.link) out.push({ kind: 'link', label: 'Its page' });
  return out;
}

// The phone's refusal while the computer is not ready, or null.
export function phoneNotReady(needs) {
  const unmet = needs.filter((n) => !n.ok);
  if (!unmet.length) return null;
  return `The computer is not ready yet (${unmet.map((n) => n.name).join(', ')}). On the computer: New session, Vorn mode shows how to fix it.`;
}

export function modelHint(model) {
  if (model === 'auto') return 'Opus thinks through the idea, the plan, changes and the safety check; Sonnet does the building, fixing and checking.';
  if (model === 'default') return 'Whatever Claude Code would use, as in your other sessions.';
  return 'Every step uses this one.';
}

// The name as the dialog asks the core for its folder name on every key: its first 1,000
// characters, far more than the 60 the folder keeps, so that a pasted book does not hold the
// window each time.
export const FOLDER_NAME_ASKED = 1000;
export function folderNameAsked(name) {
  let out = '';
  let n = 0;
  for (const ch of String(name ?? '')) {
    if (n++ >= FOLDER_NAME_ASKED) break;
    out += ch;
  }
  return out;
}

// The folder the project gets: the place joined with the folder name the core makes from the
// name (vorn_folder_name), so that the dialog names the folder that will be made.
export function projectFolder(place, folder) {
  const p = String(place ?? '').trim();
  if (!p || !folder) return '';
  return (p === '/' ? '' : p.replace(/\/+$/, '')) + '/' + folder;
}

// Where to propose keeping a new project: the workspace, unless it lies in a
// git work tree (root: that repository's top folder), where a project would
// become a repository nested in another: then the folder that holds it.
export function proposedPlace(workspace, root) {
  const r = String(root ?? '').replace(/\/+$/, '');
  if (!r) return workspace;
  const cut = r.lastIndexOf('/');
  return cut <= 0 ? '/' : r.slice(0, cut);
}

export function placeLine(place, folderName) {
  if (!String(place ?? '').trim()) return 'Choose a folder to keep it in.';
  const folder = projectFolder(place, folderName);
  return folder ? 'It will be made in ' + folder : '';
}

// The first thing missing before a project can be started, or null.
export function dialogError({ what, name, place, ready }) {
  if (!String(what ?? '').trim()) return 'Say in a sentence or two what you want to make.';
  if (!String(name ?? '').trim()) return 'Give it a name.';
  if (!String(place ?? '').trim()) return 'Choose a folder to keep it in.';
  if (!ready) return 'First get your computer ready (above).';
  return null;
}

// Whether a folder lies in one of the workspaces (or is one).
export function underWorkspace(folder, roots) {
  const f = String(folder ?? '').replace(/\/+$/, '');
  return (roots || []).some((r) => {
    const w = String(r ?? '').replace(/\/+$/, '');
    return w !== '' && (f === w || f.startsWith(w + '/'));
  });
}
