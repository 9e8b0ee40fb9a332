// The compose box's text rules, without the page: quoting a text into a
// draft, what a draft sends, and the texts a permission request and a
// permission mode are shown with elsewhere on the page.

// A text as a quote: carriage returns dropped, each line's trailing blanks
// trimmed, blank lines at both ends dropped, every line prefixed with "> "
// and a final line break. Empty when nothing is left.
export function quoteText(text) {
  const lines = String(text ?? '').replace(/\r/g, '').split('\n').map((l) => l.replace(/\s+$/, ''));
  while (lines.length && !lines[0]) lines.shift();
  while (lines.length && !lines[lines.length - 1]) lines.pop();
  if (!lines.length) return '';
  return lines.map((l) => '> ' + l).join('\n') + '\n';
}

// A draft with a quote added: its trailing blanks trimmed and, when it is
// not empty, a blank line between it and the quote.
export function withQuote(draft, text) {
  const q = quoteText(text);
  const d = String(draft ?? '').replace(/\s+$/, '');
  if (!q) return d;
  return d ? d + '\n\n' + q : q;
}

// What Paste and Send deliver: the draft without trailing blanks, or null
// when nothing is left.
export function outgoing(draft) {
  const d = String(draft ?? '').replace(/\s+$/, '');
  return d.trim() ? d : null;
}

// The drafts of every session, kept while the page lives.
export class Drafts {
  constructor() { this.map = new Map(); }
  get(session) { return (session && this.map.get(session)) || ''; }
  set(session, text) {
    if (!session) return;
    if (text) this.map.set(session, text); else this.map.delete(session);
  }
  drop(session) { this.map.delete(session); }
}

// ---- the words for a permission request and a permission mode -------------

function firstLine(v) {
  const line = String(v ?? '').split(/\r?\n/).map((l) => l.trim()).find((l) => l) || '';
  const chars = [...line];
  return chars.length > 120 ? chars.slice(0, 119).join('') + '…' : line;
}

// What a tool's permission request asks for; '' without a tool name.
export function askText(tool, input) {
  if (!tool) return '';
  const i = input && typeof input === 'object' ? input : {};
  switch (tool) {
    case 'Bash': case 'PowerShell': return 'wants to run: ' + firstLine(i.command);
    case 'Edit': case 'MultiEdit': case 'NotebookEdit': return 'wants to edit: ' + firstLine(i.file_path || i.notebook_path);
    case 'Write': return 'wants to write: ' + firstLine(i.file_path);
    case 'Read': return 'wants to read: ' + firstLine(i.file_path);
    case 'WebFetch': return 'wants to fetch: ' + firstLine(i.url);
    case 'WebSearch': return 'wants to search: ' + firstLine(i.query);
    case 'ExitPlanMode': return 'has a plan for you to review';
    case 'AskUserQuestion': {
      const q = Array.isArray(i.questions) && i.questions[0] ? firstLine(i.questions[0].question) : '';
      return q ? 'asks: ' + q : 'has a question for you';
    }
    default: return 'wants to use ' + String(tool).replace(/^mcp__/, '').split('__').join(' / ');
  }
}

const MODES = {
  plan: { word: 'plan', title: 'Plan mode: Claude proposes a plan before changing anything' },
  acceptEdits: { word: 'auto-edit', title: 'Edits are accepted without asking; commands still ask' },
  auto: { word: 'auto', title: 'Auto mode: Claude decides when to ask' },
  dontAsk: { word: 'no prompts', title: 'Anything not already allowed is denied without asking' },
  bypassPermissions: { word: 'bypass', title: 'Permission checks are OFF for this session - every tool runs without asking', danger: true },
};

// A permission mode's word, explanation and whether it is dangerous; null
// for a mode without words.
export const modeWords = (mode) => (Object.hasOwn(MODES, mode) ? MODES[mode] : null);
