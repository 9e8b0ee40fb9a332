import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../src/model.js';
import { DOC_LINKS } from '../src/docs-model.js';

test('themes: lookup, system preference and unknown ids', () => {
  const cases = [
    ['system', false, 'signal-light'],
    ['system', true, 'signal-dark'],
    ['no-such-theme', false, 'signal-dark'],
    ['dracula', false, 'dracula'],
    ['github-dark', true, 'github-dark'],
  ];
  for (const [id, dark, want] of cases) assert.equal(M.themeFor(id, dark).id, want, `${id}/${dark}`);
  assert.equal(M.THEMES.length, 10);
  assert.equal(M.THEMES[0].id, 'signal-dark');
});

test('themes: terminal colours and CSS variables', () => {
  const dark = M.themeFor('signal-dark');
  const t = M.themeTermColors(dark);
  assert.equal(t.selectionBackground, '#2c544b');
  assert.equal(t.background, '#101519');
  assert.equal(t.cursorAccent, '#101519');
  assert.equal(t.foreground, '#d6dce2');
  assert.equal(t.brightWhite, '#ffffff');
  const v = M.themeCssVars(M.themeFor('gruvbox-dark'));
  assert.equal(v['--accent-ink'], '#1d2021');
  assert.equal(v['--st-needs'], '#fb4934');
  assert.equal(v['--t-green'], '#98971a');
  assert.equal(v['--c1'], '#458588'); // terminal blue
  assert.equal(v['--c7'], '#d3869b'); // bright magenta
  assert.equal(v['--c8'], '#b8bb26'); // bright green
  // The focus ring stands out at least 3:1 against every background of every theme.
  for (const theme of M.THEMES) {
    const u = theme.ui, ring = M.themeCssVars(theme)['--focus'];
    for (const ground of ['bg', 'side', 'panel', 'panel2']) {
      assert.ok(M.contrastRatio(ring, u[ground]) >= 3, `${theme.id}: focus ring ${ring} on ${ground} ${u[ground]}`);
    }
  }
  assert.equal(M.contrastRatio('#000000', '#ffffff'), 21);
  const light = M.themeFor('signal-light');
  assert.equal(light.kind, 'light');
  assert.equal(light.term.brightWhite, '#3a454e');
});

