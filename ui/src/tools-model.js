// The session tools' rules: which README a repository has, the words of a
// snapshot, a copied reply and the rules dialog, and the side panel's fold
// while full-width views take turns. Pure.

// The README at a repository's top: the first file of the first root whose
// whole path is readme.md or readme.markdown, case ignored.
export function readmeOf(roots) {
  for (const r of Array.isArray(roots) ? roots : []) {
    for (const f of Array.isArray(r.files) ? r.files : []) {
      if (/^readme\.(md|markdown)$/i.test(String(f.path || ''))) return { root: r.root, path: f.path };
    }
  }
  return null;
}

export const snapshotLabel = (text) => (String(text || '').trim() ? String(text).trim() : 'Snapshot');

export function snapshotSaid(label, answered) {
  return answered ? `Saved the snapshot "${label}". Find it under Local history.` : 'Nothing to save.';
}

export const withThousands = (n) => String(Math.round(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

export const copiedSaid = (text) => `Copied Claude's last reply (${withThousands([...String(text)].length)} characters).`;

// Rewind only reaches a console that waits for a prompt.
export const canRewind = (r) => !!(r && r.running && (r.status === 'idle' || r.status === 'done' || r.status === 'failed'));

// Views that fold the side panel away while they show; the narrow ones only when the window
// is about its smallest, where the panel would leave them too little width.
const FOLDING = new Set(['gitview', 'codeview']);
const FOLDING_NARROW = new Set(['turnview', 'histview', 'jobview']);
export const NARROW_WINDOW = 900;
export const foldsPanel = (section, width = Infinity) => FOLDING.has(section) || (FOLDING_NARROW.has(section) && width < NARROW_WINDOW);

// The side panel's fold across views: a folding view remembers whether the
// panel was folded before it opened (a second folding view takes over the
// first one's memory); closing the last one gives it back.
export class PanelFold {
  constructor() { this.before = null; }
  // collapsed: the panel's state now; width: the window's. Answers whether the panel should fold.
  open(section, collapsed, width) {
    if (!foldsPanel(section, width)) return null;
    if (this.before === null) this.before = !!collapsed;
    return true;
  }
  // Answers the collapsed value to go back to, or null to leave it.
  close() {
    if (this.before === null) return null;
    const b = this.before;
    this.before = null;
    return b;
  }
  // What the saved layout keeps for "collapsed" while a view folded it.
  stored(collapsed) { return this.before === null ? collapsed : this.before; }
}

// ---- the rules dialog ------------------------------------------------------------

export const RULE_TABS = [
  ['rules', 'Rules and memory', 'session_rules'],
  ['skills', 'Skills, commands, agents', 'session_skills'],
  ['mcp', 'MCP servers', 'session_mcp'],
];

const GROUPS = {
  rules: [['project', 'This project and the folders above it'], ['rules', 'Rule files'], ['user', 'All projects'], ['memory', "Claude's memory for this project"]],
  skills: [['project', 'This project and the folders above it'], ['user', 'All projects'], ['plugin', 'From plugins that are switched on']],
  mcp: [['project', 'This project (.mcp.json)'], ['folder', 'This folder only'], ['user', 'All projects'], ['plugin', 'From plugins']],
};

export function rulesInfo(tab, folder, count) {
  if (tab === 'rules') {
    return count ? `Claude loads these for sessions in ${folder}. Open one to read or edit it.`
      : `No CLAUDE.md, rule or memory files apply to ${folder}. Claude's /init creates a CLAUDE.md.`;
  }
  if (tab === 'skills') {
    return count ? `Skills, slash commands and subagents a session in ${folder} can use.`
      : `No skills, commands or agents are set up for ${folder}.`;
  }
  const note = "Connectors of your Claude account are not listed here; /mcp in a console shows everything that is connected.";
  return count ? `The MCP servers set up for ${folder}. Only their names are shown, never their arguments, environment or headers. ${note}`
    : `No MCP servers are set up in files for ${folder}. ${note}`;
}

// One row's words for a tab's item.
export function ruleRow(tab, it) {
  if (tab === 'rules') {
    const n = Number(it.lines) || 0;
    return { name: it.label || it.path, meta: `${n} ${n === 1 ? 'line' : 'lines'}`, desc: '', path: it.path };
  }
  if (tab === 'skills') {
    const name = (it.kind === 'command' ? '/' : '') + (it.name || '');
    return { name, meta: (it.kind || '') + (it.source ? ', ' + it.source : ''), desc: it.description || '', path: it.path };
  }
  return { name: it.name || '', meta: it.state || '', desc: (it.transport || '') + (it.target ? ': ' + it.target : ''), path: it.path };
}

// [{ head, rows }] in the tab's group order, empty groups left out.
export function ruleGroups(tab, items) {
  const list = Array.isArray(items) ? items : [];
  return GROUPS[tab].map(([key, head]) => ({ head, rows: list.filter((it) => it.group === key).map((it) => ruleRow(tab, it)) }))
    .filter((g) => g.rows.length);
}
