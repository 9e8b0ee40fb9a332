// The Docs panel, the document view and the Roadmaps panel bound to the
// main page: which sessions and roots they see, how they open documents,
// files and sessions, and the hook events that refresh them.
import { invoke, listen, errText, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { P, PAGE, IS_MAIN, built, rail, banner, settings, log, recById } from './page.js';
import { displayName } from './sessions.js';
import { DocsPanel, DocView, ic } from './docs.js';
import { RoadmapsPanel } from './roadmaps.js';
import { openInEditor } from './session-consoles.js';

const running = () => P.state.sessions.filter((r) => r.running);
const shownPanel = () => (rail && !rail.state.collapsed ? rail.state.panel : null);

function showWork(on) {
  $('work')?.classList.toggle('hidden', !on);
  if (on) P.consoles.get(P.state.activeId)?.refit?.();
}

// Builds the panels when their part of the core is there; answers the
// hooks the rail and the page's events call.
export function startDocs({ createSessions, select, consoleFor }) {
  const out = { docs: null, view: null, roadmaps: null };
  if (built('docs_list')) {
    out.view = new DocView({
      close: () => { showWork(true); out.docs?.render(); P.consoles.get(P.state.activeId)?.focus?.(); },
      shown: () => out.docs?.render(),
      openUrl: (url) => shell.openUrl(url).catch((e) => banner.show('Could not open the link: ' + errText(e))),
      openFile: (path) => openInEditor(path),
      rootName: (root) => { const r = out.docs?.roots.find((x) => x.root === root); return r ? r.name || root : root.split('/').filter(Boolean).pop() || root; },
      log,
    });
    out.docs = new DocsPanel({
      sessions: () => running().map((r) => ({ id: r.id, cwd: r.cwd, name: displayName(r) })),
      activeId: () => P.state.activeId,
      open: (root, path, find) => { showWork(false); out.view.open(root, path, '', find || null); },
      current: () => out.view.current(),
      visible: () => shownPanel() === 'docs',
      added: () => (Array.isArray(P.state.ui.docsAdded) ? P.state.ui.docsAdded : []),
      setAdded: (list) => { P.state.ui.docsAdded = list; PAGE.saveNow?.(); },
      pick: async (kind) => {
        if (kind === 'folder') { const f = await shell.pickFolder('A folder whose Markdown files to list'); return f ? [f] : []; }
        return shell.pickFiles('Markdown files to add to the list');
      },
      log,
    });
    PAGE.docs = out.docs;
    PAGE.docView = out.view;
  } else {
    document.querySelector('.railbtn[data-panel="docs"]')?.classList.add('unbuilt');
  }
  if (built('roadmaps')) {
    out.roadmaps = new RoadmapsPanel({
      roots: () => P.state.roots,
      sessions: () => running().map((r) => ({ id: r.id, name: displayName(r), cwd: r.cwd, busy: ['working', 'needs', 'starting'].includes(r.status) })),
      newSession: async (cwd, name = '', prompt = '') => { createSessions({ folder: cwd, name, prompt }); },
      sendPrompt: async (id, text) => {
        if (!recById(id)?.running) throw new Error('That session is not running any more.');
        consoleFor(id).paste(text);
        setTimeout(() => invoke('session_write', { id, data: '\r' }).catch(() => {}), 150);
        select(id);
      },
      copy: (text) => navigator.clipboard.writeText(text),
      openUrl: (url) => shell.openUrl(url),
      message: (text) => banner.show(text),
      log,
    });
    PAGE.roadmaps = out.roadmaps;
  } else {
    document.querySelector('.railbtn[data-panel="roadmaps"]')?.classList.add('unbuilt');
  }
  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-da]');
    if (!b) return;
    e.stopPropagation();
    const panel = shownPanel() === 'docs' ? out.docs : out.roadmaps;
    panel?.onAction(b.dataset.da);
  });
  if (IS_MAIN && out.docs) {
    listen('hook-event', (ev) => {
      const name = ev && ev.hook_event_name;
      if (['Stop', 'SessionStart', 'SessionEnd'].includes(name)) out.docs.refreshSoon();
      if (name === 'Stop') out.view.reloadIfChanged();
    });
  }
  return out;
}

// The rail showed a panel: its header buttons, and a load when it is ours.
export function docsPanelShown(out, shown) {
  const panel = shownPanel() === 'docs' ? out.docs : shownPanel() === 'roadmaps' ? out.roadmaps : null;
  if (!panel) return;
  const box = $('panelActions');
  for (const a of panel.actions()) box.appendChild(el('button', { dataset: { da: a.key }, title: a.title }, a.icon ? ic(a.icon) : '', a.text));
  if (shown === 'docs' || shown === 'roadmaps') panel.load();
}
