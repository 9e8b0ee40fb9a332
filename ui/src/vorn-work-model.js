// What a vorn project's session does, in words a person without programming
// words reads on the board: each tool call as a short line with its kind,
// the record of the last steps, and the flags such a session starts with.
// Pure: no DOM, no commands.

const FILE_WORDS = {
  'idea.md': 'the idea', 'plan.md': 'the plan', 'roadmap.yaml': 'the task list', 'status.json': 'its note to you',
  'questions.json': 'its questions for you', 'check.json': 'the check results', 'ship.json': 'the safety check',
  'app.json': 'how to open it', 'package.json': "the project's settings", 'project.json': "the project's choices",
};

export function fileWord(path) {
  const name = String(path ?? '').split(/[\\/]/).pop();
  return FILE_WORDS[name.toLowerCase()] || name;
}

const PM = '(?:npm|pnpm|yarn)';
// First match wins; every rule holds at the start of the command except the
// test runners' names, which count anywhere.
const COMMAND_RULES = [
  [new RegExp(`^${PM}\\s+(?:test|run\\s+test)\\b|\\b(?:pytest|vitest|jest)\\b|^node\\s+--test\\b`, 'i'), 'Running the checks'],
  [new RegExp(`^(?:${PM}\\s+(?:install|i|add)\\b|pip3?\\s+install\\b)`, 'i'), 'Installing what the project needs'],
  [new RegExp(`^${PM}\\s+(?:start|run\\s+dev|run\\s+start)\\b`, 'i'), 'Starting the app'],
  [/^git\s+commit\b/i, 'Saving this version'],
  [/^git\s+(?:add|status|diff|log|show)\b/i, 'Looking at what changed'],
  [/^git\b/i, 'Keeping the history up to date'],
  [/^(?:mkdir|md|New-Item)\b/i, 'Making folders'],
  [/^(?:curl|Invoke-WebRequest|wget)\b/i, "Trying the app's address"],
  [/^(?:node|python|py|python3)\b/i, 'Running a small program'],
  [/^(?:ls|dir|Get-ChildItem|cat|type|Get-Content)\b/i, 'Looking around the project'],
];

export function commandText(command) {
  const c = String(command ?? '').trim().replace(/^cd\s+(?:"[^"]*"|'[^']*'|\S+)\s*(?:&&|;)\s*/i, '');
  for (const [rule, text] of COMMAND_RULES) if (rule.test(c)) return text;
  return 'Running a command';
}

const COMMAND_KINDS = {
  'Running the checks': 'check', "Trying the app's address": 'check', 'Saving this version': 'save',
  'Looking around the project': 'read', 'Looking at what changed': 'read',
};

// A tool call as {text, kind}.
export function toolStep(tool, input) {
  const i = input && typeof input === 'object' ? input : {};
  switch (tool) {
    case 'Read': return { text: 'Reading ' + fileWord(i.file_path), kind: 'read' };
    case 'Write': return { text: 'Writing ' + fileWord(i.file_path), kind: 'write' };
    case 'Edit': case 'MultiEdit': case 'NotebookEdit':
      return { text: 'Changing ' + fileWord(i.file_path || i.notebook_path), kind: 'write' };
    case 'Bash': case 'PowerShell': {
      const text = commandText(i.command);
      return { text, kind: COMMAND_KINDS[text] || 'run' };
    }
    case 'Grep': case 'Glob': return { text: 'Looking through the files', kind: 'read' };
    case 'WebSearch': case 'WebFetch': return { text: 'Looking something up on the web', kind: 'web' };
    case 'TodoWrite': return { text: 'Planning its next moves', kind: 'plan' };
    case 'Task': case 'Agent': return { text: 'Handing part of it to a helper', kind: 'helper' };
    case 'Skill': return { text: 'Starting the step', kind: 'plan' };
    default: return { text: tool ? 'Using ' + tool : 'Working', kind: 'other' };
  }
}

const KEPT = 8;

// The work record after a hook event: a prompt starts a new one (keeping
// the working word), a tool call adds its step unless it repeats the last.
export function workAfterEvent(record, event, now) {
  const r = record || null;
  if (event.hook_event_name === 'UserPromptSubmit') return { since: now, word: r ? r.word : null, steps: [] };
  if (event.hook_event_name !== 'PreToolUse' || !event.tool_name) return r;
  const step = toolStep(event.tool_name, event.tool_input);
  const base = r || { since: now, word: null, steps: [] };
  const last = base.steps[base.steps.length - 1];
  if (last && last.text === step.text) return base;
  return { ...base, steps: [...base.steps, { at: now, ...step }].slice(-KEPT) };
}

// The stages of a build and the stage a step belongs to.
export const STAGES = [
  ['understand', 'Understand', 'reads the plan and the code'], ['make', 'Make', 'writes and changes files'],
  ['try', 'Try it', 'runs it and its checks'], ['save', 'Save', 'keeps this version'],
];
export function stageOf(kind) {
  if (kind === 'write') return 'make';
  if (kind === 'run' || kind === 'check') return 'try';
  if (kind === 'save') return 'save';
  return 'understand';
}

// The commands a project's session runs without asking: the project's own
// installs, scripts and tests, git, and its own programs. Anything that
// downloads and runs someone else's code (npx, pip, an npm install of a
// named package) is put to the person through Claude Code's question.
export const VORN_ALLOWED = [
  'Bash(npm install)', 'Bash(npm ci)', 'Bash(npm run *)', 'Bash(npm test)', 'Bash(git *)', 'Bash(node *)', 'Bash(python *)',
];

// The flags of a session in a project folder: the project's own (vorn_flags),
// then the permission mode and the commands allowed.
export function vornSessionFlags(projectFlags) {
  return [...(projectFlags || []), '--permission-mode', 'auto', '--allowedTools', ...VORN_ALLOWED];
}
