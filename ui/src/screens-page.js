// What the screens controller needs of this page, and the empty state a
// secondary window shows beside its one panel.
import { $ } from './ui-kit.js';
import { invoke, errText } from './bridge.js';
import { WINDOW_KEYS, emptyState } from './screens/model.js';
import { panelLabel } from './rail-model.js';
import { P, PAGE, banner, rail, stateValue, redraw, saveSoon } from './page.js';
import { applyTheme } from './theme.js';
import { select, openById, createSessions, closeSession, deleteSession } from './session-life.js';
import { openNew, runTemplate } from './new-session.js';
import { openSettings, drawScreensSettings } from './settings.js';
import { openHistory } from './history.js';

export function followerEmpty(panel) {
  const e = emptyState(panel, panelLabel);
  $('empty').querySelector('h1').textContent = e.heading;
  $('empty').querySelector('p').textContent = e.text;
  $('btnMainWindow').textContent = e.button;
}

// A secondary window's one way out of its empty state.
export function bindFollowerEmpty() {
  $('btnMainWindow').addEventListener('click', () => {
    invoke('screens_focus', { label: 'main' }).catch((err) => banner.show('Could not go to the main window: ' + errText(err)));
  });
}

export function screensPage() {
  return {
    shownPanel: () => (rail ? rail.state.panel : P.state.ui.panel),
    showPanel: (panel) => { if (rail) rail.show(panel); },
    markAway: (away) => { if (rail) rail.markAway(away); },
    redrawSettings: (info) => { if ($('dlgSettings').open) drawScreensSettings(info); },
    labelOf: panelLabel,
    showError: (text) => banner.show(text),
    reload: (what) => {
      if (what === 'git') PAGE.gitChanged?.();
      if (what === 'activity') PAGE.activity?.load();
      if (what === 'reminders') PAGE.reminders?.reload();
      redraw();
    },
    getSettings: () => ({ ...P.state.settings }),
    getUi: () => ({ ...P.state.ui, ...(rail ? rail.stored() : {}) }),
    setSettings: (o) => { P.state.settings = { ...o }; },
    setUi: (o) => {
      P.state.ui = { ...o };
      if (rail) {
        Object.assign(rail.state, { panel: o.panel ?? rail.state.panel, collapsed: !!o.collapsed, width: o.width ?? rail.state.width });
        rail.apply(null, true);
      }
    },
    applyTheme,
    save: () => { redraw(); saveSoon(); },
    setGitNewestFirst: (b) => { P.state.ui.gitNewestFirst = b; },
    snapshot: () => ({ roots: P.state.roots, settings: P.state.settings, ui: stateValue().ui, sessions: P.state.sessions, activeId: P.state.activeId }),
    noteSecondaryInput: (t) => { P.screenInputAt = t; },
    operations: {
      select: (id) => select(id),
      resumePast: (id) => openById(id),
      openNew: (o) => openNew(o || {}),
      createSession: (o) => createSessions(o),
      runTemplate: (t) => runTemplate(t),
      openSettings: (tab) => openSettings(tab),
      deleteSession: (id) => deleteSession(id),
      closeSession: (id) => closeSession(id),
      openHistory: () => openHistory(),
      showPanel: (panel) => { if (rail) rail.show(panel); },
      startReview: (repo) => PAGE.reviewRepo?.(repo),
      runCommand: (id) => PAGE.runAction?.(id),
      activityAdd: (kind, text, cwd, sid) => PAGE.activity?.add(kind, text, cwd, sid),
      activitySeen: () => PAGE.activity?.markSeen(),
      activityClear: () => PAGE.activity?.clear(),
    },
    applyCopy: (copy, { themeChanged }) => {
      const own = {};
      for (const k of WINDOW_KEYS) if (k in P.state.ui) own[k] = P.state.ui[k];
      P.state.roots = copy.roots;
      P.state.settings = copy.settings;
      P.state.ui = { ...copy.ui, ...own };
      P.state.sessions = copy.sessions;
      P.state.activeId = copy.activeId;
      if (themeChanged) applyTheme();
      redraw();
    },
  };
}
