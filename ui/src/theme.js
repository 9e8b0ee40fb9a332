// The page's colours, density and console look from the settings, and the
// system's light or dark choice when the theme follows it.
import { errText, shell } from './bridge.js';
import { themeFor, themeCssVars, themeTermColors, TERM_MIN_CONTRAST } from './model.js';
import { fontFamily } from './consoles.js';
import { termSizeOf } from './state.js';
import { P, PAGE, settings, log } from './page.js';

export function look() {
  const t = themeFor(settings().theme, P.prefersDark);
  // With a picture behind the consoles their own background steps aside; it
  // keeps the theme's hue, which the terminal measures contrast against.
  const theme = P.seeThrough ? { ...themeTermColors(t), background: transparentOf(t.ui.bg) } : themeTermColors(t);
  const minimumContrastRatio = TERM_MIN_CONTRAST;
  return { theme, solid: themeTermColors(t), fontFamily: fontFamily(settings().termFont), fontSize: termSizeOf(settings().termSize ?? 13), minimumContrastRatio };
}

function transparentOf(hex) {
  const n = parseInt(String(hex).slice(1, 7), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},0)`;
}

export function applyTheme() {
  const t = themeFor(settings().theme, P.prefersDark);
  const root = document.documentElement;
  for (const [k, v] of Object.entries(themeCssVars(t))) root.style.setProperty(k, v);
  root.dataset.kind = t.kind;
  root.dataset.theme = t.id;
  root.dataset.density = settings().density || 'comfortable';
  const l = look();
  for (const c of P.consoles.values()) c.applyLook(l);
  PAGE.shellDock?.restyle();
  PAGE.consoleBg?.repaint();
  shell.setTheme(t.kind, settings().theme === 'system').catch((e) => log('warn', 'window theme: ' + errText(e)));
}

export function watchSystemTheme() {
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
    P.prefersDark = e.matches;
    if (settings().theme === 'system') applyTheme();
  });
}
