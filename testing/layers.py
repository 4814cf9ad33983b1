#!/usr/bin/python3
"""Checks that includes point down the layers only, counting every header an include brings,
and that every file's namespace is its own folder's.

platform <- core <- engine <- shell; daw-link sits on platform beside core; the plug-in never
sees the engine. Inside the engine the folders stand in one order (ENGINE_ORDER, lowest
first): a folder's files include their own folder and the folders below it only, so the
real-time callbacks (rt/), with every record they read, reach nothing but util/ and dsp/.
Test files, and the files of a tests/ folder, may also include testing/, and an engine
folder's tests any engine folder. No source uses a library's private namespace
(nlohmann::detail), which may change in any release.

Every rule holds for the closure of a file's includes: an include is refused when it, or any
project header it brings in at any depth, is refused for the including file. The upward
includes still to be taken out of the engine are listed one by one (PENDING); the check skips
exactly those, and refuses an entry that no longer names an include in the tree.

A file defines names only in its folder's namespace (vt::api for api/api_rooms.h) or in a
module's of its folder (vt::room_link for rt/room_link.h, vt::audio_host for
audio/audio_host_open.h beside audio/audio_host.h), never another folder's; naming another
folder's types in a declaration (`namespace vt::session { struct RelayLink; }`) is not defining.
One namespace names one thing: a module's name is no other folder's that defines in it
(vt::record for rt/record.h beside the record/ folder) nor another folder's module's, and no
two folders define in one namespace.

    layers.py [ROOT]     prints each forbidden include or namespace, exits 1 when there is one
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PRIVATE = re.compile(r'\bnlohmann\s*::\s*detail\s*::')
SOURCES = ('.h', '.hpp', '.cpp', '.c')
# Comments and literals, blanked before namespaces are read (a raw string may hold braces).
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
BRACE = re.compile(r'\bnamespace\s+([A-Za-z_][\w:]*)?\s*\{|[{}]')
# What a block may hold and still define nothing: declarations of names, nested blocks of them.
DECLARATION = re.compile(r'(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+\w+(?:\s*:\s*[\w:]+)?\s*;'
                         r'|\bnamespace\s+[\w:]*\s*\{|[{}]')
# A stem's endings that still name the module: its tests and their fixtures.
TEST_ENDINGS = ('_test_fixture', '_test')

BELOW_ENGINE = ('core/', 'platform/', 'daw-link/')
# The engine's folders, lowest first: a folder's files include only their own folder and the
# folders before it; the folders of one tuple stand side by side and never include each other.
ENGINE_ORDER = ['util', 'dsp', 'rt', 'track', 'audio', 'api', 'account', ('record', 'live'), 'session', 'ui',
                'commands', 'host']


def engine_rules():
    """One rule per engine folder: the prefixes of its own and every lower folder."""
    rules, below = [], ()
    for step in ENGINE_ORDER:
        step = step if isinstance(step, tuple) else (step,)
        for folder in step:
            rules.append((f'src/engine/{folder}/', (f'engine/{folder}/',) + below + BELOW_ENGINE, ()))
        below += tuple(f'engine/{folder}/' for folder in step)
    return rules


# The engine's upward includes still to be taken out, as (file, include name): each is skipped,
# and so is what the check would reach through it. The list only shrinks: an entry that names
# no include of the tree is a fault.
PENDING = frozenset([
])

# (folder, prefixes its files may include, prefixes they may never include); the first that
# matches a file holds for it.
RULES = [
    ('src/platform/', ('platform/',), ()),
    ('src/core/', ('core/', 'platform/'), ()),
    ('src/daw-link/', ('daw-link/', 'platform/'), ()),
    *engine_rules(),
    ('src/engine/', None, ('shell/',)),
    ('daw-plugin/', None, ('engine/',)),
]


def is_test(path):
    """A test's own file, or a file of a folder of test programs (daw-plugin/tests/)."""
    name = path.name
    return name.endswith('_test.cpp') or name.endswith('_test_fixture.h') or 'tests' in path.parts[:-1]


def name_of(rel):
    """A file's include name: its path from src/, or from the root outside src/."""
    return rel[len('src/'):] if rel.startswith('src/') else rel


def resolve(root, path, target):
    """The include's name (as name_of gives it) and its file, None when it is not in the tree."""
    if target.startswith('testing/'):
        found = root / target
        return target, found if found.is_file() else None
    beside = (path.parent / target).resolve()
    if beside.is_file():
        return name_of(beside.relative_to(root.resolve()).as_posix()), beside
    for base in (root / 'src', root):
        found = base / target
        if found.is_file():
            return target, found
    return target, None


