"""The window as a person sees it: the real program under Xvfb with the real Claude Code in a
console, talking to the scripted model server.

Folding the side panel: every full view, and the working area with its console, fills the width
right of the rail when the panel is folded, and the width right of the panel when it is shown;
the console's columns are what fitting gives for that width.

Every view and dialog at the default size and at the smallest window, in a dark and a light
theme: nothing overflows its dialog, panel or view sideways, and no text field is squeezed to
nothing. How wide a shown time is depends on the weekday, the hour, the date and the language, so
the window is looked at on the test clock at three moments, each in a time zone and language of its
own: the result does not depend on when the test runs. BT_LOOKS=1 saves a picture of each view and
dialog under the build folder (screenshots/looks/) to look at; BT_DOCS=<folder> writes the README's
pictures there."""

import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btharness import clock_time, test_clock  # noqa: E402
from btwindow import ENTER, PAGE, WindowTest, claude_on_path, wait  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_jobs import job_input  # noqa: E402
from test_turns import git, make_repo  # noqa: E402
from test_vorn_window import brought_project  # noqa: E402

BUILD = os.environ.get("BT_BUILD", os.path.join(HERE, "..", "..", "build"))
LOOKS = os.path.join(BUILD, "screenshots", "looks")
SIZES = [(1320, 840), (760, 480)]
THEMES = ["signal-dark", "signal-light"]
SHOTS = bool(os.environ.get("BT_LOOKS"))

# The moments, time zones and languages the window is looked at: a Sunday morning (when a
# turn's time once did not fit its row), a weekday evening in German on the far side of the date
# line, and a date of last year in a time zone half an hour off the hour.
MOMENTS = {
    "sunday": ("2026-12-27 08:40:00", "UTC", "en_US.UTF-8"),
    "weekday": ("2026-12-23 21:40:00", "Pacific/Chatham", "de_DE.UTF-8"),
    "last-year": ("2025-11-05 12:59:00", "America/St_Johns", "en_GB.UTF-8"),
}
DAY = 86400

# The boxes of the main area's parts, in CSS pixels.
BOXES = r"""
const w = (s) => { const n = document.querySelector(s); if (!n) return 0; const r = n.getBoundingClientRect(); return r.width; };
const view = arguments[0] ? document.getElementById(arguments[0]) : document.getElementById('work');
const shown = view && !view.classList.contains('hidden') && view.getClientRects().length > 0;
return { window: window.innerWidth, rail: w('#rail'), panel: w('#panel'), splitter: w('#splitter'),
         view: shown ? view.getBoundingClientRect().width : -1,
         folded: document.getElementById('app').classList.contains('collapsed') };
"""

# The active console's columns, and what its fitting gives for the box it has now.
COLUMNS = r"""
const c = window.__bt_page.P.consoles.get(arguments[0]);
if (!c || !c.term || !c.fit) return null;
const want = c.fit.proposeDimensions();
if (!want) return null;
return { cols: c.term.cols, fits: want.cols, width: c.term.element.parentElement.clientWidth };
"""

# What does not fit sideways in the open dialogs, the shown panel and the shown view: a box
# whose content is wider than itself, a horizontal scroll bar, a text field cut to nothing.
OVERFLOW = r"""
const shown = (n) => { for (let e = n; e && e !== document.body; e = e.parentElement) {
  const s = getComputedStyle(e); if (s.display === 'none' || s.visibility === 'hidden') return false; } return n.getClientRects().length > 0; };
const name = (n) => n.id ? '#' + n.id : n.tagName.toLowerCase() + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
const where = (n) => { const out = []; for (let e = n; e && e !== document.body && out.length < 3; e = e.parentElement) out.unshift(name(e)); return out.join(' > '); };
// Text that may scroll sideways on purpose: code, terminals, diffs and the code editor.
const own = (n) => n.closest('pre, code, textarea, .xterm, .cm-editor, .dg, .dgwrap, .gvgraph, .cvcode, .cvblame, .vbDetail, .hvdiff, .gvdiff, .diffbox');
const roots = [...document.querySelectorAll('dialog[open]')];
if (!roots.length) {
  roots.push(...[...document.querySelectorAll('#panel .pane')].filter(shown));
  roots.push(...[...document.querySelectorAll('main > .view, #inspector')].filter(shown));
}
const faults = [];
for (const root of roots) {
  if (root.scrollWidth > root.clientWidth + 1) faults.push(`${where(root)} is ${root.scrollWidth - root.clientWidth}px wider than its box`);
  for (const n of root.querySelectorAll('*')) {
    if (!shown(n) || own(n)) continue;
    const s = getComputedStyle(n);
    if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && n.scrollWidth > n.clientWidth + 1)
      faults.push(`${where(n)} scrolls sideways by ${n.scrollWidth - n.clientWidth}px`);
    const field = n.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden]), select, textarea');
    if (field && n.getBoundingClientRect().width < 28) faults.push(`${where(n)} is cut to ${Math.round(n.getBoundingClientRect().width)}px`);
  }
}
return faults;
"""

