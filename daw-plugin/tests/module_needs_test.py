"""The module loads on a desktop without development packages: every shared library it
names is one that such a machine has (the C and C++ runtimes, X11, OpenGL), plus the
sanitizer runtimes of a test build."""
import os
import subprocess
import sys
import unittest

EVERY_DESKTOP = {
    "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0",
    "libdl.so.2", "ld-linux-x86-64.so.2", "libX11.so.6", "libGL.so.1",
}
SANITIZER_RUNTIMES = {"libasan.so.8", "libubsan.so.1", "libtsan.so.2"}

MODULE = os.environ.get("VT_CLAP_MODULE", "")


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True,
                         text=True, timeout=30).stdout
    names = []
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            names.append(line[line.index("[") + 1:line.rindex("]")])
    return names


class ModuleNeeds(unittest.TestCase):
    def test_needs_only_what_every_desktop_has(self):
        self.assertTrue(os.path.isfile(MODULE), MODULE)
        names = needed(MODULE)
        self.assertIn("libc.so.6", names)  # the reading itself worked
        extra = [n for n in names if n not in EVERY_DESKTOP | SANITIZER_RUNTIMES]
        self.assertEqual(extra, [], f"{MODULE} needs {names}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