def rule_of(rel, test):
    """The rule for the file `rel`; an engine folder's tests take the engine's."""
    rule = next((r for r in RULES if rel.startswith(r[0])), None)
    if test and rule is not None and rule[0].startswith('src/engine/'):
        return next(r for r in RULES if r[0] == 'src/engine/')
    return rule


def refusal(rel, test, name):
    """Why the file `rel` may not reach the header `name`, or None when it may."""
    if name.startswith('testing/'):
        return None if test else 'is test code'
    rule = rule_of(rel, test)
    if rule is None:
        return None
    folder, allowed, forbidden = rule
    own = name_of(rel).rsplit('/', 1)[0] + '/'
    if name.startswith(own) or '/' not in name:
        return None
    if allowed is not None and not name.startswith(allowed):
        return f'is above {folder}'
    if any(name.startswith(f) for f in forbidden):
        return f'is not for {folder}'
    return None


class Tree:
    """The project's sources and their includes, read once."""

    def __init__(self, root, pending=frozenset()):
        self.root = pathlib.Path(root)
        self.pending = pending
        self.files = {}  # relative path -> (text, [(line, target, name, file or None)])
        for path in sorted(self.root.rglob('*')):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(self.root).as_posix()
            if rel.startswith('build') or '/node_modules/' in rel:
                continue
            text = path.read_text(encoding='utf-8', errors='replace')
            includes = []
            for m in INCLUDE.finditer(text):
                name, found = resolve(self.root, path, m.group(1))
                found_rel = found.resolve().relative_to(self.root.resolve()).as_posix() if found else None
                includes.append((text.count('\n', 0, m.start()) + 1, m.group(1), name, found_rel))
            self.files[rel] = (text, includes)
        self._reach = {}

    def reach(self, rel):
        """Every header the file brings in at any depth, each with the chain that brings it
        (shortest first); include cycles end where they close."""
        if rel in self._reach:
            return self._reach[rel]
        found = {}
        queue = [(rel, [])]
        for file, chain in queue:  # breadth first: the queue grows as it is walked
            for _, _, name, target in self.files.get(file, ('', []))[1]:
                if name in found or (file, name) in self.pending:
                    continue
                found[name] = chain + [name]
                if target is not None:
                    queue.append((target, found[name]))
        self._reach[rel] = found
        return found


def blank(text):
    """The text with its comments and literals blanked, lines kept."""
    return NOT_CODE.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def blocks(code, start, end):
    """The namespace blocks directly in code[start:end], as (name, body start, body end)."""
    found, depth, opened = [], 0, []
    for m in BRACE.finditer(code, start, end):
        if m.group(0) == '}':
            depth -= 1
            if opened and opened[-1][0] == depth:
                _, name, body = opened.pop()
                if depth == 0:
                    found.append((name, body, m.start()))
            continue
        if m.group(0).startswith('namespace') and depth == 0:
            opened.append((depth, m.group(1) or '', m.end()))
        depth += 1
    return found + [(name, body, end) for _, name, body in opened if _ == 0]


def defined_namespaces(text):
    """(line, name) of each namespace of vt the text defines something in; the name is the
    first below vt:: (vt itself for what stands directly in it)."""
    code = blank(text)
    found = []

    def visit(start, end, outer):
        for name, body, close in blocks(code, start, end):
            full = f'{outer}::{name}' if outer and name else (name or outer)
            if full == 'vt' or (full.startswith('vt::') and outer == 'vt' and not name):
                visit(body, close, 'vt')
                rest = DECLARATION.sub(' ', code[body:close])
                for inner in blocks(code, body, close):
                    rest = rest.replace(DECLARATION.sub(' ', code[inner[1]:inner[2]]), ' ', 1)
                if full == 'vt' and rest.strip():
                    found.append((code.count('\n', 0, body) + 1, 'vt'))
            elif full.startswith('vt::') and DECLARATION.sub(' ', code[body:close]).strip():
                found.append((code.count('\n', 0, body) + 1, full.split('::')[1]))

    visit(0, len(code), '')
    return found


def namespaces_of_folder(files, folder):
    """The namespaces a file of `folder` may define in: the folder's own and its modules'."""
    names = {folder.rsplit('/', 1)[-1]}
    for rel in files:
        parent, _, file = rel.rpartition('/')
        if parent == folder and file.endswith(('.h', '.hpp')):
            stem = file.rsplit('.', 1)[0]
            names.add(next((stem[:-len(e)] for e in TEST_ENDINGS if stem.endswith(e)), stem))
    return names


