// The spine's side of the tries view: the More menu's "Compare tries" on a
// session of a group, and what the view needs of the page.
import { confirmDialog } from './ui-kit.js';
import { P, PAGE, log, redraw, built } from './page.js';
import { select, closeSession } from './session-life.js';
import { groupMembers } from './tries-model.js';
import { TryView } from './tries.js';

let tryView = null;

const groupTask = (group) => (P.state.sessions.find((r) => r.group === group && r.groupTask) || {}).groupTask || '';

export function openTries(r) {
  if (!tryView || !r || !r.group) return;
  tryView.open(r.group);
  redraw();
}

export function bindTries() {
  if (!built('tries_compare')) return;
  tryView = new TryView({
    onClose: () => { redraw(); P.consoles.get(P.state.activeId)?.focus(); },
    confirm: confirmDialog,
    members: (group) => groupMembers(P.state.sessions, group),
    task: groupTask,
    open: (id) => { tryView.hide(); select(id); redraw(); },
    forget: (id) => closeSession(id, { ask: false }),
    openJob: async (id) => {
      await PAGE.jobs?.load();
      tryView.hide();
      PAGE.openJob?.(id);
    },
    log,
  });
  PAGE.tryView = tryView;
  PAGE.openTries = openTries;
}
