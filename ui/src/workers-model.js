// The workers dialog's texts: what one session handed to other models.
import { tokensText } from './sessions.js';

export const INTRO = 'What Claude handed to other models in this session. Kept until Brambletide closes; nothing of it is written to a file or a log.';
export const NOTHING = 'Nothing handed over yet. When other models are switched on for this session (More menu), Claude can ask them questions and give them tasks to read through; each appears here.';

const WORDS = { running: 'running', done: 'done', failed: 'failed', stopped: 'stopped', timeout: 'stopped at its time limit' };
export const statusWord = (s) => WORDS[s] || s;

// One run's block: head, the facts line, and the folds.
export function runBlock(run, nowMs = Date.now()) {
  const end = run.finished_ms ?? nowMs;
  const secs = Math.max(0, Math.round((end - run.started_ms) / 1000));
  const facts = [statusWord(run.status), `${secs} s`];
  if (run.tokens_in || run.tokens_out) facts.push(`${tokensText(run.tokens_in)} tokens in, ${tokensText(run.tokens_out)} out`);
  if (run.local) facts.push('on this computer');
  return {
    head: `${run.kind === 'ask' ? 'Question' : 'Task'} to ${run.entry_name} (${run.model})`,
    stop: run.kind === 'agent' && run.status === 'running',
    facts: facts.join(' · '),
    task: run.task,
    reportTitle: run.report ? (run.kind === 'ask' ? 'The answer' : 'The report') : null,
    reportOpen: run.status !== 'running',
    mark: run.status === 'running' ? 'working' : (run.status === 'failed' || run.status === 'timeout') ? 'needs' : '',
  };
}
