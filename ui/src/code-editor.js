// The code viewer's read-only editor. This module and the editor library
// load only when the code viewer first shows a text file; each language
// loads when a file of it is first shown.
import { EditorState, StateField, StateEffect, RangeSet, RangeSetBuilder, Compartment } from '@codemirror/state';
import {
  EditorView, lineNumbers, gutter, GutterMarker, highlightActiveLine, highlightActiveLineGutter,
  highlightSpecialChars, drawSelection, rectangularSelection, crosshairCursor, keymap,
} from '@codemirror/view';
import {
  foldGutter, foldKeymap, codeFolding, bracketMatching, syntaxHighlighting, HighlightStyle, LanguageDescription,
} from '@codemirror/language';
import { defaultKeymap } from '@codemirror/commands';
import { searchKeymap, highlightSelectionMatches, openSearchPanel, gotoLine } from '@codemirror/search';
import { languages } from '@codemirror/language-data';
import { tags as t } from '@lezer/highlight';
import { changeLines, CHANGE_TITLES, blameLines } from './code-view-model.js';

const colour = (n) => `var(--c${n})`;
const highlight = HighlightStyle.define([
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: 'var(--muted)', fontStyle: 'italic' },
  { tag: [t.keyword, t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword], color: colour(4) },
  { tag: [t.string, t.special(t.string), t.regexp, t.character], color: colour(2) },
  { tag: [t.number, t.bool, t.null, t.atom, t.literal], color: colour(3) },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.macroName], color: colour(1) },
  { tag: [t.typeName, t.className, t.namespace], color: colour(6) },
  { tag: [t.propertyName, t.attributeName], color: colour(8) },
  { tag: [t.tagName, t.angleBracket], color: colour(5) },
  { tag: t.heading, color: colour(1), fontWeight: 'bold' },
  { tag: [t.meta, t.processingInstruction], color: colour(7) },
  { tag: [t.link, t.url], color: colour(6), textDecoration: 'underline' },
  { tag: t.strong, fontWeight: 'bold' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.invalid, color: 'var(--st-needs)' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', color: 'var(--text)', backgroundColor: 'var(--bg)' },
  '.cm-scroller': { fontFamily: 'var(--mono, monospace)', fontSize: '12.5px' },
  '.cm-gutters': { backgroundColor: 'var(--panel)', color: 'var(--faint)', borderRight: '1px solid var(--line)' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--accent) 7%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'color-mix(in srgb, var(--accent) 14%, transparent)' },
  '.cm-cursor': { borderLeftColor: 'var(--strong)' },
  '.cm-chg': { width: '4px' },
  '.cm-chg-mark': { width: '4px', height: '100%' },
  '.cm-chg-A': { backgroundColor: 'var(--t-green)' },
  '.cm-chg-M': { backgroundColor: 'var(--c1)' },
  '.cm-chg-D': { borderBottom: '3px solid var(--t-red)' },
  '.cm-blame': { fontSize: '11px', color: 'var(--muted)', whiteSpace: 'pre' },
  '.cm-blame-shade': { backgroundColor: 'color-mix(in srgb, var(--text) 5%, transparent)' },
  '.cm-blame-new': { color: 'var(--accent)' },
});

class ChangeMarker extends GutterMarker {
  constructor(kind) { super(); this.kind = kind; }
  eq(o) { return o.kind === this.kind; }
  toDOM() {
    const d = document.createElement('div');
    d.className = 'cm-chg-mark cm-chg-' + this.kind;
    d.title = CHANGE_TITLES[this.kind] || '';
    d.dataset.kind = this.kind;
    return d;
  }
}

class BlameMarker extends GutterMarker {
  constructor(b) { super(); this.b = b; }
  eq(o) { return o.b.label === this.b.label && o.b.title === this.b.title && o.b.shade === this.b.shade; }
  toDOM() {
    const d = document.createElement('div');
    d.className = 'cm-blame-line' + (this.b.shade ? ' cm-blame-shade' : '') + (this.b.fresh ? ' cm-blame-new' : '');
    d.textContent = this.b.label;
    d.title = this.b.title;
    return d;
  }
}

// A gutter whose markers are set from outside and dropped when the text changes.
// The markers are built once when set, not on every scroll.
function markerField() {
  const set = StateEffect.define();
  const field = StateField.define({
    create: () => RangeSet.empty,
    update(v, tr) {
      for (const e of tr.effects) if (e.is(set)) return e.value;
      return tr.docChanged ? RangeSet.empty : v;
    },
  });
  return { set, field };
}

const changes = markerField();
const blame = markerField();

