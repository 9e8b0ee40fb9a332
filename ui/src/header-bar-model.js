// The words of the header bar over the active session.
import { displayName, statusWord, thingsChip, workersLabel } from './sessions.js';
import { modeWords } from './compose-model.js';


// r: the active record; f: its facts; others: the other sessions that
// need the person. next and bg are null when not shown.
export function barTexts(r, f, others) {
  const next = others.length ? {
    text: others.length === 1 ? 'Next: ' + displayName(others[0]) : `${others.length} need you`,
    title: others.map(displayName).join(', ') + (others.length === 1 ? ' is waiting for you. Click to go there.' : ' are waiting for you. Click to go there.'),
  } : null;
  const mode = modeWords(r.permMode);
  const sub = [];
  if (r.runsOn) sub.push(`on ${r.runsOn.label} (${r.runsOn.model})`);
  if (r.worktree) sub.push('worktree ' + r.worktree);
  // Cut from the middle when narrow: the folder's own name stays in view.
  const cwd = String(r.cwd || '');
  const cut = cwd.replace(/\/+$/, '').lastIndexOf('/') + 1;
  const head = [...sub, cwd.slice(0, cut)].join('  ·  ');
  sub.push(cwd);
  if (r.external) sub.push('running in a plain terminal');
  const whole = sub.join('  ·  ');
  const things = f.things || [];
  const showBg = r.running && r.status !== 'working' && r.status !== 'starting' && things.length > 0;
  return {
    next,
    title: displayName(r),
    sub: whole,
    subHead: head,
    subTail: whole.slice(head.length),
    state: statusWord(r.status) + (mode ? ', ' + mode.word : ''),
    stateTitle: mode ? mode.title : '',
    bg: showBg ? thingsChip(things) : null,
    resume: {
      shown: !r.running && (r.status === 'exited' || r.status === 'suspended' || !!r.external),
      text: r.external ? 'Adopt here' : r.hasTranscript ? 'Resume' : 'Start',
    },
    close: r.running ? 'Close' : 'Remove',
    workers: { shown: !!(f.workers.length || r.workers), text: workersLabel(f.workers) || 'Workers' },
  };
}
