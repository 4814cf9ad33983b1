"""The include check: each rule refuses one forbidden include and lets the allowed ones by."""
import pathlib
import tempfile
import unittest

import layers

CASES = [
    # (file, include, forbidden?)
    ('src/platform/udp.cpp', 'platform/threads.h', False),
    ('src/platform/udp.cpp', 'core/wire/packet.h', True),
    ('src/platform/udp.cpp', 'testing/temp_dir.h', True),
    ('src/platform/udp_test.cpp', 'testing/temp_dir.h', False),
    ('src/core/wire/packet.cpp', 'platform/random.h', False),
    ('src/core/wire/packet.cpp', 'engine/host/engine_core.h', True),
    ('src/daw-link/daw_link.cpp', 'core/json/json.h', True),
    ('src/daw-link/daw_link.cpp', 'platform/folders.h', False),
    ('src/engine/rt/client.cpp', 'engine/dsp/tone.h', False),
    ('src/engine/rt/client.cpp', 'engine/api/api.h', True),
    ('src/engine/dsp/tone.cpp', 'engine/ui/ui.h', True),
    ('src/engine/dsp/tone.cpp', 'engine/commands/commands.h', True),
    ('src/engine/session/session.cpp', 'engine/api/api.h', False),
    ('src/engine/host/host.cpp', 'shell/window.h', True),
    ('daw-plugin/instance.cpp', 'engine/audio/daw.h', True),
    ('daw-plugin/instance.cpp', 'daw-link/daw_link.h', False),
    ('daw-plugin/instance.cpp', 'testing/temp_dir.h', True),
    ('daw-plugin/tests/screen_win.cpp', 'testing/temp_dir.h', False),
]


class LayersTest(unittest.TestCase):
    def test_each_rule(self):
        for file, target, forbidden in CASES:
            with self.subTest(file=file, include=target), tempfile.TemporaryDirectory() as tmp:
                path = pathlib.Path(tmp, file)
                path.parent.mkdir(parents=True)
                path.write_text(f'#include <vector>\n#include "{target}"\n')
                faults = layers.check(tmp)
                self.assertEqual(len(faults), 1 if forbidden else 0, faults)
                if forbidden:
                    self.assertIn(f'{file}:2:', faults[0])

    def test_private_names_of_libraries(self):
        for text, forbidden in [('nlohmann::detail::to_chars(b, e, v);', True),
                                ('nlohmann :: detail :: to_chars(b, e, v);', True),
                                ('nlohmann::json(v).dump();', False),
                                ('packet::detail::le32(p);', False)]:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as tmp:
                path = pathlib.Path(tmp, 'src/engine/ui/ui_value.cpp')
                path.parent.mkdir(parents=True)
                path.write_text(f'#include <vector>\nint f() {{ {text} }}\n')
                faults = layers.check(tmp)
                self.assertEqual(len(faults), 1 if forbidden else 0, faults)
                if forbidden:
                    self.assertIn('src/engine/ui/ui_value.cpp:2:', faults[0])

    def test_the_tree_holds(self):
        root = pathlib.Path(__file__).resolve().parent.parent
        self.assertEqual(layers.check(root), [])


if __name__ == '__main__':
    unittest.main()
