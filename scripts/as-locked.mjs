// Whether a folder's node_modules holds what its package-lock.json names: exits 0 when it does,
// else 1 with the first difference on stderr. It compares the lock with npm's record of what it
// installed (node_modules/.package-lock.json) and with each installed package's own version, so
// a tree installed from another lock is found whatever the files' times say (a checkout or a
// reset leaves the lock older than node_modules while they differ).
//   node scripts/as-locked.mjs <folder>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const folder = process.argv[2] || '.';
const readJson = (path) => {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return null;
  }
};

function differs() {
  const locked = (readJson(join(folder, 'package-lock.json')) || {}).packages;
  if (!locked) return 'package-lock.json names no packages';
  // Without npm's record nothing counts as installed: a lock that names packages is then unmet.
  const installed = (readJson(join(folder, 'node_modules', '.package-lock.json')) || {}).packages || {};
  const same = (a, b) => ['version', 'resolved', 'integrity', 'link'].every((k) => a[k] === b[k]);
  for (const [path, want] of Object.entries(locked)) {
    if (path === '') continue;
    const have = installed[path];
    // Optional packages for other systems (another CPU, another libc) are never installed.
    if (!have) {
      if (want.optional || want.devOptional) continue;
      return `${path} is not installed`;
    }
    if (!same(want, have)) return `${path} is ${have.version}, the lock says ${want.version}`;
  }
  for (const [path, have] of Object.entries(installed)) {
    if (!(path in locked)) return `${path} is installed, the lock does not name it`;
    if (have.link) continue;
    const own = readJson(join(folder, path, 'package.json'));
    if (!own) return `${path} is gone from node_modules`;
    if (own.version !== have.version) return `${path} holds ${own.version}, the lock says ${have.version}`;
  }
  return null;
}

const why = differs();
if (why) {
  process.stderr.write(`${folder}: ${why}\n`);
  process.exit(1);
}