test('escaping', () => {
  assert.equal(M.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(M.esc(null), '');
  assert.equal(M.esc(undefined), '');
  assert.equal(M.esc(0), '0');
});

test('chart axis: top value and grid labels', () => {
  const cases = [[1000, 1000, ['0', '250', '500', '750', '1k']], [7, 7, null], [230, 300, null], [0, 1, null], [1500, 2000, ['0', '500', '1k', '1.5k', '2k']]];
  for (const [max, top, labels] of cases) {
    assert.equal(M.chartTop(max), top, `max ${max}`);
    if (labels) assert.deepEqual(M.chartGrid(max).map((g) => g.label), labels);
  }
});

test('report markdown: chart blocks, headings, tables, lists, paragraphs', () => {
  const bad = M.reportMd('```chart\n{not json\n```');
  assert.match(bad, /^<pre><code>\{not json<\/code><\/pre>$/);
  const good = M.reportMd('```chart\n{"type":"line","title":"Cost","labels":["a","b"],"series":[{"name":"x","values":[1,"z"]}]}\n```');
  assert.match(good, /<figure class="mdchart"><svg class="chart" viewBox="0 0 640 220"/);
  assert.match(good, /aria-label="Cost"/);
  assert.match(good, /<title>b: 0<\/title>/); // a value that is not a number counts as 0
  assert.equal(M.reportMd('```chart\n{"labels":[],"series":[{"name":"x"}]}\n```').startsWith('<pre>'), true);
  assert.equal(M.reportMd('# Top'), '<h2>Top</h2>');
  assert.equal(M.reportMd('#### Deep'), '<h5>Deep</h5>');
  const table = M.reportMd('| name | cost |\n|---|--:|\n| a | 1,5% |\n| b | x |\n\nafter');
  assert.match(table, /<th>name<\/th><th>cost<\/th>/);
  assert.match(table, /<td class="n">1,5%<\/td>/);
  assert.match(table, /<td>x<\/td>/);
  assert.match(table, /<p>after<\/p>$/);
  assert.equal(M.reportMd('1. one\n2. two'), '<ol><li>one</li><li>two</li></ol>');
  assert.equal(M.reportMd('- a\n* b'), '<ul><li>a</li><li>b</li></ul>');
  assert.equal(M.reportMd('one\ntwo\n\nthree'), '<p>one<br>two</p>\n<p>three</p>');
});

test('inline markdown', () => {
  const cases = [
    ['`a<b`', '<code>a&lt;b</code>'],
    ['**bold** and *it*', '<b>bold</b> and <i>it</i>'],
    ['2*3*4', '2*3*4'],
    ['[site](https://x.org/a)', '<a href="https://x.org/a" data-ext="1">site</a>'],
    ['[bad](javascript:alert(1))', '[bad](javascript:alert(1))'],
  ];
  for (const [inp, want] of cases) assert.equal(M.inlineMd(inp), want, inp);
});

test('quote cleaning', () => {
  assert.equal(M.cleanQuote('  ● first  \r\n    second\n\n\n\n  third'), 'first\n  second\n\nthird');
  assert.equal(M.cleanQuote('⏺ reply'), 'reply');
  assert.equal(M.cleanQuote('• a\n• b'), 'a\n• b');
});

test('link splitting, with the plain rules and a document\'s', () => {
  // [text, pieces with the plain rules, pieces with DOC_LINKS]; null: the same as plain.
  const T = (text) => ({ text }), L = (link) => ({ link });
  const cases = [
    ['see https://a.org/x.', [T('see '), L('https://a.org/x'), T('.')], null],
    ['(https://en.wikipedia.org/wiki/A_(b))', [T('('), L('https://en.wikipedia.org/wiki/A_(b)'), T(')')], null],
    ['x http://h/p?q=1!', [T('x '), L('http://h/p?q=1'), T('!')], null],
    ['see https://x.org/a_(b)), and (https://y.org/p). http://z.org?',
      [T('see '), L('https://x.org/a_(b)'), T('), and ('), L('https://y.org/p'), T('). '), L('http://z.org'), T('?')], null],
    ['<https://a.org/x> "http://b.org/y"', [T('<'), L('https://a.org/x'), T('> "'), L('http://b.org/y'), T('"')], null],
    ['run `https://a.org/x` now', [T('run `'), L('https://a.org/x'), T('` now')], [T('run `'), L('https://a.org/x`'), T(' now')]],
    ['bare http://. and https://!', [T('bare '), L('http://'), T('. and '), L('https://'), T('!')], [T('bare http://. and https://!')]],
    ['http://a.org//', [L('http://a.org//')], null],
    ['no links', [T('no links')], null],
    ['', [], null],
  ];
  for (const [text, plain, doc] of cases) {
    assert.deepEqual(M.splitLinks(text), plain, text);
    assert.deepEqual(M.splitLinks(text, DOC_LINKS), doc ?? plain, `${text} (document)`);
  }
});

test('platform words and same path', () => {
  M.setPlatform('linux');
  assert.equal(M.trashName(), 'trash');
  assert.equal(M.fileManagerName(), 'your file manager');
  assert.equal(M.shortcutText('Ctrl+Shift+N'), 'Ctrl+Shift+N');
  assert.deepEqual(M.dictation(), { button: false, hint: '' });
  assert.equal(M.samePath('/a/B/', '/a/B'), true);
  assert.equal(M.samePath('/a/b', '/a/B'), false);
  M.setPlatform('macos');
  assert.equal(M.shortcutText('Ctrl+Tab, Ctrl+K, Alt+1'), 'Ctrl+Tab, Cmd+K, Option+1');
  M.setPlatform('something');
  assert.equal(M.trashName(), 'Recycle Bin', 'an unknown platform counts as windows');
  assert.equal(M.samePath('C:/A/b', 'c:\\a\\B\\'), true);
  M.setPlatform('linux');
});

test('a line feed in a file name is shown as a mark in every list', async () => {
  const { fileTitle } = await import('../src/git-model.js');
  const { pathParts } = await import('../src/turns-model.js');
  const { treeRows, fileTree } = await import('../src/gitview-model.js');
  const { rowTitle } = await import('../src/code-view-model.js');
  const { inspectorView } = await import('../src/inspector-model.js');
  const drawerTurn = (folder, path) => {
    const v = inspectorView({ walk: { prompt: 'p', files: [{ path: folder + '/' + path, edits: 1, created: true }] } }, { session: 's', folder });
    const turn = v.sections.find((x) => x.kind === 'turn');
    return [turn.files[0].name, turn.files[0].dir];
  };
  for (const [name, got, want] of [
    ['plain path', M.shownPath('odd/new line.txt'), 'odd/new line.txt'],
    ['line feed', M.shownPath('odd/new\nline.txt'), 'odd/new\u21B5line.txt'],
    ['two line feeds', M.shownPath('\na\n'), '\u21B5a\u21B5'],
    ['nothing', M.shownPath(undefined), ''],
    ['git title', fileTitle({ path: 'a\nb', old_path: 'c\nd', staged: 'R', unstaged: '', conflict: false }), 'renamed: a\u21B5b (from c\u21B5d)'],
    ['turn row', pathParts('dir\nx/new\nline.txt'), { name: 'new\u21B5line.txt', dir: 'dir\u21B5x' }],
    ['history viewer row', treeRows(fileTree([{ path: 'new\nline.txt', status: 'A' }])).map((r) => r.name || r.text),
      ['1 file', 'new\u21B5line.txt']],
    ['code viewer title', rowTitle({ path: 'odd/new\nline.txt' }), 'odd/new\u21B5line.txt'],
    ['details drawer turn', drawerTurn('/w', 'odd/new\nline.txt'), ['new\u21B5line.txt', 'odd']],
  ]) assert.deepEqual(got, want, name);
});

test('start-up banner: each problem with what it leaves out, nothing once mended', () => {
  const cases = [
    [null, ''],
    [[null, true], 'The disk is full: Brambletide cannot save sessions, settings or records until there is room.'],
    [{ claude: '/bin/claude', startup_problems: [] }, ''],
    [{ claude: null, startup_problems: [] }, 'The <b>claude</b> CLI was not found on PATH - sessions cannot start. Install it with '
      + '<code>curl -fsSL https://claude.ai/install.sh | bash</code>, then run <code>claude</code> once to sign in.'],
    [{ claude: '/bin/claude', startup_problems: [
      { text: 'browser tools: bind: Address already in use', missing: 'sessions started now have no browser tools' },
      { text: 'log file: <no room>', missing: 'nothing is written to the log' }] },
    'Startup problem: browser tools: bind: Address already in use - sessions started now have no browser tools.<br>'
      + 'Startup problem: log file: &lt;no room&gt; - nothing is written to the log.'],
  ];
  for (const [info, want] of cases) assert.equal(Array.isArray(info) ? M.startupBannerHtml(...info) : M.startupBannerHtml(info), want, JSON.stringify(info));
});

test('the page saves 400 ms after the last change and at least every 2 s while changes keep coming', async () => {
  const S = await import('../src/save-model.js');
  // [now, oldest unsaved change, wait]
  const cases = [[0, 0, 400], [1000, 0, 400], [1700, 0, 300], [2000, 0, 0], [2600, 0, 0], [5000, 4900, 400]];
  for (const [now, since, want] of cases) assert.equal(S.saveDelay(now, since), want, `${now} ${since}`);
  // A change every 300 ms for 12 s: the saves it makes stay at most 2 s apart.
  let timer = null; let since = null; const saves = [];
  for (let now = 0; now <= 12000; now += 100) {
    if (timer !== null && now >= timer) { saves.push(timer); timer = null; since = null; }
    if (now % 300 === 0) { if (since === null) since = now; timer = now + S.saveDelay(now, since); }
  }
  assert.ok(saves.length >= 5, String(saves));
  for (let i = 1; i < saves.length; i++) assert.ok(saves[i] - saves[i - 1] <= 2100, String(saves));
  assert.equal(S.saveFailedFull("The window's sessions were not saved: the disk is full."), true);
  assert.equal(S.saveFailedFull('Read-only file system'), false);
});
