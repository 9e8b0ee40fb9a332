// The active session's companions as the page uses them: the details
// drawer and the compose box, with their context from the page state.
import { invoke } from './bridge.js';
import { $ } from './ui-kit.js';
import { SessionInspector } from './inspector.js';
import { ComposeBox } from './compose.js';
import { openInEditor } from './session-consoles.js';
import { P, PAGE, IS_MAIN, active, recById, facts, built, saveSoon } from './page.js';
import { readDigestSoon } from './session-facts.js';
import { pasteSafe } from './term-input.js';
import { NO_HOOKS_CAUSE } from './sessions.js';

let inspector = null;
let compose = null;

const refitActive = () => P.consoles.get(P.state.activeId)?.refit();

export function createSessionTools() {
  inspector = new SessionInspector($('inspector'), {
    openFile: built('open_in_editor') ? (path) => openInEditor(path) : null,
    // The code viewer plugs in through PAGE when it is built.
    showInCode: built('code_places') ? (path) => { if (PAGE.showInCode) PAGE.showInCode(path); } : null,
    loadMedia: (id) => invoke('session_media', { session: recById(id)?.claudeId || id, limit: 8 }),
  });
  $('inspector').addEventListener('media-loaded', (e) => {
    const id = e.detail && e.detail.session;
    const d = id ? facts(id).digest : null;
    inspector.bindMedia(id, d ? Number(d.images) || 0 : 0);
    drawDetails();
  });
  compose = new ComposeBox($('compose'), {
    deliver: (id, text, submit) => {
      const c = P.consoles.get(id);
      if (c) c.paste(text);
      else invoke('session_write', { id, data: pasteSafe(text) }).catch(() => {});
      if (submit) setTimeout(() => invoke('session_write', { id, data: '\r' }).catch(() => {}), 150);
    },
    voice: () => invoke('voice_typing', {}),
    mouseCaptured: (id) => !!P.consoles.get(id)?.mouseCaptured(),
    onToggle: refitActive,
    readClipboard: () => navigator.clipboard.readText(),
  });
  PAGE.inspector = inspector;
  PAGE.compose = compose;
  PAGE.quote = (text) => compose.quote(text);
}

// Drawn on every redraw: the drawer while it shows, the compose box's session.
export function drawDetails() {
  if (!inspector) return;
  const r = IS_MAIN ? active() : null;
  if (compose.session !== (r ? r.id : null)) compose.setSession(r ? r.id : null);
  if (!P.state.ui.inspector) return;
  const d = r ? facts(r.id).digest : null;
  inspector.render(r ? r.id : null, d, !!r && r.status === 'working', r ? r.cwd : '', r && facts(r.id).noHooks ? NO_HOOKS_CAUSE : '');
}

// The header's Details button and Ctrl+Shift+D.
export function toggleDetails() {
  const open = !P.state.ui.inspector;
  P.state.ui.inspector = open;
  $('inspector').classList.toggle('hidden', !open);
  $('btnDetails').classList.toggle('on', open);
  if (open && P.state.activeId) readDigestSoon(P.state.activeId, 0);
  drawDetails();
  refitActive();
  saveSoon();
}

// "Compose a message" and Ctrl+Shift+M.
export function toggleCompose() {
  if (compose && active()) compose.toggle();
}

export const detailsShow = (id) => !!P.state.ui.inspector && P.state.activeId === id;
