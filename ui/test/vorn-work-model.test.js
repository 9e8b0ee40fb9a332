import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commandText, toolStep, workAfterEvent, stageOf, vornSessionFlags, VORN_ALLOWED } from '../src/vorn-work-model.js';
import { fromContract } from './contract.js';

const hook = (ev) => fromContract('event:hook-event', ev);

test('a command in plain words', () => {
  const cases = [
    ['npm test', 'Running the checks'], ['yarn run test -- --watch', 'Running the checks'], ['npx vitest run', 'Running the checks'],
    ['cd app && npx jest', 'Running the checks'], ['node --test test/', 'Running the checks'],
    ['npm install', 'Installing what the project needs'], ['pnpm add express', 'Installing what the project needs'],
    ['pip install flask', 'Installing what the project needs'], ['npm run dev', 'Starting the app'], ['NPM START', 'Starting the app'],
    ['cd "my app"; git commit -m "T1"', 'Saving this version'], ['git diff HEAD', 'Looking at what changed'],
    ['git init', 'Keeping the history up to date'], ['gitk', 'Running a command'], ['mkdir -p src', 'Making folders'],
    ['curl -s http://localhost:3000', "Trying the app's address"], ['python3 seed.py', 'Running a small program'],
    ['ls -la', 'Looking around the project'], ['Get-Content a.txt', 'Looking around the project'],
    ['npm run build', 'Running a command'], ['', 'Running a command'],
  ];
  for (const [command, want] of cases) assert.equal(commandText(command), want, command);
});

test('a tool call as a step with its kind', () => {
  const cases = [
    ['Read', { file_path: '/p/docs/IDEA.md' }, 'Reading the idea', 'read'],
    ['Write', { file_path: 'C:\\p\\.vorn\\status.json' }, 'Writing its note to you', 'write'],
    ['NotebookEdit', { notebook_path: '/p/n.ipynb' }, 'Changing n.ipynb', 'write'],
    ['Bash', { command: 'npm test' }, 'Running the checks', 'check'],
    ['Bash', { command: 'git commit -m x' }, 'Saving this version', 'save'],
    ['Bash', { command: 'git status' }, 'Looking at what changed', 'read'],
    ['Bash', { command: 'npm install' }, 'Installing what the project needs', 'run'],
    ['Glob', {}, 'Looking through the files', 'read'],
    ['WebFetch', {}, 'Looking something up on the web', 'web'],
    ['Agent', {}, 'Handing part of it to a helper', 'helper'],
    ['mcp__x__y', {}, 'Using mcp__x__y', 'other'],
    ['', null, 'Working', 'other'],
  ];
  for (const [tool, input, text, kind] of cases) assert.deepEqual(toolStep(tool, input), { text, kind }, tool);
  assert.deepEqual(['write', 'run', 'check', 'save', 'read', 'web'].map(stageOf), ['make', 'try', 'try', 'save', 'understand', 'understand']);
});

test('the work record keeps the last eight different steps', () => {
  let r = workAfterEvent(null, hook({ hook_event_name: 'UserPromptSubmit' }), 100);
  assert.deepEqual(r, { since: 100, word: null, steps: [] });
  r = { ...r, word: 'Cooking' };
  for (let i = 0; i < 10; i++) r = workAfterEvent(r, hook({ hook_event_name: 'PreToolUse', tool_name: 'Read', tool_input: { file_path: `f${i}.js` } }), 200 + i);
  r = workAfterEvent(r, hook({ hook_event_name: 'PreToolUse', tool_name: 'Read', tool_input: { file_path: 'f9.js' } }), 300);
  assert.deepEqual(r.steps.map((s) => s.text), [2, 3, 4, 5, 6, 7, 8, 9].map((i) => `Reading f${i}.js`));
  assert.equal(workAfterEvent(r, hook({ hook_event_name: 'Stop' }), 400), r);
  const next = workAfterEvent(r, hook({ hook_event_name: 'UserPromptSubmit' }), 500);
  assert.deepEqual(next, { since: 500, word: 'Cooking', steps: [] });
});

test('a project session allows its own commands only', () => {
  const flags = vornSessionFlags(['--plugin-dir', '/d/p', '--model', 'haiku']);
  assert.deepEqual(flags.slice(0, 7), ['--plugin-dir', '/d/p', '--model', 'haiku', '--permission-mode', 'auto', '--allowedTools']);
  // Downloading and running other code is left to Claude Code's question.
  for (const rule of flags.slice(7)) assert.doesNotMatch(rule, /npx|pip|npm install \*|npm i\b|py \*/);
  assert.deepEqual(flags.slice(7), VORN_ALLOWED);
  assert.deepEqual(vornSessionFlags(null).slice(0, 2), ['--permission-mode', 'auto']);
});
