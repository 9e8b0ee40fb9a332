import { test } from 'node:test';
import assert from 'node:assert/strict';
import { planLabel, planWaiting, planStatus, questionView } from '../src/plan-model.js';

const q = (extra = {}) => ({ header: 'Auth', question: 'Which way?', multi: false, options: [{ label: 'A', description: 'first' }], ...extra });

test('the plan button says what is waiting', () => {
  const cases = [
    // [plan information, label, highlighted]
    [null, '', false],
    [{ plan: null, questions: [] }, '', false],
    [{ plan: { text: 'x', pending: true }, questions: [] }, 'Plan to review', true],
    [{ plan: { text: 'x', pending: false }, questions: [] }, 'Plan', false],
    [{ plan: { text: 'x', pending: false }, questions: [q()] }, 'Question', true],
    [{ plan: null, questions: [q(), q()] }, '2 questions', true],
  ];
  for (const [info, label, waiting] of cases) {
    assert.equal(planLabel(info), label, JSON.stringify(info));
    assert.equal(planWaiting(info), waiting, JSON.stringify(info));
  }
});

test('a plan says whether it waits and when it was proposed', () => {
  const when = (ms) => `T${ms}`;
  assert.deepEqual(planStatus({ pending: true, ms: 5 }, when), { text: 'Claude is waiting for you to approve or change this plan in the console. Proposed T5.', waiting: true });
  assert.deepEqual(planStatus({ pending: false }, when), { text: 'This plan was answered.', waiting: false });
});

test('a question numbers its options and says when several may be picked', () => {
  assert.deepEqual(questionView(q({ multi: true, options: [{ label: 'A', description: 'first' }, { label: 'B' }] })), {
    header: 'Auth', question: 'Which way?',
    options: [{ n: 1, label: 'A', description: 'first' }, { n: 2, label: 'B', description: '' }],
    hint: 'You can pick several. Answer in the console.',
  });
  assert.equal(questionView(q({ header: undefined })).hint, 'Answer in the console.');
  assert.equal(questionView(q({ header: undefined })).header, '');
});
