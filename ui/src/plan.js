// The plan view: a session's pending plan as Markdown and its open
// questions, easier to read than in the console where they are answered.
// The spine reads each session's plan information again when its hook
// events say it may have changed, and keeps the last answer in its facts.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { reportMd } from './model.js';
import { P, recById, facts, log, redraw, built } from './page.js';
import { planLabel, planWaiting, planStatus, questionView, proposedAt } from './plan-model.js';

export class PlanView {
  // ctx: { onClose, sessionName (id), openFile (path) or null when no editor opens files }
  constructor(ctx) {
    this.ctx = ctx;
    this.session = null;
    this.info = null;
    this.node = $('planview');
    this.node.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.hide(); this.ctx.onClose(); } });
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentSession() { return this.isOpen() ? this.session : null; }

  open(session, info) {
    this.session = session;
    this.node.classList.remove('hidden');
    this.update(info);
    this.node.focus();
  }

  hide() { this.node.classList.add('hidden'); }

  update(info) {
    this.info = info || { plan: null, questions: [] };
    const box = this.node;
    box.innerHTML = '';
    const plan = this.info.plan;
    const head = el('div', { class: 'planhead' }, el('h2', {}, 'Plan'), el('span', { class: 'hint' }, this.ctx.sessionName(this.session)));
    if (plan && plan.file && this.ctx.openFile) {
      head.appendChild(el('button', { id: 'planOpenFile', title: plan.file, onclick: () => this.ctx.openFile(plan.file) }, 'Open the plan file'));
    }
    head.appendChild(el('button', { id: 'planBack', onclick: () => { this.hide(); this.ctx.onClose(); } }, 'Back to the console'));
    box.appendChild(head);
    const questions = this.info.questions || [];
    for (const q of questions.map(questionView)) {
      box.appendChild(el('div', { class: 'planq' },
        q.header ? el('div', { class: 'hint' }, q.header) : null,
        el('p', {}, q.question),
        el('ol', {}, ...q.options.map((o) => el('li', {}, el('b', {}, o.label), o.description ? ' ' + o.description : ''))),
        el('p', { class: 'hint' }, q.hint)));
    }
    if (plan) {
      const st = planStatus(plan, proposedAt);
      box.appendChild(el('p', { class: st.waiting ? 'planstate waiting' : 'planstate' }, st.text));
      const md = el('div', { class: 'md' });
      md.innerHTML = reportMd(plan.text || '');
      box.appendChild(md);
    }
    if (!plan && !questions.length) box.appendChild(el('p', { class: 'hint' }, 'No plan or question in this session yet.'));
  }
}

let view = null;
export function setPlanView(v) { view = v; }
export const planView = () => view;

// Reads a session's plan information after a quiet spell; a new request
// within it starts the wait again.
export function readPlanSoon(id, ms = 700) {
  if (!built('session_plan')) return;
  const f = facts(id);
  clearTimeout(f.timers.plan);
  f.timers.plan = setTimeout(async () => {
    try {
      f.plan = await invoke('session_plan', { session: recById(id)?.claudeId || id });
      if (P.state.activeId === id) redraw();
      if (view && view.currentSession() === id) view.update(f.plan);
    } catch (e) { log('warn', 'plan: ' + errText(e)); }
  }, ms);
}

// The hook events after which a session's plan may have changed.
export const plansChangeOn = (ev) => ['ExitPlanMode', 'AskUserQuestion'].includes(ev.tool_name) ||
  ['Notification', 'Stop', 'UserPromptSubmit'].includes(ev.hook_event_name);

// The session bar's plan button.
export function drawPlanButton(id) {
  const b = $('btnPlan');
  const info = id ? facts(id).plan : null;
  const label = built('session_plan') ? planLabel(info) : '';
  b.textContent = label;
  b.classList.toggle('hidden', !label);
  b.classList.toggle('waiting', planWaiting(info));
  b.classList.toggle('primary', planWaiting(info));
}
