// The compose box under the console: a longer message to Claude with one
// draft per session, quotes of Claude's text or the clipboard, pasted or
// sent into the console.
import { el } from './ui-kit.js';
import { errText } from './bridge.js';
import { dictation } from './model.js';
import { withQuote, outgoing, Drafts } from './compose-model.js';

const MOUSE_HINT = 'To quote Claude: hold Shift and drag over the text in the console, or copy it and click Quote clipboard.';

export class ComposeBox {
  // ctx: { deliver(session, text, submit), voice() -> Promise, mouseCaptured(session), onToggle(),
  //        readClipboard() -> Promise<string> }
  constructor(node, ctx) {
    this.node = node;
    this.ctx = ctx;
    this.session = null;
    this.drafts = new Drafts();
    this.text = el('textarea', {
      id: 'composeText', rows: '4',
      placeholder: 'Write or dictate a message. Enter starts a new line; Ctrl+Enter sends it.',
      oninput: () => this.drafts.set(this.session, this.text.value),
      onkeydown: (e) => this.key(e),
    });
    this.hint = el('div', { id: 'composeHint', class: 'hint' });
    const { hint } = dictation();
    this.dictate = el('button', { id: 'composeDictate', title: hint, class: hint ? null : 'hidden', onclick: () => this.startVoice() }, 'Dictate');
    node.append(this.text, el('div', { class: 'compose-row' }, this.hint,
      el('span', { class: 'grow' }),
      el('button', { id: 'composeQuoteClip', title: 'Add the text on the clipboard to this message as a quote', onclick: () => this.quoteClipboard() }, 'Quote clipboard'),
      this.dictate,
      el('button', { id: 'composePaste', title: "Put the text at Claude's prompt without sending it", onclick: () => this.out(false) }, 'Paste'),
      el('button', { id: 'composeSend', class: 'primary', title: 'Ctrl+Enter', onclick: () => this.out(true) }, 'Send'),
      el('button', { id: 'composeClose', title: 'Close', 'aria-label': 'Close', onclick: () => this.close() }, '×')));
  }

  isOpen() { return !this.node.classList.contains('hidden'); }

  setSession(session) {
    this.session = session || null;
    this.text.value = this.drafts.get(this.session);
    if (!this.session) this.close();
  }

  open() {
    if (!this.session) return;
    const was = this.isOpen();
    this.node.classList.remove('hidden');
    this.hint.textContent = this.ctx.mouseCaptured(this.session) ? MOUSE_HINT : '';
    if (!was) this.ctx.onToggle();
    this.text.focus();
    const end = this.text.value.length;
    this.text.setSelectionRange(end, end);
  }

  close() {
    if (!this.isOpen()) return;
    this.node.classList.add('hidden');
    this.ctx.onToggle();
  }

  toggle() { if (this.isOpen()) this.close(); else this.open(); }

  quote(text) {
    if (!this.session) return;
    this.text.value = withQuote(this.text.value, text);
    this.drafts.set(this.session, this.text.value);
    this.open();
  }

  async quoteClipboard() {
    let t;
    try { t = await this.ctx.readClipboard(); } catch (e) {
      this.hint.textContent = `Could not read the clipboard (${errText(e)}).`;
      return;
    }
    if (!t || !String(t).trim()) { this.hint.textContent = 'The clipboard holds no text - copy something first.'; return; }
    this.quote(t);
  }

  out(submit) {
    const text = outgoing(this.text.value);
    if (text === null || !this.session) return;
    this.ctx.deliver(this.session, text, submit);
    this.text.value = '';
    this.drafts.drop(this.session);
    this.close();
  }

  async startVoice() {
    const { button, hint } = dictation();
    try {
      await this.ctx.voice();
      this.hint.textContent = 'Windows voice typing is listening - speak, then press Ctrl+Enter to send.';
    } catch (e) {
      this.hint.textContent = button ? `Voice typing did not start (${errText(e)}). ${hint}` : `${hint} Ctrl+Enter sends.`;
    }
    this.text.focus();
  }

  key(e) {
    e.stopPropagation();
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); this.out(true); }
    else if (e.key === 'Escape') { e.preventDefault(); this.close(); }
  }
}
