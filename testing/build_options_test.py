"""A tree configured with no options at all (`cmake -S . -B x`) builds an application that takes
its update host and signing key from its built-in configuration, never from the environment:
the door the window tests use is shut unless a test tree opens it."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get('VT_SOURCE_DIR', pathlib.Path(__file__).resolve().parent.parent))


def compile_command(tree: pathlib.Path, source: str) -> str:
    """The command that compiles `source` (a path below the checkout) in the configured tree."""
    commands = subprocess.run(['ninja', '-C', str(tree), '-t', 'commands', 'vantrelo'], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    found = [c for c in commands if source in c and ' -c ' in c]
    if not found:
        raise AssertionError(f'no command compiles {source}')
    return found[0]


class PlainTree(unittest.TestCase):
    def test_the_update_source_is_the_built_in_one(self):
        tree = pathlib.Path(tempfile.mkdtemp(prefix='vt-plain-'))
        try:
            subprocess.run(['cmake', '-S', str(SOURCE), '-B', str(tree), '-G', 'Ninja'], check=True,
                           capture_output=True, text=True, timeout=110)
            cache = (tree / 'CMakeCache.txt').read_text()
            option = re.search(r'^VT_TEST_UPDATE_SOURCE:BOOL=(\w+)$', cache, re.M)
            self.assertEqual(option and option.group(1), 'OFF')
            command = compile_command(tree, 'src/shell/app/main.cpp')
            self.assertIn('-DVT_TEST_UPDATE_SOURCE=0', command)
            self.assertNotIn('-DVT_TEST_UPDATE_SOURCE=1', command)
        finally:
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
