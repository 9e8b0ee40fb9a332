// What a console sends its program besides the terminal widget's own key
// handling: text put in as a paste, the few keys the widget maps otherwise
// than a terminal does, and the widget's hidden text box kept empty.

// Control characters a paste may not carry: every C0 control but tab and the
// line breaks, DEL, and the C1 controls. An escape in pasted text would let
// the text end a bracketed paste early ("ESC[201~") and have the rest run as
// typed, or send any other sequence; each is replaced by a blank, as xterm
// does, so the paste keeps its length and shows where the byte was.
const PASTE_CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\x80-\x9f]/g;

export function pasteSafe(text) {
  return String(text ?? '').replace(PASTE_CONTROLS, ' ');
}

// Keys sent otherwise than the widget would: Shift+Enter gives Claude Code a
// new line (ESC CR, as Alt+Enter does) rather than sending the prompt, and
// Ctrl+/ sends 0x1f as xterm does (the widget sends nothing for it). Answers
// the bytes for a keydown, or null to leave the key to the widget.
export function mappedKey(e) {
  if (e.metaKey || e.altKey) return null;
  if (e.key === 'Enter' && e.shiftKey && !e.ctrlKey) return '\x1b\r';
  if (e.key === '/' && e.ctrlKey) return '\x1f';
  return null;
}

// The widget reads what an input method (compose and dead keys, IBus, an
// emoji picker) typed from its hidden text box, as the difference between
// the box's text before and after; text left in the box (a selection put
// there for the X primary selection, a committed composition, text the
// window pasted into it) is then read again as typed, and a person who typed
// one emoji sees a whole earlier paste arrive with it. The box is emptied
// before each key and once each input has been handed on, never while a
// composition is open or its text is still to be read (the widget reads it
// a moment after the composition ends).
// el: the console's element, an ancestor of the box; box(): the box, or null.
export class TextBoxKeeper {
  constructor(el, box, later = (fn) => setTimeout(fn, 0)) {
    this.box = box;
    this.later = later;
    this.composing = false;
    this.reading = 0;      // compositions ended whose text the widget has not read yet
    this.due = false;
    const on = (type, fn, capture) => { el.addEventListener(type, fn, capture); return () => el.removeEventListener(type, fn, capture); };
    this.off = [
      on('compositionstart', () => { this.composing = true; }, true),
      // Seen after the widget's own listener on the box, so the widget's read comes first.
      on('compositionend', () => {
        this.composing = false;
        this.reading++;
        this.later(() => { this.reading--; this.emptySoon(); });
      }, false),
      // Before the widget's own keydown, which takes the box's text as it stands.
      on('keydown', () => this.empty(), true),
      on('input', () => this.emptySoon(), false),
    ];
  }

  // Input was handed on: the box empties once the widget is done with it.
  emptySoon() {
    if (this.due) return;
    this.due = true;
    this.later(() => { this.due = false; this.empty(); });
  }

  empty() {
    if (this.composing || this.reading) return;
    const b = this.box();
    if (b && b.value) b.value = '';
  }

  dispose() { for (const off of this.off) off(); }
}
