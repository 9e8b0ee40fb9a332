// The Search panel: every conversation on this machine, by text or by the
// files a session read or edited; a result opens or resumes its session.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { P } from './page.js';
import { SearchRuns, view, TEXT_PLACEHOLDER, FILE_PLACEHOLDER } from './search-model.js';

export class SearchPanel {
  // roots: () => the workspace roots; open: (entry) => opens that session.
  constructor(roots, open) {
    this.roots = roots;
    this.open = open;
    this.runs = new SearchRuns({
      ask: (cmd, args) => invoke(cmd, args).catch((e) => { throw new Error(errText(e)); }),
      changed: () => this.render(),
    });
    const box = $('tsearch');
    box.title = 'Two letters or more';
    box.addEventListener('input', () => this.runs.typed(box.value));
    box.addEventListener('keydown', (e) => { if (e.key === 'Enter') this.run(box.value); });
    const mode = $('tsearchMode');
    mode.parentElement.title = 'Find the sessions that read or edited a file';
    mode.addEventListener('change', () => {
      mode.parentElement.classList.toggle('on', mode.checked);
      box.placeholder = mode.checked ? FILE_PLACEHOLDER : TEXT_PLACEHOLDER;
      this.runs.setByFile(mode.checked, box.value);
      box.focus();
    });
  }

  focus() { $('tsearch').focus(); }

  run(text) {
    $('tsearch').value = text;
    return this.runs.run(text);
  }

  render() {
    const v = view(this.runs.st, this.roots(), Date.now());
    const list = $('searchList');
    list.innerHTML = '';
    if (v.kind !== 'cards') {
      list.appendChild(el('div', { class: 'hint search-note' }, v.text));
      if (v.small) list.appendChild(el('div', { class: 'hint search-small' }, v.small));
      return;
    }
    for (const c of v.cards) {
      const card = el('div', { class: 'sess search-card', tabindex: '0', title: c.tip, dataset: { id: c.open.id } },
        el('div', { class: 'l1' }, el('span', { class: 'nm' }, c.title)),
        el('div', { class: 'l2' }, c.meta));
      for (const line of c.lines) {
        const text = el('span', { class: 'snip' });
        // Safe: the model escaped every piece of the text before marking.
        text.innerHTML = line.html;
        card.appendChild(el('div', { class: 'hit' }, line.who ? el('span', { class: 'who' }, line.who + ' ') : '', text));
      }
      card.addEventListener('click', () => this.open(c.open));
      card.addEventListener('keydown', (e) => { if (e.key === 'Enter') this.open(c.open); });
      list.appendChild(card);
    }
  }
}

// The spine's open function: a live session is selected, a past one is
// added to the earlier sessions when missing and resumed.
export function openResult(entry, resumePast) {
  if (!P.past.some((p) => p.id === entry.id)) {
    P.past.push({ id: entry.id, cwd: entry.cwd || '', title: entry.title || '', modified_ms: entry.modified_ms || 0 });
  }
  resumePast(entry);
}