# What a person would wince at, in the open dialogs (else the shown panel and view) and the
# header above them. Each rule answers sentences naming the element.
LOOK = r"""
const faults = [];
const shown = (n) => { for (let e = n; e && e !== document.body; e = e.parentElement) {
  const s = getComputedStyle(e); if (s.display === 'none' || s.visibility === 'hidden' || s.visibility === 'collapse') return false; } return n.getClientRects().length > 0; };
const name = (n) => n.id ? '#' + n.id : n.tagName.toLowerCase() + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
const where = (n) => { const out = []; for (let e = n; e && e !== document.body && out.length < 3; e = e.parentElement) out.unshift(name(e)); return out.join(' > '); };
const said = (n) => JSON.stringify((n.innerText || n.value || n.getAttribute('aria-label') || '').trim().slice(0, 40));
const own = (n) => n.closest('pre, code, textarea, .xterm, .cm-editor, .dg, .dgwrap, .gvgraph, .cvcode, .cvblame, .vbDetail, .hvdiff, .gvdiff, .diffbox, .vdiffbody, .md');
const W = window.innerWidth, H = window.innerHeight;
const box = (n) => n.getBoundingClientRect();
const clip = (a, b) => ({ left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) });
const inside = (r, b) => r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
const screen = { left: 0, top: 0, right: W, bottom: H };
const CONTROL = 'button, select, input:not([type=hidden]), [role=button]';
const dialogs = [...document.querySelectorAll('dialog[open]')];
const roots = dialogs.length ? dialogs : [...document.querySelectorAll('#panel .pane, #panel .paneltitle, main > .view, #bar, #terms .term-note, #findBar, #inspector')].filter(shown);

// A dialog's action row and a view's header: every control whole inside the window and its dialog or view.
const heads = [];
for (const d of dialogs) {
  const inner = d.firstElementChild;
  const rows = new Set(d.querySelectorAll('.actions, .buttons, .row.buttons'));
  const last = inner && [...inner.children].filter(shown).pop();
  if (last && last.querySelector(CONTROL)) rows.add(last);
  for (const r of rows) heads.push([r, clip(box(d), screen), 'its dialog']);
}
if (!dialogs.length) {
  for (const v of document.querySelectorAll('main > .view')) {
    if (!shown(v)) continue;
    const head = [...v.children].find(shown);
    if (head && head.querySelector(CONTROL)) heads.push([head, clip(box(v), screen), 'its view']);
  }
  const bar = document.getElementById('bar');
  if (bar && shown(bar)) heads.push([bar, clip(box(document.getElementById('main')), screen), 'the window']);
  const pt = document.querySelector('#panel .paneltitle');
  if (pt && shown(pt)) heads.push([pt, clip(box(document.getElementById('panel')), screen), 'the panel']);
}
for (const [row, b, what] of heads)
  for (const c of row.querySelectorAll(CONTROL))
    if (shown(c) && !c.closest('.menu') && !inside(box(c), b)) faults.push(`${where(c)} ${said(c)} lies outside ${what}`);

// rgb()/rgba(), or color(srgb r g b / a) with channels from 0 to 1 (what color-mix() computes to).
const rgba = (s) => { const m = s.match(/[\d.]+/g); if (!m) return [0, 0, 0, 0];
  const k = s.startsWith('color(') ? 255 : 1; return [+m[0] * k, +m[1] * k, +m[2] * k, m.length > 3 ? +m[3] : 1]; };
const over = (f, b) => [0, 1, 2].map((i) => f[i] * f[3] + b[i] * (1 - f[3])).concat([1]);
const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
// The colour behind an element: its own and its ancestors' backgrounds laid over each other; null
// over a picture or a gradient, which cannot be judged from styles.
const behind = (n) => {
  const layers = [];
  for (let e = n; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.backgroundImage && s.backgroundImage !== 'none') return null;
    const c = rgba(s.backgroundColor);
    if (c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
  }
  let c = rgba(getComputedStyle(document.documentElement).backgroundColor);
  if (c[3] < 1) c = [255, 255, 255, 1];
  for (const l of layers.reverse()) c = over(l, c);
  return c;
};
const opacity = (n) => { let o = 1; for (let e = n; e; e = e.parentElement) o *= +getComputedStyle(e).opacity; return o; };

const texts = [];
for (const root of roots) {
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const n = t.parentElement;
    if (!t.nodeValue.trim() || !n || !shown(n) || n.closest('.menu, svg, option, datalist, script, style')) continue;
    texts.push([t, n]);
  }
}
const PLURAL = /(^|[^\d.,:])1 (turn|task|file|recipe|document|session|snapshot|commit|minute|hour|day|change|line|run|item|prompt|step|photo|worker|repositorie|reminder)s\b/;
const seen = new Set();
for (const [t, n] of texts) {
  const v = t.nodeValue;
  if (!own(n)) {
    const m = v.match(/(^|[\s(:·,=])(null|undefined|NaN)(?=$|[\s),.·:])|\[object Object\]/);
    if (m) faults.push(`${where(n)} reads ${JSON.stringify(v.trim().slice(0, 60))}`);
    const p = (n.innerText || v).match(PLURAL);
    if (p && !seen.has(n)) { seen.add(n); faults.push(`${where(n)} reads ${JSON.stringify(p[0].trim())}`); }
  }
  const s = getComputedStyle(n);
  if (s.textTransform !== 'none' && /[\/~]/.test(v)) faults.push(`${where(n)} changes the case of ${JSON.stringify(v.trim().slice(0, 40))}`);
  // Contrast of enabled text against what lies behind it.
  if (n.closest(':disabled, [aria-disabled="true"], .xterm')) continue;
  const r = document.createRange(); r.selectNodeContents(t);
  const tr = r.getBoundingClientRect();
  if (tr.width < 1 || tr.bottom < 0 || tr.top > H || tr.right < 0 || tr.left > W) continue;
  const bg = behind(n);
  if (!bg) continue;
  const fg = rgba(s.color); fg[3] *= opacity(n);
  const c = ratio(over(fg, bg), bg);
  const size = parseFloat(s.fontSize), bold = +s.fontWeight >= 700;
  const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
  if (c < need - 0.05 && !seen.has('c' + where(n))) { seen.add('c' + where(n)); faults.push(`${where(n)} ${JSON.stringify(v.trim().slice(0, 30))} has contrast ${c.toFixed(2)}:1 (${s.color} on rgb(${bg.slice(0, 3).map(Math.round)}))`); }
}

for (const root of roots) {
  for (const n of [root, ...root.querySelectorAll('*')]) {
    if (!shown(n) || own(n) || n.closest('.menu')) continue;
    const s = getComputedStyle(n);
    const r = box(n);
    // Two controls of one row: apart by 4px at least.
    const kids = [...n.children].filter((k) => k.matches(CONTROL) && shown(k) && getComputedStyle(k).position !== 'absolute').map((k) => [k, box(k)])
      .sort((a, b) => a[1].left - b[1].left);
    for (let i = 1; i < kids.length; i++) {
      const [a, ra] = kids[i - 1], [b, rb] = kids[i];
      const sameLine = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > Math.min(ra.height, rb.height) / 2;
      if (sameLine && rb.left - ra.right < 3.5 && ra.width > 0 && rb.width > 0)
        faults.push(`${where(a)} ${said(a)} and ${said(b)} are ${Math.round(rb.left - ra.right)}px apart`);
    }
    // A label cut with an ellipsis while its row has room for it, or while the view is wide and
    // the label short.
    const cut = n.scrollWidth - n.clientWidth;
    if (s.textOverflow === 'ellipsis' && cut > 1 && n.clientWidth > 0) {
      const row = n.parentElement, rs = getComputedStyle(row);
      let free = -Infinity;
      if (rs.display.includes('flex') && !rs.flexDirection.startsWith('column') && rs.flexWrap === 'nowrap') {
        free = row.clientWidth - parseFloat(rs.paddingLeft) - parseFloat(rs.paddingRight) - (parseFloat(rs.columnGap) || 0) * (row.children.length - 1);
        for (const k of row.children) { if (!shown(k) || getComputedStyle(k).position === 'absolute') continue;
          const ks = getComputedStyle(k); free -= box(k).width + parseFloat(ks.marginLeft) + parseFloat(ks.marginRight); }
      }
      const view = n.closest('main > .view');
      if (free >= cut) faults.push(`${where(n)} ${said(n)} is cut by ${cut}px with ${Math.round(free)}px free beside it`);
      else if (view && W >= 1200 && n.scrollWidth < box(view).width * 0.3) faults.push(`${where(n)} ${said(n)} is cut to ${n.clientWidth}px in a view ${Math.round(box(view).width)}px wide`);
    }
    // Words cut at a box's edge without an ellipsis ("2 minutes ag").
    if (n.childNodes.length && [...n.childNodes].some((c) => c.nodeType === 3 && c.nodeValue.trim()) && s.textOverflow !== 'ellipsis') {
      if ((s.overflowX === 'hidden' || s.overflowX === 'clip') && s.whiteSpace.startsWith('nowrap') && n.scrollWidth > n.clientWidth + 1)
        faults.push(`${where(n)} ${said(n)} is cut short inside its own box`);
      for (let e = n.parentElement; e && e !== document.body; e = e.parentElement) {
        const es = getComputedStyle(e);
        if (es.overflowX === 'visible') continue;
        if (es.overflowX === 'hidden' || es.overflowX === 'clip') {
          const eb = box(e);
          if (es.textOverflow !== 'ellipsis' && r.width > 0 && r.top < eb.bottom && r.bottom > eb.top && (r.right > eb.right + 1 || r.left < eb.left - 1))
            faults.push(`${where(n)} ${said(n)} is cut at the edge of ${where(e)}`);
        }
        break;
      }
    }
    // A placeholder cut short.
    if (n.matches('input[placeholder]') && !n.value) {
      const ps = getComputedStyle(n, '::placeholder');
      const g = document.createElement('canvas').getContext('2d');
      g.font = `${ps.fontStyle} ${ps.fontWeight} ${ps.fontSize} ${ps.fontFamily}`;
      const room = n.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const need = g.measureText(n.placeholder).width;
      if (need > room + 1) faults.push(`${where(n)}'s placeholder needs ${Math.round(need)}px and has ${Math.round(room)}px`);
    }
    // An unticked box drawn by the engine is a white square whatever the theme.
    if (n.matches('input[type=checkbox]') && document.documentElement.dataset.kind === 'dark') {
      const bg = rgba(s.backgroundColor);
      if (s.appearance !== 'none' && s.webkitAppearance !== 'none' || lum(bg) > 0.5) faults.push(`${where(n)} is drawn as a bright box in a dark theme`);
    }
  }
}

// The find bar stands whole over the consoles, not over the panel or drawer beside them.
const findBar = document.getElementById('findBar');
if (!dialogs.length && shown(findBar) && !inside(box(findBar), clip(box(document.getElementById('terms')), screen)))
  faults.push(`${where(findBar)} lies outside the consoles' area`);

// The page's own line over a console: every word of it inside the console and the window, and
// none under the find bar.
for (const n of dialogs.length ? [] : document.querySelectorAll('#terms .term-note')) {
  if (!shown(n)) continue;
  if (!inside(box(n), clip(box(n.parentElement), screen))) faults.push(`${where(n)} ${said(n)} lies outside its console`);
  if (n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1) faults.push(`${where(n)} ${said(n)} is cut short inside its own box`);
  if (!shown(findBar)) continue;
  const fb = box(findBar), r = document.createRange(); r.selectNodeContents(n);
  if ([...r.getClientRects()].some((t) => t.width > 0 && t.left < fb.right && t.right > fb.left && t.top < fb.bottom && t.bottom > fb.top))
    faults.push(`${where(n)} ${said(n)} lies under the find bar`);
}

// A bold title runs into the sentence after it ("...by Brambletide Choose a file").
for (const root of roots)
  for (const b of root.querySelectorAll('b, strong')) {
    let after = '';
    for (let n = b.nextSibling; n && n.nodeType === 3; n = n.nextSibling) after += n.nodeValue;
    if (shown(b) && /^\s+[A-Z]/.test(after) && !/[.:!?\-–—)]\s*$/.test(b.textContent) && getComputedStyle(b).display === 'inline')
      faults.push(`${where(b)} ${said(b)} runs into "${after.trim().slice(0, 20)}"`);
  }

// In a dialog and the Settings pane: nothing cut off below without its own scroll area, and
// no scroll area inside another.
for (const d of dialogs) {
  if (box(d).bottom > H + 1 || box(d).top < -1) faults.push(`${where(d)} is taller than the window`);
  const scrolls = [];
  for (const n of [d, ...d.querySelectorAll('*')]) {
    if (!shown(n) || own(n)) continue;
    const s = getComputedStyle(n);
    const over = n.scrollHeight - n.clientHeight;
    if (over <= 2) continue;
    if (s.overflowY === 'auto' || s.overflowY === 'scroll') scrolls.push(n);
    else if ((s.overflowY === 'hidden' || s.overflowY === 'clip') && !(s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap'))
      faults.push(`${where(n)} cuts ${over}px of its content off below`);
  }
  for (const n of scrolls) {
    const outer = scrolls.find((o) => o !== n && o.contains(n));
    if (outer) faults.push(`${where(n)} scrolls inside ${where(outer)}, which scrolls too`);
  }
}
return faults;
"""

