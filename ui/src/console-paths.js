// File paths in a console's lines: the candidates a line holds (pathCandidates), and what
// the core said each resolves to, kept a while (PathCache). Pure: text in, candidates out.

const PATH_RE = /(?<![\w/\\.:@-])((?:[A-Za-z]:[\\/]|\/[a-z]\/|\.{1,2}[\\/])?(?:[\w.@+-]+[\\/])*[\w.@+-]+\.[A-Za-z][A-Za-z0-9]{0,7})(?::(\d{1,7})(?::(\d{1,5}))?)?/g;

export function pathCandidates(text) {
  const out = [];
  for (const m of String(text).matchAll(PATH_RE)) {
    const path = m[1];
    const slash = /[\\/]/.test(path);
    const hasLine = m[2] !== undefined;
    const ext = /\.(?:[a-z]{1,4}|[A-Z]{2,4})$/.test(path);
    if (!(slash || hasLine || ext)) continue;
    if (!(slash || !path.includes('@'))) continue;
    out.push({
      start: m.index, end: m.index + m[0].length, path,
      line: hasLine ? Number(m[2]) : null, col: m[3] !== undefined ? Number(m[3]) : null,
    });
  }
  return out;
}

// Resolution cache for path candidates: 20 s freshness, 2000 entries.
export class PathCache {
  constructor(resolve, now = () => Date.now()) { this.resolve = resolve; this.now = now; this.map = new Map(); }
  async lookup(cwd, candidates) {
    const t = this.now();
    const ask = [...new Set(candidates.filter((c) => {
      const e = this.map.get(cwd + '\n' + c);
      return !e || t - e.at > 20000;
    }))];
    if (ask.length) {
      let answer;
      try { answer = await this.resolve(cwd, ask); } catch { answer = null; }
      if (this.map.size > 2000) this.map.clear();
      ask.forEach((c, i) => this.map.set(cwd + '\n' + c, { at: t, file: (Array.isArray(answer) && answer[i]) || null }));
    }
    return candidates.map((c) => (this.map.get(cwd + '\n' + c) || {}).file || null);
  }
}
