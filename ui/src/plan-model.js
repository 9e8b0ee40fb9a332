// What the plan view and the session bar's plan button show of a session's
// plan information: its pending or answered plan and its open questions.

// The plan button's label; empty when there is nothing to show.
export function planLabel(info) {
  const qs = (info && Array.isArray(info.questions)) ? info.questions.length : 0;
  if (qs === 1) return 'Question';
  if (qs > 1) return `${qs} questions`;
  const plan = info && info.plan;
  if (!plan) return '';
  return plan.pending ? 'Plan to review' : 'Plan';
}

// The button is highlighted while Claude waits for an answer.
export const planWaiting = (info) => !!(info && ((info.questions || []).length || (info.plan && info.plan.pending)));

// The plan's state line; `when` formats the time it was proposed.
export function planStatus(plan, when) {
  const head = plan.pending ? 'Claude is waiting for you to approve or change this plan in the console.' : 'This plan was answered.';
  return { text: plan.ms ? `${head} Proposed ${when(plan.ms)}.` : head, waiting: !!plan.pending };
}

// A question's lines: header (or ''), the question, its numbered options, and the closing hint.
export function questionView(q) {
  return {
    header: q.header || '',
    question: q.question || '',
    options: (q.options || []).map((o, i) => ({ n: i + 1, label: o.label || '', description: o.description || '' })),
    hint: (q.multi ? 'You can pick several. ' : '') + 'Answer in the console.',
  };
}

export const proposedAt = (ms) => new Date(ms).toLocaleString(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' });
