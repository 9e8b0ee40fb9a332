import { test } from 'node:test';
import assert from 'node:assert/strict';
import { quoteText, withQuote, outgoing, Drafts, askText, modeWords } from '../src/compose-model.js';

test('a quote is trimmed, marked line by line and ends with a line break', () => {
  const cases = [
    ['one\r\n\r\ntwo  ', '> one\n> \n> two\n'],
    ['\n\n  indented\t\n\n', '>   indented\n'],
    ['   \n\r\n', ''],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(quoteText(text), want, JSON.stringify(text));
});

test('a quote joins the draft after a blank line', () => {
  const cases = [
    ['', 'hi', '> hi\n'],
    ['my words  \n\n', 'hi', 'my words\n\n> hi\n'],
    ['my words', '  ', 'my words'],
  ];
  for (const [draft, text, want] of cases) assert.equal(withQuote(draft, text), want);
});

test('an empty or blank draft sends nothing', () => {
  assert.equal(outgoing(''), null);
  assert.equal(outgoing(' \n\t '), null);
  assert.equal(outgoing('  do it \n'), '  do it');
});

test('each session keeps its own draft', () => {
  const d = new Drafts();
  d.set('a', 'first');
  d.set('b', 'second');
  assert.equal(d.get('a'), 'first');
  assert.equal(d.get('b'), 'second');
  d.set('a', '');
  assert.equal(d.get('a'), '');
  assert.equal(d.get(null), '');
});

test('a permission request says what the tool wants', () => {
  const long = 'x'.repeat(130);
  const cases = [
    ['Bash', { command: '\n  npm test  \nsecond' }, 'wants to run: npm test'],
    ['PowerShell', { command: long }, 'wants to run: ' + 'x'.repeat(119) + '…'],
    ['Bash', { command: 'y'.repeat(120) }, 'wants to run: ' + 'y'.repeat(120)],
    ['Edit', { file_path: '/a/b.js' }, 'wants to edit: /a/b.js'],
    ['NotebookEdit', { notebook_path: '/n.ipynb' }, 'wants to edit: /n.ipynb'],
    ['Write', { file_path: '/w' }, 'wants to write: /w'],
    ['Read', { file_path: '/r' }, 'wants to read: /r'],
    ['WebFetch', { url: 'https://x' }, 'wants to fetch: https://x'],
    ['WebSearch', { query: 'q' }, 'wants to search: q'],
    ['ExitPlanMode', {}, 'has a plan for you to review'],
    ['AskUserQuestion', { questions: [{ question: 'Which?' }] }, 'asks: Which?'],
    ['AskUserQuestion', {}, 'has a question for you'],
    ['mcp__tracker__create_issue', {}, 'wants to use tracker / create_issue'],
    ['Glob', null, 'wants to use Glob'],
    ['', { command: 'x' }, ''],
  ];
  for (const [tool, input, want] of cases) assert.equal(askText(tool, input), want, tool);
});

test('permission modes have words, bypass marked dangerous', () => {
  assert.equal(modeWords('acceptEdits').word, 'auto-edit');
  assert.equal(modeWords('dontAsk').word, 'no prompts');
  assert.equal(modeWords('bypassPermissions').danger, true);
  assert.equal(modeWords('default'), null);
  assert.equal(modeWords('toString'), null);
});
