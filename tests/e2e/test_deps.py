"""scripts/as-locked.mjs, which decides whether scripts/deps.sh installs a folder's front-end
packages again: a folder whose node_modules differs from its lock in any way is installed again,
whatever the files' times say; one that matches is left alone (optional packages for other
systems are never installed, so their absence matches)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "as-locked.mjs")

TOOL = "node_modules/@acme/tool"
NATIVE = "node_modules/@acme/tool-linux-x64"
OTHER = "node_modules/@acme/tool-darwin-arm64"


def entry(version, **flags):
    return {"version": version, "resolved": f"https://registry.example/t-{version}.tgz",
            "integrity": f"sha512-{version}", **flags}


LOCK = {"": {"name": "t", "dependencies": {"@acme/tool": "2.1.358"}},
        TOOL: entry("2.1.358"), NATIVE: entry("2.1.358", optional=True), OTHER: entry("2.1.358", optional=True)}


@unittest.skipUnless(shutil.which("node"), "node is not installed")
class AsLocked(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bt-as-locked-")
        self.addCleanup(shutil.rmtree, self.folder)

    def tree(self, installed, own=None, record=True):
        """A folder with LOCK, npm's record of `installed` and each package's package.json (its
        version from `own` where given, else the record's; none where `own` gives None)."""
        with open(os.path.join(self.folder, "package-lock.json"), "w") as f:
            json.dump({"name": "t", "lockfileVersion": 3, "packages": LOCK}, f)
        os.makedirs(os.path.join(self.folder, "node_modules"))
        if record:
            with open(os.path.join(self.folder, "node_modules", ".package-lock.json"), "w") as f:
                json.dump({"name": "t", "lockfileVersion": 3, "packages": installed}, f)
        for path, e in installed.items():
            version = (own or {}).get(path, e["version"])
            if version is None:
                continue
            os.makedirs(os.path.join(self.folder, path))
            with open(os.path.join(self.folder, path, "package.json"), "w") as f:
                json.dump({"version": version}, f)

    def check(self):
        r = subprocess.run(["node", SCRIPT, self.folder], capture_output=True, text=True, timeout=30)
        return r.returncode, r.stderr.strip()

    def test_what_counts_as_installed_from_the_lock(self):
        now = {TOOL: LOCK[TOOL], NATIVE: LOCK[NATIVE]}
        cases = [
            ("as locked, other systems' packages absent", now, {}, True, None),
            ("an older release recorded", {**now, TOOL: entry("2.1.348")}, {}, True, "is 2.1.348, the lock says 2.1.358"),
            ("same version from elsewhere", {**now, TOOL: {**LOCK[TOOL], "integrity": "sha512-other"}}, {}, True, "the lock says"),
            ("the package itself is another release", now, {TOOL: "2.1.348"}, True, "holds 2.1.348"),
            ("a required package missing", {NATIVE: LOCK[NATIVE]}, {}, True, TOOL + " is not installed"),
            ("a package the lock does not name", {**now, "node_modules/extra": entry("1.0.0")}, {}, True, "does not name it"),
            ("a package deleted by hand", now, {NATIVE: None}, True, NATIVE + " is gone from node_modules"),
            ("no record of what npm installed", now, {}, False, TOOL + " is not installed"),
        ]
        for name, installed, own, record, why in cases:
            with self.subTest(name):
                shutil.rmtree(self.folder)
                os.makedirs(self.folder)
                self.tree(installed, own, record)
                # The lock is the older file, as after a checkout of an older tree's lock.
                os.utime(os.path.join(self.folder, "package-lock.json"), (1, 1))
                code, said = self.check()
                if why is None:
                    self.assertEqual((code, said), (0, ""))
                else:
                    self.assertEqual(code, 1, said)
                    self.assertIn(why, said)


if __name__ == "__main__":
    unittest.main()
