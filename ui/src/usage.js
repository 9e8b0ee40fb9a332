// The Usage panel: what Claude Code cost over the last 30 days at API
// prices, read from the core's usage report. The texts and numbers come
// from usage-model.js; this module only draws them and takes the clicks.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { displayName } from './sessions.js';
import { workspaceOf } from './lists.js';
import { budgetOf } from './state.js';
import { earlier } from './past.js';
import { openById } from './session-life.js';
import { P, PAGE, log, settings, saveSoon } from './page.js';
import {
  figures, chartBars, byWorkspace, sessionRows, noteText, unpricedText, dollars, tokensText, CHART, WAITING, NO_USAGE,
} from './usage-model.js';

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs = {}, ...kids) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  for (const k of kids) e.append(k);
  return e;
}

export class UsagePanel {
  // ctx: rootOf, title, open, budget, setBudget, log.
  constructor(ctx) {
    this.ctx = ctx;
    this.rep = null;
    this.loading = false;
    this.error = '';
  }

  report() { return this.rep; }

  actions() {
    return [{ key: 'refresh', text: 'Refresh', title: 'Read the transcripts again', disabled: this.loading }];
  }

  onAction(key) {
    if (key === 'refresh') this.load();
  }

  async load() {
    if (this.loading) return;
    this.loading = true;
    if (!this.rep) this.render();
    try {
      this.rep = await invoke('usage_report', { days: 30 });
      this.error = '';
    } catch (e) {
      this.error = errText(e);
      this.ctx.log('warn', 'usage: ' + this.error);
    } finally {
      this.loading = false;
    }
    this.render();
  }

  render() {
    const box = $('usageList');
    if (!box) return;
    box.innerHTML = '';
    if (this.onRender) this.onRender();
    if (!this.rep) {
      box.appendChild(el('div', { class: 'hint', id: 'usageWaiting' }, this.error || WAITING));
      return;
    }
    const rep = this.rep;
    const budget = this.ctx.budget();

    box.appendChild(el('div', { class: 'usage-figs' }, figures(rep, budget).map((f) => el('div', { class: 'usage-fig' + (f.over ? ' over' : '') },
      el('div', { class: 'usage-val' }, f.value),
      el('div', { class: 'usage-lbl' }, f.label, f.of ? el('span', { class: 'usage-of' }, ' ' + f.of) : null)))));
    const unpriced = unpricedText(rep);
    if (unpriced) box.appendChild(el('div', { class: 'hint usage-unpriced', id: 'usageUnpriced' }, unpriced));

    const chart = chartBars(rep.days, undefined);
    box.appendChild(el('div', { class: 'head' }, chart.heading));
    box.appendChild(this.drawChart(chart));

    box.appendChild(el('div', { class: 'head' }, 'By workspace, 30 days'));
    const groups = byWorkspace(rep.sessions, this.ctx.rootOf);
    if (!groups.length) box.appendChild(el('div', { class: 'hint' }, NO_USAGE));
    for (const g of groups) {
      box.appendChild(el('div', { class: 'usage-ws', title: g.root },
        el('span', { class: 'nm' }, g.name),
        el('span', { class: 'usage-money' }, g.money),
        el('span', { class: 'usage-track' }, el('span', { class: 'usage-bar', style: `width:${g.width}%` }))));
    }

    box.appendChild(el('div', { class: 'head' }, 'Sessions, 30 days'));
    for (const s of sessionRows(rep.sessions, this.ctx.title)) {
      const ctx = s.ctx.shown
        ? el('span', { class: 'usage-ctx ' + s.ctx.level, title: s.ctx.title }, el('span', { style: `width:${s.ctx.width}%` }))
        : null;
      box.appendChild(el('div', { class: 'sess usage-sess', tabindex: '0', title: s.title, dataset: { usage: s.id }, onclick: () => this.ctx.open(s.id) },
        el('div', { class: 'l1' }, el('span', { class: 'nm' }, s.name), el('span', { class: 'right usage-money', title: s.costTitle }, s.cost)),
        el('div', { class: 'l2' }, el('span', {}, s.detail), ctx)));
    }

    const input = el('input', { id: 'usageBudget', type: 'number', min: '0', step: '1', placeholder: 'no alert' });
    input.value = budget === undefined || budget === null ? '' : String(budget);
    input.addEventListener('change', () => this.ctx.setBudget(budgetOf(input.value)));
    box.appendChild(el('label', { class: 'usage-budget' }, 'Alert me when a day passes ', '$', input));

    const [first, second] = noteText(rep);
    box.appendChild(el('div', { class: 'hint usage-note' }, el('p', {}, first), el('p', {}, second)));
  }

  drawChart(c) {
    const root = svg('svg', { viewBox: `0 0 ${CHART.w} ${CHART.h}`, class: 'usage-chart', role: 'img', 'aria-label': c.label });
    for (const b of c.bars) {
      const g = svg('g', {}, svg('title', {}, document.createTextNode(b.tip)));
      g.append(svg('rect', { x: b.x, y: 0, width: b.w, height: CHART.h, fill: 'transparent' }));
      if (b.h > 0) g.append(svg('rect', { x: b.x, y: b.y, width: b.w, height: b.h, rx: b.r, class: 'usage-day' }));
      root.append(g);
    }
    root.append(svg('line', { x1: 0, x2: CHART.w, y1: CHART.base + 0.5, y2: CHART.base + 0.5, class: 'usage-base' }));
    root.append(svg('text', { x: 0, y: 9, class: 'usage-top' }, document.createTextNode(dollars(c.top))));
    root.append(svg('text', { x: 0, y: CHART.h - 2 }, document.createTextNode(c.first)));
    root.append(svg('text', { x: CHART.w, y: CHART.h - 2, 'text-anchor': 'end' }, document.createTextNode('today')));
    return root;
  }
}

// The panel as the page uses it: its context from the page state.
export function createUsagePanel() {
  const titleOf = (id) => {
    const r = P.state.sessions.find((x) => x.id === id || x.claudeId === id);
    if (r) return displayName(r);
    const e = earlier().find((x) => x.id === id);
    return e && e.title ? e.title : '';
  };
  const panel = new UsagePanel({
    rootOf: (folder) => workspaceOf(folder, P.state.roots),
    title: titleOf,
    open: (id) => {
      const r = P.state.sessions.find((x) => x.claudeId === id);
      openById(r ? r.id : id);
    },
    budget: () => settings().dailyBudget,
    setBudget: (v) => {
      if (v === undefined) delete settings().dailyBudget; else settings().dailyBudget = v;
      delete settings().budgetAlertDay;
      saveSoon();
      panel.render();
    },
    log,
  });
  PAGE.usage = panel;
  return panel;
}

// The panel's title-bar buttons, drawn into the panel title when it shows.
export function drawUsageActions(panel, box) {
  for (const a of panel.actions()) {
    box.appendChild(el('button', { dataset: { ua: a.key }, title: a.title, disabled: a.disabled }, a.text));
  }
}

export function bindUsage(panel, isShown) {
  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ua]');
    if (b) { e.stopPropagation(); panel.onAction(b.dataset.ua); }
  });
  // The Refresh button follows the loading state while the panel shows.
  panel.onRender = () => {
    if (!isShown()) return;
    const b = document.querySelector('#panelActions [data-ua="refresh"]');
    if (b) b.disabled = panel.loading;
  };
}

