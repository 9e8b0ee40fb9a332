// The widths of the characters the terminals measure, measured once for the whole page
// (GlyphWidths). A terminal's renderer measures every character it draws, in a span with the
// font set on it, by reading offsetWidth, and every read lays the page out: a console shown on
// a switch gets a new terminal, which measured some thirty characters while it drew its first
// screen, a millisecond or more each on a loaded machine. The width depends only on the span's
// and its container's style, its text and the screen's scale, so one reading serves every
// terminal. read(el) is the real measurement; scale() answers what else the width depends on
// (the pixel ratio).
export const GLYPH_WIDTHS_KEPT = 4096;
export class GlyphWidths {
  constructor(read, scale = () => '') {
    this.read = read;
    this.scale = scale;
    this.known = new Map();
  }

  // el's offsetWidth answers from the shared readings from now on.
  share(el) {
    const widths = this;
    Object.defineProperty(el, 'offsetWidth', { configurable: true, get() { return widths.width(this); } });
  }

  // The widget sets the font family and size on the measuring span's container and only the
  // weight and style on the span, so the container's style is part of what the width depends on.
  width(el) {
    const box = el.parentElement;
    const key = `${this.scale()}|${box ? box.style.cssText : ''}|${el.style.cssText}|${el.className}|${el.textContent}`;
    let w = this.known.get(key);
    if (w === undefined) {
      w = this.read(el);
      // Nothing is kept of a span not laid out (no width), which a later reading may have.
      if (w > 0) {
        if (this.known.size >= GLYPH_WIDTHS_KEPT) this.known.clear();
        this.known.set(key, w);
      }
    }
    return w;
  }

  // A font that arrived since changes what the same style measures.
  forget() { this.known.clear(); }
}