def namespace_faults(tree):
    """Each file that defines names in a namespace not of its own folder."""
    faults, allowed = [], {}
    for rel, (text, _) in tree.files.items():
        if not rel.startswith(('src/', 'daw-plugin/')):
            continue
        folder, _, file = rel.rpartition('/')
        if folder not in allowed:
            allowed[folder] = namespaces_of_folder(tree.files, folder)
        stem = file.rsplit('.', 1)[0]
        own = allowed[folder] | {next((stem[:-len(e)] for e in TEST_ENDINGS if stem.endswith(e)), stem)}
        for line, name in defined_namespaces(text):
            if name not in own:
                faults.append(f'{rel}:{line}: namespace vt::{name} is neither its folder\'s nor a module\'s '
                              f'beside it ({folder}/)')
    return faults


def module_of(file):
    """The module a header names (its stem, less a test's ending), None for a source."""
    if not file.endswith(('.h', '.hpp')):
        return None
    stem = file.rsplit('.', 1)[0]
    return next((stem[:-len(e)] for e in TEST_ENDINGS if stem.endswith(e)), stem)


def collision_faults(tree):
    """Each namespace that names two things: defined in two folders, or a module's whose name is
    that of another folder defining in it, or two folders' modules'. A folder only named like a
    module or another folder, defining nothing in the name, is no second thing (platform/audio
    beside engine/audio, core/mix/live.h beside engine/live/)."""
    claims = {}  # name -> folder -> {'module': header, 'defined': (file, line)}
    allowed = {}
    for rel, (text, _) in tree.files.items():
        if not rel.startswith(('src/', 'daw-plugin/')):
            continue
        folder, _, file = rel.rpartition('/')
        own = folder.rsplit('/', 1)[-1]
        claims.setdefault(own, {}).setdefault(folder, {})
        module = module_of(file)
        if module is not None and module != own:
            held = claims.setdefault(module, {}).setdefault(folder, {})
            held['module'] = min(held.get('module', rel), rel)
        if folder not in allowed:
            allowed[folder] = namespaces_of_folder(tree.files, folder)
        for line, name in defined_namespaces(text):
            if name not in allowed[folder]:
                continue  # a namespace not of its folder, refused on its own (namespace_faults)
            held = claims.setdefault(name, {}).setdefault(folder, {})
            held['defined'] = min(held.get('defined', (rel, line)), (rel, line))

    def what(folder, held):
        return f'the module {held["module"]}\'s' if 'module' in held else f'the folder {folder}/\'s'

    faults = []
    for name, folders in sorted(claims.items()):
        # A folder named so whose modules each keep their own name holds nothing of it.
        if sum(1 for h in folders.values() if 'module' in h or 'defined' in h) < 2:
            continue
        for folder, held in sorted(folders.items()):
            if 'module' not in held and 'defined' not in held:
                continue
            file, line = held['defined'] if 'defined' in held else (held['module'], 1)
            others = ' and '.join(what(f, h) for f, h in sorted(folders.items()) if f != folder)
            faults.append(f'{file}:{line}: namespace vt::{name} is {what(folder, held)} and {others}: '
                          f'one name for one thing')
    return faults


def check(root, pending=None):
    """The faults of the tree at `root`, with the upward includes of `pending` (PENDING when
    none is given) skipped."""
    pending = PENDING if pending is None else frozenset(pending)
    tree = Tree(root, pending)
    faults = []
    for rel, name in sorted(pending):
        if not any(n == name for _, _, n, _ in tree.files.get(rel, ('', []))[1]):
            faults.append(f'{rel}: the pending include "{name}" is gone: take it off the list')
    for rel, (text, includes) in tree.files.items():
        if not any(rel.startswith(r[0]) for r in RULES):
            continue
        test = is_test(pathlib.PurePosixPath(rel))
        for m in PRIVATE.finditer(text):
            faults.append(f'{rel}:{text.count(chr(10), 0, m.start()) + 1}: uses a library\'s private namespace')
        for line, target, name, found in includes:
            if (rel, name) in pending:
                continue
            reached = {name: [name]}
            if found is not None:
                reached.update((deeper, [name] + chain) for deeper, chain in tree.reach(found).items()
                               if deeper not in reached)
            for header, chain in reached.items():
                why = refusal(rel, test, header)
                if why is None:
                    continue
                if header == name:
                    faults.append(f'{rel}:{line}: "{target}" {why}')
                else:
                    faults.append(f'{rel}:{line}: "{target}" brings {header} (through {" -> ".join(chain[:-1])}), '
                                  f'which {why}')
                break
    return faults + namespace_faults(tree) + collision_faults(tree)


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for f in faults:
        print(f)
    print(f'layers: {len(faults)} forbidden include(s), private name(s) or namespace(s)')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