# What one view or dialog must show besides: each answers its faults.
CHECKS = {
    # The calendar programs named are those of a Linux desktop.
    "remember": "const t = document.getElementById('dlgRemember').innerText;"
                "return t.includes('(GNOME Calendar, Thunderbird, Evolution…)') && !/Outlook|Windows/.test(t) ? [] : ['the calendar line names ' + JSON.stringify(t.match(/calendar.*$/m))];",
    # The history viewer's hash column lines up from row to row.
    "view-gitview": "const x = new Set([...document.querySelectorAll('#gitview .gvrow .hash')].map((h) => Math.round(h.getBoundingClientRect().right)));"
                    "return x.size > 1 ? ['the hash column ends at ' + [...x].join(', ')] : [];",
}

# The consoles are drawn on a canvas: their colours are judged from each terminal's options.
CONSOLE_LOOK = r"""
const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
const out = [];
for (const [id, c] of window.__bt_page.P.consoles) {
  if (!c.term) continue;
  const o = c.term.options, t = o.theme || {};
  if (!(o.minimumContrastRatio >= 3)) out.push(`console ${id}: minimum contrast ${o.minimumContrastRatio}`);
  if (/^#[0-9a-f]{6}$/i.test(t.foreground || '') && /^#[0-9a-f]{6}$/i.test(t.background || '')) {
    const r = ratio(hex(t.foreground), hex(t.background));
    if (r < 4.5) out.push(`console ${id}: ${t.foreground} on ${t.background} is ${r.toFixed(2)}:1`);
  }
}
return out;
"""


