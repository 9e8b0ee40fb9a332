// The one value the main window keeps in the core's UI state store, its
// defaults, and how a stored value is taken back at start.
import { DEFAULT_THEME } from './model.js';

export const DEFAULT_SETTINGS = {
  notifyNeeds: true,
  notifyDone: false,
  theme: DEFAULT_THEME,
  density: 'comfortable',
  termFont: '',
  termSize: 13,
  copyOnSelect: true,
  browserAskSites: true,
  editor: 'auto',
  editorCustom: '',
  guardStop: false,
};

export const DEFAULT_UI = { panel: 'active', collapsed: false, width: 300, gitNewestFirst: true };

export function defaultState() {
  return { version: 1, roots: [], sessions: [], activeId: null, settings: { ...DEFAULT_SETTINGS }, ui: { ...DEFAULT_UI } };
}

const isObj = (v) => v && typeof v === 'object' && !Array.isArray(v);

// Lays a stored value over the defaults. Answers { state, firstRun }.
// running: the ids of the consoles the core still runs, or null in a
// window that does not own consoles (sessions are then left as stored).
export function loadState(stored, running) {
  const state = defaultState();
  if (stored === null || stored === undefined) return { state, firstRun: true, reconnected: [] };
  if (!isObj(stored) || stored.version !== 1) return { state, firstRun: false, reconnected: [] };
  state.roots = Array.isArray(stored.roots) ? stored.roots.filter((r) => typeof r === 'string') : [];
  if (isObj(stored.settings)) Object.assign(state.settings, stored.settings);
  if (isObj(stored.ui)) Object.assign(state.ui, stored.ui);
  const reconnected = [];
  if (running) {
    const live = new Set(running);
    state.sessions = (Array.isArray(stored.sessions) ? stored.sessions : [])
      .filter((s) => isObj(s) && typeof s.id === 'string' && s.id)
      .map((s) => {
        const r = { ...s };
        if (live.has(r.id)) {
          r.running = true;
          if (r.status === 'suspended' || r.status === 'exited') r.status = 'idle';
          reconnected.push(r.id);
        } else {
          r.running = false;
          r.status = 'suspended';
        }
        return r;
      });
    state.activeId = state.sessions.some((s) => s.id === stored.activeId) ? stored.activeId : null;
  }
  return { state, firstRun: false, reconnected };
}

// The console font size field: whole numbers 9 to 24, else 13.
export function termSizeOf(v) {
  const n = Math.round(Number(v));
  return Number.isFinite(n) && n >= 9 && n <= 24 ? n : 13;
}

// A runaway limit field: blank unsets it, else a number of at least 0.
export function guardLimitOf(v) {
  if (String(v ?? '').trim() === '') return undefined;
  const n = Number(v);
  return Number.isFinite(n) ? Math.max(0, n) : 0;
}

export function budgetOf(v) {
  const n = Number(v);
  return String(v ?? '').trim() !== '' && Number.isFinite(n) && n > 0 ? Math.round(n * 100) / 100 : undefined;
}

export const SETTINGS_TABS = ['general', 'appearance', 'notifications', 'phone', 'editor', 'models', 'workspaces', 'shortcuts', 'guide', 'troubleshooting'];
export const settingsTab = (asked, stored) => {
  const t = asked || stored || 'general';
  return SETTINGS_TABS.includes(t) ? t : 'general';
};

export function historyDays(v) {
  const n = Math.round(Number(v));
  return Number.isFinite(n) && n >= 1 && n <= 365 ? n : 30;
}
