// The secondary windows, page side: one controller per window (main, screen2 or screen3).
// It keeps what the core reports about the screens, claims the panel the window shows,
// moves panels, relays calls and changes between windows, and keeps the shared copy of the
// main window's state. Everything about the page itself comes through `page`:
//
//   shownPanel() -> panel          showPanel(panel)           markAway({panel: n})
//   redrawSettings(info)           labelOf(panel) (optional)  showError(text)
//   reload(what)                   getSettings() / getUi()    setSettings(obj) / setUi(obj)
//   applyTheme()                   save()                     setGitNewestFirst(bool)
//   snapshot() -> {roots, settings, ui, sessions, activeId}             (main window)
//   operations: {name: fn}         noteSecondaryInput(ms)                 (main window)
//   applyCopy({roots, settings, ui, sessions, activeId}, {themeChanged, rootsChanged})
//                                                                         (secondary window)

import {
  WINDOW_KEYS, CALLABLE, awayPanels, panelToShow, validMessage, diffObject, applyDiff, withoutKeys,
  buildCopy, parseCopy, mergeCopy, screenNumber, windowLabel, defaultPanelLabel,
} from './model.js';

export const SAVE_DELAY_MS = 400;
export const ACTIVITY_POKE_DELAY_MS = 3000;
export const INPUT_INTERVAL_MS = 20000;

