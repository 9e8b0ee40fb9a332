"""The Debian package of the build: what it holds, what it declares, and that dpkg installs it
into a throwaway root and removes it again, with the program finding its desktop module there.
(lintian runs in `make package`; here it is left out so the suite stays quick.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("BT_BUILD", os.path.join(ROOT, "build"))
NEEDED = ["dpkg-deb", "dpkg-shlibdeps", "rsvg-convert", "strip", "dpkg"]


@unittest.skipUnless(all(shutil.which(t) for t in NEEDED), "missing " + ", ".join(t for t in NEEDED if not shutil.which(t)))
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="bt-package-")
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "package.sh"), BUILD, cls.tmp],
                           env=dict(os.environ, BT_LINTIAN="0", BT_DEB_FAST="1"), capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("package.sh failed:\n" + r.stdout + r.stderr)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True, check=True).stdout.strip()

    def test_contents_and_fields(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            parts = line.split(None, 5)
            entries[parts[5].split(" -> ")[0].lstrip(".")] = (parts[0], parts[1], line)
        for path, mode in [
            ("/usr/lib/brambletide/brambletide", "-rwxr-xr-x"),
            ("/usr/lib/brambletide/libbrambletide-desktop.so", "-rw-r--r--"),
            ("/usr/share/applications/brambletide.desktop", "-rw-r--r--"),
            ("/usr/share/icons/hicolor/scalable/apps/brambletide.svg", "-rw-r--r--"),
            ("/usr/share/icons/hicolor/48x48/apps/brambletide.png", "-rw-r--r--"),
            ("/usr/share/icons/hicolor/256x256/apps/brambletide.png", "-rw-r--r--"),
            ("/usr/share/doc/brambletide/copyright", "-rw-r--r--"),
            ("/usr/share/doc/brambletide/changelog.gz", "-rw-r--r--"),
            ("/usr/share/man/man1/brambletide.1.gz", "-rw-r--r--"),
        ]:
            self.assertIn(path, entries)
            self.assertEqual(entries[path][0], mode, path)
            self.assertEqual(entries[path][1], "root/root", path)
        self.assertIn("/usr/bin/brambletide -> ../lib/brambletide/brambletide", entries["/usr/bin/brambletide"][2])

        self.assertEqual(self.field("Package"), "brambletide")
        self.assertEqual(self.field("Architecture"), subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip())
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for lib in ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libssl3", "git"]:
            self.assertIn(lib, depends)
        recommends = [d.strip().split(" ")[0] for d in self.field("Recommends").split(",")]
        # fonts-noto-cjk: without a CJK font, Chinese, Japanese and Korean text draws as boxes.
        for pkg in ["libayatana-appindicator3-1", "fonts-noto-cjk"]:
            self.assertIn(pkg, recommends)

    def test_installs_into_a_throwaway_root_and_runs_from_there(self):
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d), exist_ok=True)
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-depends", "--force-not-root", "--force-script-chrootless"]
        r = subprocess.run(dpkg + ["-i", self.deb], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = subprocess.run(dpkg + ["-s", "brambletide"], capture_output=True, text=True).stdout
        self.assertIn("Status: install ok installed", status)
        program = os.path.join(root, "usr", "bin", "brambletide")
        self.assertEqual(os.path.realpath(program), os.path.join(root, "usr", "lib", "brambletide", "brambletide"))
        # Every library the program and its module link is found on this system.
        for f in ("brambletide", "libbrambletide-desktop.so"):
            ldd = subprocess.run(["ldd", os.path.join(root, "usr", "lib", "brambletide", f)], capture_output=True, text=True).stdout
            self.assertNotIn("not found", ldd, f)
        # The desktop module loads from where the program looks for it, with its entry point.
        probe = ("import ctypes, sys; m = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL);"
                 "print(bool(m.bt_desktop_main))")
        loaded = subprocess.run(["python3", "-c", probe, os.path.join(root, "usr", "lib", "brambletide", "libbrambletide-desktop.so")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(loaded.stdout.strip(), "True", loaded.stderr)
        # The installed program answers as itself: a hook call with no application running is refused quietly.
        hook = subprocess.run([program, "--hook"], input="{}", capture_output=True, text=True, timeout=30,
                              env={"HOME": self.tmp, "PATH": "/usr/bin:/bin", "BRAMBLETIDE_DATA_DIR": os.path.join(self.tmp, "data")})
        self.assertEqual(hook.returncode, 0, hook.stderr)
        if shutil.which("desktop-file-validate"):
            v = subprocess.run(["desktop-file-validate", os.path.join(root, "usr", "share", "applications", "brambletide.desktop")],
                               capture_output=True, text=True)
            self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        r = subprocess.run(dpkg + ["-r", "brambletide"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "lib", "brambletide", "brambletide")))


if __name__ == "__main__":
    unittest.main()