function lineMarkers(doc, byLine, make) {
  const b = new RangeSetBuilder();
  if (byLine) {
    const lines = [...byLine.keys()].sort((x, y) => x - y);
    for (const n of lines) if (n >= 1 && n <= doc.lines) b.add(doc.line(n).from, doc.line(n).from, make(byLine.get(n)));
  }
  return b.finish();
}

const changeGutter = gutter({ class: 'cm-chg', markers: (v) => v.state.field(changes.field) });

const blameGutter = gutter({
  class: 'cm-blame',
  markers: (v) => v.state.field(blame.field),
  initialSpacer: () => new BlameMarker({ label: 'not committed 2026-10-24', title: '' }),
});

const languageCache = new Map();
async function languageFor(name) {
  const d = LanguageDescription.matchFilename(languages, name);
  if (!d) return null;
  if (!languageCache.has(d.name)) languageCache.set(d.name, d.load().catch(() => null));
  return languageCache.get(d.name);
}

export class CodeEditor {
  constructor(host) {
    this.kept = new Map();   // key → { state, text, scroll }
    this.key = null;
    this.lang = new Compartment();
    this.blameOn = new Compartment();
    this.view = new EditorView({ parent: host, state: this.fresh('') });
  }

  fresh(text, langExt = []) {
    return EditorState.create({
      doc: text,
      extensions: [
        EditorState.readOnly.of(true),
        EditorView.editable.of(true),
        EditorView.contentAttributes.of({ 'aria-readonly': 'true' }),
        lineNumbers(), changes.field, blame.field, changeGutter, this.blameOn.of([]),
        highlightActiveLine(), highlightActiveLineGutter(), highlightSpecialChars(),
        codeFolding(), foldGutter(), drawSelection(), EditorState.allowMultipleSelections.of(true),
        rectangularSelection(), crosshairCursor(), bracketMatching(), highlightSelectionMatches(),
        syntaxHighlighting(highlight), theme, this.lang.of(langExt),
        keymap.of([{ key: 'Mod-g', run: gotoLine, preventDefault: true }, ...defaultKeymap, ...searchKeymap, ...foldKeymap]),
      ],
    });
  }

  keep() {
    if (this.key === null) return;
    this.kept.set(this.key, { state: this.view.state, text: this.view.state.doc.toString(), scroll: this.view.scrollDOM.scrollTop });
  }

  show(key, name, text, { line } = {}) {
    this.keep();
    const old = this.kept.get(key);
    const same = old && old.text === text;
    this.key = key;
    this.view.setState(same ? old.state : this.fresh(text));
    if (same && !line) requestAnimationFrame(() => { this.view.scrollDOM.scrollTop = old.scroll; });
    if (line) this.goTo(line);
    const shownKey = key;
    languageFor(name).then((lang) => {
      if (lang && this.key === shownKey) this.view.dispatch({ effects: this.lang.reconfigure(lang) });
    });
  }

  replace(key, text) {
    if (key !== this.key) { this.kept.delete(key); return; }
    const scroll = this.view.scrollDOM.scrollTop;
    const lineNo = this.view.state.doc.lineAt(this.view.state.selection.main.head).number;
    this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
    const doc = this.view.state.doc;
    this.view.dispatch({ selection: { anchor: doc.line(Math.min(lineNo, doc.lines)).from } });
    this.view.scrollDOM.scrollTop = scroll;
  }

  forget(key) {
    this.kept.delete(key);
  }

  setChanges(ranges) {
    const doc = this.view.state.doc;
    const byLine = ranges ? changeLines(ranges, doc.lines) : null;
    this.view.dispatch({ effects: changes.set.of(lineMarkers(doc, byLine, (k) => new ChangeMarker(k))) });
  }

  setBlame(ranges) {
    if (!ranges) {
      this.view.dispatch({ effects: [blame.set.of(RangeSet.empty), this.blameOn.reconfigure([])] });
      return;
    }
    const doc = this.view.state.doc;
    const marks = lineMarkers(doc, blameLines(ranges, doc.lines), (b) => new BlameMarker(b));
    this.view.dispatch({ effects: [blame.set.of(marks), this.blameOn.reconfigure(blameGutter)] });
  }

  find() { openSearchPanel(this.view); }
  focus() { this.view.focus(); }
  lineCount() { return this.view.state.doc.lines; }

  goTo(line) {
    const doc = this.view.state.doc;
    const n = Math.max(1, Math.min(doc.lines, Number(line) || 1));
    const at = doc.line(n).from;
    this.view.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: 'center' }) });
    this.view.focus();
  }

  // Whether a key event belongs to one of the editor's own panels (find, go to line).
  inPanel(target) {
    return !!(target && target.closest && target.closest('.cm-panels'));
  }
}