def settle(driver):
    """Two frames drawn after the last change, so boxes and pictures show it."""
    driver.run_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")


def looked_at(driver, name, check=None, *args):
    """What a person would notice, by the rules above, in what the window shows now (its open
    dialog, else its shown panel and view), at the default size and the smallest in both themes,
    each fault after the theme and size it was seen at; check, a script given args, answers the
    faults of its own at each of them. The theme is switched as the Settings dialog's theme list
    does it, so the view or dialog stays as it is; the window is left at the default size in the
    first theme. BT_LOOKS=1 saves each picture as screenshots/looks/<name>-*.png."""
    faults = []
    if driver.run("return document.getElementById('setTheme').options.length;") < 2:
        # The theme list is filled as the Settings dialog opens.
        driver.run(PAGE + ".openSettings('appearance'); return 1;")
        wait(driver, "return document.getElementById('dlgSettings').open && document.getElementById('setTheme').options.length > 1",
             what="the theme list")
        driver.run("document.getElementById('dlgSettings').close(); return 1;")
        wait(driver, "return !document.getElementById('dlgSettings').open", what="the Settings dialog closed")
    for theme in THEMES:
        driver.run("const s = document.getElementById('setTheme'); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('change', {bubbles: true})); return 1;", theme)
        wait(driver, "return document.documentElement.dataset.theme === arguments[0]", theme, what="the theme " + theme)
        for width, height in SIZES:
            driver.s("POST", "/window/rect", {"width": width, "height": height})
            # The window may not go below its smallest size: what counts is the size it took.
            wait(driver, "return Math.abs(window.outerWidth - arguments[0]) <= 40 && Math.abs(window.outerHeight - arguments[1]) <= 60",
                 width, height, what=f"the window at {width}x{height}")
            settle(driver)
            seen = driver.run(OVERFLOW) + driver.run(LOOK) + (driver.run(check, *args) if check else [])
            faults += [f"{theme} {width}x{height} {name}: {f}" for f in seen]
            if SHOTS:
                os.makedirs(LOOKS, exist_ok=True)
                with open(os.path.join(LOOKS, f"{name}-{theme}-{width}x{height}.png"), "wb") as f:
                    f.write(driver.screenshot_png())
    driver.run("const s = document.getElementById('setTheme'); s.value = arguments[0];"
               "s.dispatchEvent(new Event('change', {bubbles: true})); return 1;", THEMES[0])
    wait(driver, "return document.documentElement.dataset.theme === arguments[0]", THEMES[0], what="the theme " + THEMES[0])
    driver.s("POST", "/window/rect", {"width": SIZES[0][0], "height": SIZES[0][1]})
    # Both sides: the next test's view is drawn at the height it is given back.
    wait(driver, "return Math.abs(window.outerWidth - arguments[0]) <= 40 && Math.abs(window.outerHeight - arguments[1]) <= 60",
         SIZES[0][0], SIZES[0][1], what="the window at its default size")
    settle(driver)
    return faults


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class TheWindowAsSeen(WindowTest):
    MODEL = ModelServer
    MOMENT = "sunday"

    # The windows of the other suites draw without WebKit's compositing (steadier under Xvfb);
    # people run with it, so this one looks at the window as they see it.
    COMPOSITING = True
    THEMES = THEMES

    @classmethod
    def program_env(cls):
        return {**cls.clock, **({"WEBKIT_DISABLE_COMPOSITING_MODE": None} if cls.COMPOSITING else {})}

    @classmethod
    def prepare(cls):
        cls.clock = test_clock(*MOMENTS[cls.MOMENT])
        assert cls.clock, "the test clock needs libfaketime (scripts/deps.sh installs it)"
        now = clock_time(cls.clock)
        # The project's history is older than the session: a first commit of last week, so the
        # views show their times in every form (a date, a weekday, today).
        week_ago = "@%d +0000" % (now - 9 * DAY)
        two_days_ago = dict(os.environ, GIT_AUTHOR_DATE="@%d +0000" % (now - 2 * DAY), GIT_COMMITTER_DATE="@%d +0000" % (now - 2 * DAY))
        # Named as a person names a project: the README's pictures show this folder.
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.home, "projects", "recipes"))
        make_repo(cls.repo, now=now - 9 * DAY + 3600)
        with open(os.path.join(cls.repo, "README.md"), "w") as f:
            f.write("# Recipes\n\nA small box of recipes, kept as text files.\n\n- one file per dish\n- plain words\n")
        git(cls.repo, "add", "README.md")
        git(cls.repo, "commit", "-q", "-m", "Say what the project is", env=two_days_ago)
        # A project board half way through its steps.
        saved = {k: os.environ.get(k) for k in ("GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE")}
        os.environ.update(GIT_AUTHOR_DATE=week_ago, GIT_COMMITTER_DATE=week_ago)
        try:
            cls.board = os.path.realpath(brought_project(os.path.join(cls.sandbox.home, "projects")))
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        claude_on_path(cls.sandbox.home, [cls.repo, cls.board])
        with open(os.path.join(cls.sandbox.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash", "Write", "Edit"], "defaultMode": "acceptEdits"}}, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(LOOKS, exist_ok=True)
        app = cls.app
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        app.run(PAGE + ".P.state.roots = [arguments[0]]; return 1;", os.path.dirname(cls.repo))
        cls.sid = app.start_session(cls.repo, "recipes", timeout=90)
        # One real turn: a file written, a file changed, a reply with a summary in Markdown.
        cls.model.script(
            tool_use("Write", {"file_path": os.path.join(cls.repo, "soup.txt"), "content": "Leek soup\n\nleeks, potatoes, stock\n"}),
            tool_use("Edit", {"file_path": os.path.join(cls.repo, "b.txt"), "old_string": "beta", "new_string": "beta and gamma"}),
            text("Added **soup.txt** with a first recipe and named a third step in `b.txt`.\n\n- soup.txt: new\n- b.txt: one line changed"))
        app.type_keys(cls.sid, "add a recipe for leek soup" + ENTER)
        app.wait_screen(cls.sid, "one line changed", timeout=180)
        app.wait_status(cls.sid, ["idle", "done"], timeout=60)
        # The page and the core both read the test clock: the page's now, and the turn's start
        # as the core recorded it from Claude Code's hook.
        turns = app.driver.invoke("turns_list", {"session": cls.sid}).get("ok") or []
        for what, seconds in (("the page's clock", app.run("return Date.now();") / 1000),
                              ("the turn's start", (turns[-1]["started_ms"] / 1000) if turns else 0)):
            assert abs(seconds - clock_time(cls.clock)) < 900, f"{what} reads {seconds}, not the test clock's {clock_time(cls.clock)}"
        job = app.driver.invoke("job_save", {"input": job_input(cls.repo, name="Nightly check")})
        cls.job = job.get("ok")
        # The job has run once, so its view shows a report with its footer.
        cls.model.script(text("Read every recipe: each names its dish and what goes in it.\n\nSTATUS: ok - nothing to fix"))
        app.driver.invoke("job_run", {"id": cls.job})
        deadline = time.time() + 180
        while time.time() < deadline:
            runs = app.driver.invoke("job_runs", {"id": cls.job}).get("ok") or []
            if runs and runs[0].get("status") != "running":
                break
            time.sleep(0.5)
        app.run(PAGE + ".jobs && " + PAGE + ".jobs.load(); return 1;")
        # The project's own session, started last so that it takes none of the model's scripted replies.
        cls.board_sid = app.start_session(cls.board, "Bread Book", timeout=90)
        app.run(PAGE + ".closeAllViews(); " + PAGE + ".select(arguments[0]); return 1;", cls.sid)

    # ---- helpers ----------------------------------------------------------------------------

    def run_js(self, script, *args):
        return self.app.run(script, *args)

    def shot(self, path):
        png = self.app.driver.screenshot_png()
        with open(path, "wb") as f:
            f.write(png)
        return path

    def settle(self):
        """Two frames drawn after the last change, so boxes and pictures show it."""
        self.app.driver.run_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")

    def close_everything(self):
        self.run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close();"
                    "for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');"
                    "if (" + PAGE + ".shellDock && " + PAGE + ".shellDock.isOpen()) " + PAGE + ".shellDock.close();"
                    + PAGE + ".closeAllViews(); " + PAGE + ".select(arguments[0]); return 1;", self.sid)

    def set_folded(self, folded):
        """Folds or unfolds the side panel the way a person does: the shown panel's rail icon."""
        if self.run_js("return document.getElementById('app').classList.contains('collapsed');") != folded:
            self.run_js("const p = document.querySelector('#rail .railbtn.on') ? document.querySelector('#rail .railbtn.on').dataset.panel"
                        " : (JSON.parse(localStorage.getItem('bt.rail') || 'null') || {}).panel || 'active';"
                        "document.querySelector(`#rail [data-panel=\"${p}\"]`).click(); return 1;")
        self.app.wait("return document.getElementById('app').classList.contains('collapsed') === arguments[0];", folded,
                      what="the panel " + ("folded" if folded else "shown"))
        self.settle()

    def set_theme(self, theme):
        self.run_js(PAGE + ".openSettings('appearance'); return 1;")
        self.app.wait("return document.getElementById('setTheme').options.length > 1", what="the theme list")
        self.run_js("const s = document.getElementById('setTheme'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change', {bubbles: true})); document.getElementById('dlgSettings').close(); return 1;", theme)
        self.app.wait("return document.documentElement.dataset.theme === arguments[0]", theme, what="the theme " + theme)

    def set_size(self, width, height):
        self.app.driver.s("POST", "/window/rect", {"width": width, "height": height})
        # The window may not go below its smallest size: what counts is the size it took.
        self.app.wait("return Math.abs(window.outerWidth - arguments[0]) <= 40 && Math.abs(window.outerHeight - arguments[1]) <= 60",
                      width, height, what=f"the window at {width}x{height}")
        self.settle()

    # The full views, each with how a person opens it.
    VIEWS = [
        ("gitview", "git log", PAGE + ".openLog(arguments[0])"),
        ("codeview", "code", PAGE + ".openCode(arguments[0])"),
        ("commitview", "commit window", PAGE + ".openCommit(arguments[0])"),
        ("histview", "local history", PAGE + ".runAction('localHistory')"),
        ("docview", "document", PAGE + ".runAction('readme')"),
        ("jobview", "job report", PAGE + ".openJob(arguments[1])"),
        ("tryview", "tries", PAGE + ".openTries({group: 'recipes-tries'})"),
        ("turnview", "turns", PAGE + ".runAction('changes')"),
        ("planview", "plan", PAGE + ".runAction('plan')"),
        ("vornview", "project board", PAGE + ".select(arguments[3]); document.getElementById('btnBoard').click()"),
    ]

    def open_view(self, section, opener):
        self.run_js(opener + "; return 1;", self.repo, self.job, self.sid, self.board_sid)
        self.app.wait("const v = document.getElementById(arguments[0]); return v && !v.classList.contains('hidden')"
                      " && v.getBoundingClientRect().height > 0", section, what="the view " + section)

    # ---- folding the side panel ------------------------------------------------------------

    def test_1_folding_the_panel_keeps_every_view_and_the_console_wide(self):
        self.set_size(1320, 840)
        self.close_everything()
        faults = []
        for section, words, opener in [("work", "working area", None)] + self.VIEWS:
            if opener:
                self.open_view(section, opener)
                # An open view takes the main area: the working area and its bar hide.
                self.settle()
                left = self.run_js("return ['work', 'bar'].filter((id) => document.getElementById(id).getClientRects().length > 0);")
                if left:
                    faults.append(f"{words} opened beside {' and '.join(left)}")
            for folded in (True, False, True):
                self.set_folded(folded)
                b = self.run_js(BOXES, None if section == "work" else section)
                room = b["window"] - b["rail"] - (0 if folded else b["panel"] + b["splitter"])
                state = "folded" if folded else "shown"
                if abs(b["view"] - room) > 10:
                    faults.append(f"{words} with the panel {state}: {b['view']:.0f}px wide, {room:.0f}px to fill")
                # Each picture must complete: a view that has its width draws.
                self.shot(os.path.join(LOOKS, f"fold-{section}-{state}.png"))
                if section == "work":
                    # The console refits once its box has changed: wait for it, then judge.
                    deadline = time.time() + 20
                    cols = self.run_js(COLUMNS, self.sid)
                    while time.time() < deadline and not (cols and abs(cols["cols"] - cols["fits"]) <= 1):
                        time.sleep(0.2)
                        cols = self.run_js(COLUMNS, self.sid)
                    if not cols or abs(cols["cols"] - cols["fits"]) > 1 or cols["width"] < room * 0.4:
                        faults.append(f"the console with the panel {state}: {cols}")
            self.close_everything()
        self.set_folded(False)
        self.assertEqual(faults, [])

    # ---- every view and dialog ---------------------------------------------------------------

    # What a person opens, each by name: a script that opens it and a script whose truthy answer
    # says it has drawn its content.
    SETTINGS_TABS = ["general", "appearance", "notifications", "phone", "editor", "models", "workspaces", "shortcuts",
                     "guide", "troubleshooting"]
    RAIL = ["active", "all", "git", "roadmaps", "activity", "jobs", "search", "usage", "docs", "phone", "reminders"]

    def things(self):
        show_panel = ("const b = document.querySelector(`#rail [data-panel=\"${arguments[3]}\"]`);"
                      "if (!b.classList.contains('on')) b.click();")
        out = [("panel-" + p, show_panel, f"return document.querySelector('#rail [data-panel=\"{p}\"]').classList.contains('on')", p)
               for p in self.RAIL]
        out.append(("panel-git-repository", show_panel + "const r = document.querySelector('#gitList .gitrepo');"
                    " if (r && !r.parentElement.classList.contains('gitopen')) r.click();",
                    "return !!document.querySelector('#gitList textarea') && !!document.querySelector('#gitList .gitcommitrow')", "git"))
        out += [("settings-" + t, PAGE + f".openSettings('{t}');",
                 f"return document.getElementById('dlgSettings').open && !document.querySelector('.setpane[data-tab=\"{t}\"]').classList.contains('hidden')", None)
                for t in self.SETTINGS_TABS]
        out += [
            ("new-session", "document.getElementById('btnNew').click();", "return document.getElementById('dlgNew').open", None),
            ("job-dialog", PAGE + ".runAction('newJob');", "return document.getElementById('dlgJob').open && !!document.getElementById('jobName')", None),
            ("palette", PAGE + ".runAction('palette');",
             "return document.getElementById('dlgPalette').open && document.querySelectorAll('#palList .palrow').length > 0", None),
            ("whats-new", PAGE + ".runAction('whatsNew');", "return document.getElementById('dlgWhatsNew').open", None),
            ("remember", PAGE + ".runAction('remember');", "return document.getElementById('dlgRemember').open", None),
            ("rules", PAGE + ".runAction('rules');", "return document.getElementById('dlgRules').open", None),
            ("phone-pairing", "document.querySelector('#rail [data-panel=\"phone\"]').classList.contains('on') ||"
             " document.querySelector('#rail [data-panel=\"phone\"]').click(); document.getElementById('phPair').click();",
             "return !!document.getElementById('phPairBox') && document.getElementById('phPairBox').getClientRects().length > 0"
             " || !!document.querySelector('#pane-phone .error')", None),
            ("shells", PAGE + ".select(arguments[2]); " + PAGE + ".shellDock.open(arguments[2]);",
             "return !!document.querySelector('#shelldock:not(.hidden)')", None),
            ("new-project", "document.getElementById('btnNew').click(); document.getElementById('newVorn').click();",
             "return document.getElementById('dlgVorn').open", None),
            ("commands", PAGE + ".runAction('actions');",
             "return document.getElementById('dlgPalette').open && document.querySelectorAll('#palList .palrow').length > 0", None),
            ("history", PAGE + ".runAction('history');",
             "return document.getElementById('dlgHistory').open && !!document.querySelector('#histList .sess, #histList .head')", None),
            ("rename", PAGE + ".select(arguments[2]); document.querySelector('#moreMenu [data-more=\"rename\"]').click();",
             "return document.getElementById('dlgRename').open", None),
            ("confirm", PAGE + ".runAction('quit');", "return document.getElementById('dlgConfirm').open", None),
            ("text", PAGE + ".runAction('snapshot');", "return document.getElementById('dlgText').open", None),
            # The git panel's commit row offers its message for editing once the repository is open.
            ("reword", show_panel + "const r = document.querySelector('#gitList .gitrepo');"
             " if (r && !r.parentElement.classList.contains('gitopen')) r.click();",
             "if (!document.getElementById('dlgReword').open) { const b = document.querySelector('#gitList .gitcommitrow button[data-act=\"reword\"]');"
             " if (b) b.click(); } return document.getElementById('dlgReword').open", "git"),
            ("workers", PAGE + ".workers.open(arguments[2], 'recipes');", "return document.getElementById('dlgWorkers').open", None),
            ("image", PAGE + ".inspector.enlarge({url: 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"200\"><rect width=\"320\" height=\"200\" fill=\"#486\"/></svg>'),"
             " alt: 'The recipe page', tool: 'Screenshot', ms: Date.now()});",
             "return document.getElementById('dlgImage').open && document.querySelector('#dlgImage img').complete", None),
            ("update", PAGE + ".updater.found = {version: '9.9.9', notes: '- Starts faster\\n- Fewer clicks to a commit', installer: 'package'};"
             + PAGE + ".updater.openDialog();", "return document.getElementById('dlgUpdate').open", None),
            ("browser-get", PAGE + ".browserGet.declined.clear(); " + PAGE + ".browserGet.offer(arguments[2]);", "return document.getElementById('dlgBrowserGet').open", None),
        ]
        out += [("view-" + section, opener + ";",
                 f"const v = document.getElementById('{section}'); return v && !v.classList.contains('hidden') && v.innerText.trim().length > 0"
                 + (" && !!v.querySelector('.vbCard') && !!v.querySelector('.vbSteps')" if section == "vornview" else ""),
                 self.board_sid if section == "vornview" else None)
                for section, _, opener in self.VIEWS]
        return out

    def test_2_every_view_and_dialog_fits_at_both_sizes_in_both_themes(self):
        faults = []
        for theme in self.THEMES:
            self.set_theme(theme)
            for width, height in SIZES:
                self.set_size(width, height)
                self.close_everything()
                if SHOTS:
                    self.shot(os.path.join(LOOKS, f"{theme}-{width}x{height}-main.png"))
                for name, opener, ready, arg in self.things():
                    self.close_everything()
                    self.run_js(opener + " return 1;", self.repo, self.job, self.sid, arg)
                    try:
                        self.app.wait(ready, timeout=30, what=name)
                    except AssertionError as e:
                        faults.append(f"{theme} {width}x{height} {name}: did not open ({e})")
                        continue
                    self.settle()
                    for fault in self.run_js(OVERFLOW) + self.run_js(LOOK) + (self.run_js(CHECKS[name]) if name in CHECKS else []):
                        faults.append(f"{theme} {width}x{height} {name}: {fault}")
                    if SHOTS:
                        self.shot(os.path.join(LOOKS, f"{self.MOMENT}-{theme}-{width}x{height}-{name}.png"))
                self.close_everything()
            faults += [f"{theme}: {f}" for f in self.run_js(CONSOLE_LOOK)]
        self.set_theme(THEMES[0])
        self.set_size(1320, 840)
        self.assertEqual(faults, [], "\n".join(faults))

    # ---- the README's pictures ----------------------------------------------------------------

    def test_3_the_readmes_pictures(self):
        """The main window with the real session, the history viewer, the code viewer and the
        main window in the light theme, at the default size."""
        docs = os.environ.get("BT_DOCS")
        if not docs and not SHOTS:
            self.skipTest("the README's pictures are made with BT_DOCS=<folder>")
        self.set_size(1320, 840)
        self.close_everything()
        self.set_folded(False)
        self.run_js("document.querySelector('#rail [data-panel=\"active\"]').click(); return 1;")
        if self.run_js("return document.getElementById('inspector').classList.contains('hidden');"):
            self.run_js("document.getElementById('btnDetails').click(); return 1;")
        self.app.wait("return document.querySelector('#inspector .insp-summary b') && 1", what="the summary's Markdown")
        # Each picture: how it opens, and what shows once it has drawn.
        pictures = [
            ("main-window", None, None),
            ("history-viewer", PAGE + ".openLog(arguments[0])",
             "return document.querySelectorAll('#gitview .gvrow').length >= 2 && !!document.querySelector('#gitview .gvtree.file')"),
            # The code viewer with the README open: its row is clicked once the tree has it.
            ("code-viewer", PAGE + ".openCode(arguments[0])",
             "const r = document.querySelector('#codeview .cvrow[data-path=\"README.md\"]');"
             " if (r && !r.classList.contains('current')) r.click();"
             " return document.getElementById('codeview').innerText.includes('A small box of recipes')"),
        ]
        for name, opener, drawn in pictures:
            if opener:
                self.close_everything()
                self.run_js(opener + "; return 1;", self.repo)
                self.app.wait(drawn, what=name, timeout=60)
            self.settle()
            path = self.shot(os.path.join(LOOKS, f"readme-{name}.png"))
            if docs:
                shutil.copy(path, os.path.join(docs, name + ".png"))
        self.close_everything()
        self.set_theme("signal-light")
        self.settle()
        path = self.shot(os.path.join(LOOKS, "readme-light-theme.png"))
        if docs:
            shutil.copy(path, os.path.join(docs, "light-theme.png"))
        self.set_theme(THEMES[0])

    # ---- the console's glyphs and colours ----------------------------------------------------

    def test_4_the_consoles_symbols_are_drawn_and_white_shows_on_light(self):
        # Each symbol Claude Code and the pages draw, in the console's own font, against a code
        # point no font has: a symbol drawn as that same box is missing.
        drawn = self.run_js(r"""
            const c = window.__bt_page.P.consoles.get(arguments[0]);
            const font = `${c.term.options.fontSize}px ${c.term.options.fontFamily}`;
            const pixels = (ch) => {
              const cv = document.createElement('canvas'); cv.width = 48; cv.height = 48;
              const g = cv.getContext('2d'); g.font = font; g.fillStyle = '#000'; g.textBaseline = 'top'; g.fillText(ch, 4, 4);
              return [g.measureText(ch).width, Array.from(g.getImageData(0, 0, 48, 48).data).join(',')];
            };
            const missing = pixels('\u{10FFFD}');
            return arguments[1].map((cp) => { const [w, p] = pixels(String.fromCodePoint(cp));
              return [cp.toString(16), w !== missing[0] || p !== missing[1], p !== pixels(' ')[1]]; });
        """, self.sid, [0x23BF, 0x23F1, 0x23F5, 0x23F8, 0x23FA, 0x273B, 0x276F])
        self.assertEqual([d for d in drawn if not (d[1] and d[2])], [], "symbols drawn as the missing box or not at all")

        # White in 24-bit colour on the light theme reaches 3:1 against the console's background.
        self.set_theme("signal-light")
        self.close_everything()
        ratio = self.app.wait(r"""
            const c = window.__bt_page.P.consoles.get(arguments[0]);
            if (!c.__probe) { c.__probe = 1; c.term.write('\r\n\x1b[38;2;255;255;255m\u25cf PROBE\x1b[0m\r\n'); }
            const span = [...c.term.element.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('\u25cf PROBE'))
              || [...c.term.element.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('\u25cf'));
            if (!span) return null;
            const rgb = (s) => s.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
            const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
              return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
            const fg = lum(rgb(getComputedStyle(span).color));
            const bg = lum(rgb(c.term.options.theme.background.startsWith('#')
              ? [1, 3, 5].map((i) => parseInt(c.term.options.theme.background.slice(i, i + 2), 16)).join(',') : c.term.options.theme.background));
            return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
        """, self.sid, what="the white probe drawn")
        self.set_theme(THEMES[0])
        self.assertGreaterEqual(ratio, 3.0)


class AtAWeekdayEvening(TheWindowAsSeen):
    """Every view and dialog again, at another moment in another time zone and language: in
    one theme, since what a time's words take does not change with the colours."""
    MOMENT = "weekday"
    COMPOSITING = False
    THEMES = THEMES[:1]
    test_1_folding_the_panel_keeps_every_view_and_the_console_wide = None
    test_3_the_readmes_pictures = None
    test_4_the_consoles_symbols_are_drawn_and_white_shows_on_light = None


class OnADateLastYear(AtAWeekdayEvening):
    MOMENT = "last-year"


if __name__ == "__main__":
    unittest.main()
