#!/usr/bin/python3
"""Checks that includes point down the layers only.

platform <- core <- engine <- shell; daw-link sits on platform beside core; the plug-in
never sees the engine; the real-time callbacks and their signal blocks never see the API,
the page commands or the page's snapshot. Test files, and the files of a tests/ folder, may
also include testing/. No source
uses a library's private namespace (nlohmann::detail), which may change in any release.

    layers.py [ROOT]     prints each forbidden include, exits 1 when there is one
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PRIVATE = re.compile(r'\bnlohmann\s*::\s*detail\s*::')
SOURCES = ('.h', '.hpp', '.cpp', '.c')

# (folder, prefixes its files may include, prefixes they may never include)
RULES = [
    ('src/platform/', ('platform/',), ()),
    ('src/core/', ('core/', 'platform/'), ()),
    ('src/daw-link/', ('daw-link/', 'platform/'), ()),
    ('src/engine/rt/', None, ('engine/api/', 'engine/commands/', 'engine/ui/', 'shell/')),
    ('src/engine/dsp/', None, ('engine/api/', 'engine/commands/', 'engine/ui/', 'shell/')),
    ('src/engine/', None, ('shell/',)),
    ('daw-plugin/', None, ('engine/',)),
]


def is_test(path):
    """A test's own file, or a file of a folder of test programs (daw-plugin/tests/)."""
    name = path.name
    return name.endswith('_test.cpp') or name.endswith('_test_fixture.h') or 'tests' in path.parts[:-1]


def resolve(root, path, target):
    """The include's path from the src/ root, or None for a file beside it or in testing/."""
    if target.startswith('testing/'):
        return target
    beside = (path.parent / target).resolve()
    if beside.is_file():
        rel = beside.relative_to(root.resolve())
        parts = rel.parts
        if parts and parts[0] == 'src':
            return '/'.join(parts[1:])
        return '/'.join(parts)
    return target


def check(root):
    root = pathlib.Path(root)
    faults = []
    for path in sorted(root.rglob('*')):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith('build') or '/node_modules/' in rel:
            continue
        rule = next((r for r in RULES if rel.startswith(r[0])), None)
        if rule is None:
            continue
        _, allowed, forbidden = rule
        own = rel[len('src/'):] if rel.startswith('src/') else rel
        text = path.read_text(encoding='utf-8', errors='replace')
        for m in PRIVATE.finditer(text):
            faults.append(f'{rel}:{text.count(chr(10), 0, m.start()) + 1}: uses a library\'s private namespace')
        for lineno, target in ((text.count('\n', 0, m.start()) + 1, m.group(1))
                               for m in INCLUDE.finditer(text)):
            name = resolve(root, path, target)
            if name.startswith('testing/'):
                if is_test(path.relative_to(root)):
                    continue
                faults.append(f'{rel}:{lineno}: includes test code "{target}"')
                continue
            same_folder = '/' not in target
            if same_folder:
                continue
            if allowed is not None and not name.startswith(allowed):
                faults.append(f'{rel}:{lineno}: "{target}" is above {rule[0]}')
            elif any(name.startswith(f) for f in forbidden) and not name.startswith(own.rsplit('/', 1)[0] + '/'):
                faults.append(f'{rel}:{lineno}: "{target}" is not for {rule[0]}')
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for f in faults:
        print(f)
    print(f'layers: {len(faults)} forbidden include(s) or private name(s)')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