const errorText = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function createScreens({ label, invoke, log, page, timers = {} }) {
  const setTimer = timers.setTimeout ?? setTimeout;
  const now = timers.now ?? Date.now;
  const isMain = label === 'main';
  const labelOf = page.labelOf ?? defaultPanelLabel;
  const send = (to, msg) => invoke('screens_send', { to, msg });

  const s = {
    info: null, // null: the screens are unknown in this window
    away: {},
    lastClaim: null,
    openCount: 0,
    // main window: the shared copy
    copyTimer: null,
    lastSentCopy: null,
    // secondary window: the copy it took last, and what it sent back last
    have: 0,
    lastCopy: null,
    sentBase: null,
    saveTimer: null,
    activityPoke: null,
    lastInput: -Infinity,
  };

  async function claim(panel) {
    if (!s.info || panel === s.lastClaim) return;
    s.lastClaim = panel;
    try {
      await invoke('screens_claim', { panel });
    } catch (e) {
      log('info', `screens: ${panel} is on another screen (${errorText(e)})`);
      s.lastClaim = null;
      await refresh();
    }
  }

  // Reads the screens again and puts this window right.
  async function refresh() {
    try {
      s.info = await invoke('screens_info', {});
    } catch {
      s.info = null;
    }
    s.away = awayPanels(s.info, label);
    page.markAway(s.away);
    const shown = page.shownPanel();
    if (shown in s.away) {
      const other = panelToShow(shown, s.away, label);
      page.showPanel(other);
      log('info', `screens: ${shown} went to screen ${s.away[shown]}; this window shows ${other}`);
      await claim(other);
    }
    const open = s.info?.open?.length ?? 0;
    if (isMain && open > s.openCount) await sendCopy(true);
    s.openCount = open;
    page.redrawSettings(s.info);
    return s.info;
  }

  // Whenever the window shows a panel.
  function showing(panel) {
    return claim(panel);
  }

  async function sendToScreen(panel, n) {
    try {
      await invoke('screens_open', { n, panel });
      log('info', `screens: ${panel} was sent to screen ${n}`);
    } catch (e) {
      page.showError(`${labelOf(panel)} could not be shown on screen ${n}: ${errorText(e)}`);
    }
  }

  // A click on the icon of a panel that is away.
  function goToAway(panel) {
    const n = s.away[panel];
    if (n === undefined) return Promise.resolve();
    if (!isMain && n === 1) return callMain('showPanel', [panel]);
    return invoke('screens_focus', { label: windowLabel(n) });
  }

  async function settingsChange(n, value) {
    try {
      if (value) {
        await invoke('screens_open', { n, panel: value });
        log('info', `screens: screen ${n} shows ${value} (Settings)`);
      } else {
        await invoke('screens_close', { n });
        log('info', `screens: screen ${n} is not used (Settings)`);
      }
    } catch (e) {
      page.showError(`Screen ${n} could not be changed: ${errorText(e)}`);
    }
    await refresh();
    if (value) await invoke('screens_focus', { label: 'main' }).catch(() => {});
  }

  function someSecondaryOpen() {
    return (s.info?.open?.length ?? 0) > 0;
  }

  // Tells the other windows that shared data changed.
  function poke(what) {
    if (isMain && !someSecondaryOpen()) return;
    if (what === 'activity') {
      if (s.activityPoke !== null) return;
      s.activityPoke = setTimer(() => {
        s.activityPoke = null;
        send('others', { k: 'poke', what: 'activity' }).catch(() => {});
      }, ACTIVITY_POKE_DELAY_MS);
      return;
    }
    send('others', { k: 'poke', what }).catch(() => {});
  }

  // Secondary window: an operation of the main window, run there.
  async function callMain(name, args = []) {
    const msg = { k: 'call', name, args: args.map((a) => (a === undefined ? null : a)) };
    await send('main', msg);
    if (!name.startsWith('activity')) await invoke('screens_focus', { label: 'main' });
  }

  // Secondary window: a key, pointer or wheel input.
  function noteInput() {
    if (isMain) return;
    const t = now();
    if (t - s.lastInput < INPUT_INTERVAL_MS) return;
    s.lastInput = t;
    send('main', { k: 'input' }).catch(() => {});
  }

  function applyPrefs(msg) {
    if (msg.settings) {
      page.setSettings(applyDiff(page.getSettings(), msg.settings));
      page.applyTheme();
    }
    if (msg.ui) page.setUi(applyDiff(page.getUi(), msg.ui, WINDOW_KEYS));
    const newestFirst = msg.settings?.set?.gitNewestFirst;
    if (typeof newestFirst === 'boolean') page.setGitNewestFirst(newestFirst);
    page.save();
  }

  async function runMessage(from, msg) {
    if (msg.k === 'poke') return page.reload(msg.what);
    if (!isMain) {
      if (msg.k === 'show') {
        try {
          await invoke('screens_claim', { panel: msg.panel });
        } catch (e) {
          log('info', `screens: ${msg.panel} could not come here (${errorText(e)})`);
          return;
        }
        s.lastClaim = msg.panel;
        page.showPanel(msg.panel);
      }
      return;
    }
    if (msg.k === 'input') return page.noteSecondaryInput(now());
    if (msg.k === 'prefs') return applyPrefs(msg);
    if (msg.k === 'call') {
      const op = CALLABLE.includes(msg.name) ? page.operations?.[msg.name] : undefined;
      if (typeof op !== 'function') {
        log('warn', `screens: ${from} asked for ${msg.name}, which is not offered`);
        return;
      }
      if (!msg.name.startsWith('activity')) log('info', `screens: ${from} asked for ${msg.name}`);
      return op(...msg.args.map((a) => (a === null ? undefined : a)));
    }
  }

  // On "screens-mail", and once at start.
  async function takeMessages() {
    let messages;
    try {
      messages = await invoke('screens_take', {});
    } catch {
      return;
    }
    for (const { from, msg } of Array.isArray(messages) ? messages : []) {
      if (!validMessage(msg)) continue;
      try {
        await runMessage(from, msg);
      } catch (e) {
        log('warn', `screens: what ${from} asked (${msg.k}) failed: ${errorText(e)}`);
      }
    }
  }

  // Main window: after every save request.
  function afterSave() {
    if (!isMain || !someSecondaryOpen() || s.copyTimer !== null) return;
    s.copyTimer = setTimer(() => {
      s.copyTimer = null;
      sendCopy(false);
    }, SAVE_DELAY_MS);
  }

  async function sendCopy(force) {
    const text = buildCopy(page.snapshot());
    if (!force && text === s.lastSentCopy) return;
    s.lastSentCopy = text;
    try {
      await invoke('screens_put', { state: text });
    } catch (e) {
      s.lastSentCopy = null; // the next change sends again
      log('warn', `screens: the copy of the sessions was not sent: ${errorText(e)}`);
    }
  }

  // Secondary window: at start and on every "screens-state".
  async function takeCopy() {
    let answer;
    try {
      answer = await invoke('screens_state', { have: s.have });
    } catch {
      return;
    }
    if (!answer) return;
    const copy = parseCopy(answer.state);
    if (!copy) {
      log('warn', 'screens: the copy of the sessions could not be read');
      return;
    }
    const mine = { settings: page.getSettings(), ui: page.getUi() };
    const merged = mergeCopy(copy, mine, s.lastCopy);
    const themeChanged = !same(merged.settings, mine.settings);
    const rootsChanged = !same(copy.roots, s.lastCopy?.roots);
    // What was sent and is still unconfirmed stays counted as sent; what this window changed
    // since its last save is still to be sent.
    const copyUi = withoutKeys(copy.ui, WINDOW_KEYS);
    const sentChange = (key, skip) =>
      s.lastCopy && s.sentBase ? diffObject(withoutKeys(s.lastCopy[key], skip), s.sentBase[key]) : null;
    s.sentBase = {
      settings: applyDiff(copy.settings, sentChange('settings', [])),
      ui: applyDiff(copyUi, sentChange('ui', WINDOW_KEYS)),
    };
    s.have = answer.v;
    s.lastCopy = copy;
    page.applyCopy({ ...copy, settings: merged.settings, ui: merged.ui }, { themeChanged, rootsChanged });
  }

  // Secondary window: after each change of its settings or layout.
  function changed() {
    if (isMain) return;
    if (s.saveTimer !== null) (timers.clearTimeout ?? clearTimeout)(s.saveTimer);
    s.saveTimer = setTimer(() => {
      s.saveTimer = null;
      saveSecondary();
    }, SAVE_DELAY_MS);
  }

  async function saveSecondary() {
    const ui = page.getUi();
    await invoke('screens_rail', { width: Math.round(ui.width ?? 300), collapsed: Boolean(ui.collapsed) }).catch(() => {});
    if (!s.lastCopy) return;
    const settings = page.getSettings();
    const layout = withoutKeys(ui, WINDOW_KEYS);
    const msg = { k: 'prefs' };
    const settingsChange = diffObject(s.sentBase.settings, settings);
    const uiChange = diffObject(s.sentBase.ui, layout);
    if (settingsChange) msg.settings = settingsChange;
    if (uiChange) msg.ui = uiChange;
    if (settingsChange || uiChange) await send('main', msg).catch(() => {});
    s.sentBase = { settings, ui: layout };
  }

  // Secondary window start, after the page's common start; answers what it shows.
  async function startSecondary() {
    await refresh();
    const panel = panelToShow(s.info?.tab ?? '', s.away, label);
    const collapsed = Boolean(s.info?.collapsed);
    const width = s.info?.width ?? 300;
    page.setUi({ ...page.getUi(), panel, collapsed, width });
    await takeCopy();
    page.applyTheme();
    if (!collapsed) page.showPanel(panel);
    await claim(panel);
    await takeMessages();
    log('info', `screen ${screenNumber(label)} is up with ${panel}`);
    return { panel, collapsed, width };
  }

  return {
    get info() { return s.info; },
    get away() { return { ...s.away }; },
    refresh, showing, sendToScreen, goToAway, settingsChange, poke, callMain, noteInput,
    takeMessages, afterSave, sendCopy, takeCopy, changed, saveSecondary, startSecondary,
    // Event handlers, for the page's listen(): screens-changed, screens-mail, screens-state.
    events: {
      'screens-changed': () => refresh(),
      'screens-mail': () => takeMessages(),
      'screens-state': () => (isMain ? undefined : takeCopy()),
    },
  };
}
