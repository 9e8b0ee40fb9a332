import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkSentence, restartWarning, versionLine, progressStart, progressStep } from '../src/update-model.js';
import { fromContract } from './contract.js';

test('the answers of a check', () => {
  assert.equal(checkSentence({ busy: true, found: { version: '1' } }), 'An update is being installed.');
  assert.equal(checkSentence({ error: 'x'.repeat(200) }), `Could not check for updates (${'x'.repeat(160)}).`);
  assert.equal(checkSentence({ found: { version: '0.25.0' } }), 'Version 0.25.0 is available.');
  assert.equal(checkSentence({ running: '0.24.0' }), 'You have the latest version (0.24.0).');
  assert.equal(versionLine('0.24.0', null), 'Brambletide 0.24.0');
  assert.equal(versionLine('0.24.0', { version: '0.25.0' }), 'Brambletide 0.24.0 - version 0.25.0 is available');
});

test('what the dialog says of the running sessions', () => {
  const cases = [
    [0, 0, 'Brambletide restarts to finish. No session is running.', false],
    [1, 0, 'Brambletide restarts to finish. 1 running session is ended and can be resumed afterwards.', false],
    [2, 1, 'Brambletide restarts to finish. 2 running sessions are ended and can be resumed afterwards - 1 of them is working right now, so you may want to wait.', true],
    [3, 2, 'Brambletide restarts to finish. 3 running sessions are ended and can be resumed afterwards - 2 of them are working right now, so you may want to wait.', true],
  ];
  for (const [running, working, text, error] of cases) assert.deepEqual(restartWarning(running, working), { text, error });
});

test('the progress of a download, with and without a length', () => {
  // Each step as the window's updater-progress event carries it.
  const run = (events) => events.map((ev) => fromContract('event:updater-progress', ev)).reduce(progressStep, progressStart());
  const sized = [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }];
  assert.deepEqual([run(sized).text, run(sized).fill], ['Downloading... 25%', 25]);
  const over = [...sized, { event: 'Progress', data: { chunkLength: 500 } }];
  assert.equal(run(over).text, 'Downloading... 100%');
  const unsized = [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }];
  assert.deepEqual([run(unsized).text, run(unsized).fill], ['Downloading...', 0]);
  const done = run([...unsized, { event: 'Finished' }]);
  assert.deepEqual([done.text, done.fill], ['Installing - Brambletide will restart...', 100]);
});
