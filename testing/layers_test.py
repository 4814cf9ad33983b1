"""The include check: each rule refuses its forbidden includes, direct or brought in by another
header, and lets the allowed ones by."""
import pathlib
import tempfile
import unittest

import layers

# (name, {file: [includes]}, the faults expected as "file:line"); a file's includes start on
# line 2, after one system include.
CASES = [
    ('platform within itself', {'src/platform/udp.cpp': ['platform/threads.h']}, []),
    ('platform above itself', {'src/platform/udp.cpp': ['core/wire/packet.h']}, ['src/platform/udp.cpp:2']),
    ('test code outside a test', {'src/platform/udp.cpp': ['testing/temp_dir.h']}, ['src/platform/udp.cpp:2']),
    ('test code in a test', {'src/platform/udp_test.cpp': ['testing/temp_dir.h']}, []),
    ('core on platform', {'src/core/wire/packet.cpp': ['platform/random.h']}, []),
    ('core on the engine', {'src/core/wire/packet.cpp': ['engine/host/engine_core.h']}, ['src/core/wire/packet.cpp:2']),
    ('daw-link on core', {'src/daw-link/daw_link.cpp': ['core/json/json.h']}, ['src/daw-link/daw_link.cpp:2']),
    ('daw-link on platform', {'src/daw-link/daw_link.cpp': ['platform/folders.h']}, []),
    ('engine on the shell', {'src/engine/host/host.cpp': ['shell/window.h']}, ['src/engine/host/host.cpp:2']),
    ('plug-in on the engine', {'daw-plugin/instance.cpp': ['engine/audio/daw.h']}, ['daw-plugin/instance.cpp:2']),
    ('plug-in on daw-link', {'daw-plugin/instance.cpp': ['daw-link/daw_link.h']}, []),
    ('plug-in on test code', {'daw-plugin/instance.cpp': ['testing/temp_dir.h']}, ['daw-plugin/instance.cpp:2']),
    ('plug-in test program on test code', {'daw-plugin/tests/screen_win.cpp': ['testing/temp_dir.h']}, []),
    # Inside the engine: util, dsp and the real-time folder stand lowest.
    ('rt on dsp', {'src/engine/rt/client.cpp': ['engine/dsp/tone.h']}, []),
    ('rt on util', {'src/engine/rt/cells.h': ['engine/util/snapshot.h']}, []),
    ('rt on a record it reads', {'src/engine/rt/cells.h': ['engine/rt/record_feed.h']}, []),
    ('rt on the recorder', {'src/engine/rt/cells.h': ['engine/record/record.h']}, ['src/engine/rt/cells.h:2']),
    ('rt on the track', {'src/engine/rt/cells.h': ['engine/track/pgm.h']}, ['src/engine/rt/cells.h:2']),
    ('rt on the API', {'src/engine/rt/client.cpp': ['engine/api/api.h']}, ['src/engine/rt/client.cpp:2']),
    ('rt on the shared record', {'src/engine/rt/cells.h': ['engine/host/engine_core.h']}, ['src/engine/rt/cells.h:2']),
    ('rt on the session', {'src/engine/rt/cells.h': ['engine/session/session.h']}, ['src/engine/rt/cells.h:2']),
    ('dsp on util', {'src/engine/dsp/tone.cpp': ['engine/util/spsc.h']}, []),
    ('dsp on the snapshot', {'src/engine/dsp/tone.cpp': ['engine/ui/ui.h']}, ['src/engine/dsp/tone.cpp:2']),
    ('dsp on the commands', {'src/engine/dsp/tone.cpp': ['engine/commands/commands.h']}, ['src/engine/dsp/tone.cpp:2']),
    ('dsp on the audio backends', {'src/engine/dsp/tone.h': ['engine/audio/audio_host_open.h']},
     ['src/engine/dsp/tone.h:2']),
    ('dsp on rt', {'src/engine/dsp/tone.h': ['engine/rt/cells.h']}, ['src/engine/dsp/tone.h:2']),
    ('util on the commands', {'src/engine/util/channel.h': ['engine/commands/command_args.h']},
     ['src/engine/util/channel.h:2']),
    ('util on core', {'src/engine/util/app.cpp': ['core/json/json.h']}, []),
    ('session on the API', {'src/engine/session/session.cpp': ['engine/api/api.h']}, []),
    ('session on the recorder and live', {'src/engine/session/session.h': ['engine/record/record_take.h', 'engine/live/push.h']},
     []),
    ('commands on the snapshot', {'src/engine/commands/commands.cpp': ['engine/ui/ui.h']}, []),
    ('host on everything', {'src/engine/host/host.cpp': ['engine/commands/commands.h', 'engine/util/channel.h']}, []),
    ('an engine test on a higher folder', {'src/engine/rt/client_test.cpp': ['engine/host/engine_core.h']}, []),
    ('an engine test on the shell', {'src/engine/rt/client_test.cpp': ['shell/window.h']},
     ['src/engine/rt/client_test.cpp:2']),
    # The whole order: util, dsp, rt, track, audio, api, account, (record, live), session, ui,
    # commands, host.
    ('record on the snapshot', {'src/engine/record/record_take.h': ['engine/ui/ui_state.h']},
     ['src/engine/record/record_take.h:2']),
    ('record on the account', {'src/engine/record/record_take.cpp': ['engine/account/analytics.h']}, []),
    ('record beside live', {'src/engine/record/record_take.h': ['engine/live/push.h']},
     ['src/engine/record/record_take.h:2']),
    ('live beside record', {'src/engine/live/push.h': ['engine/record/record_plan.h']}, ['src/engine/live/push.h:2']),
    ('live on the commands', {'src/engine/live/push.h': ['engine/commands/command_args.h']},
     ['src/engine/live/push.h:2']),
    ('track on rt', {'src/engine/track/pgm.h': ['engine/rt/pgm_state.h']}, []),
    ('track on the session', {'src/engine/track/pgm_load.h': ['engine/session/session.h']},
     ['src/engine/track/pgm_load.h:2']),
    ('audio on the track', {'src/engine/audio/audio_host.cpp': ['engine/track/pgm.h']}, []),
    ('audio on the shared record', {'src/engine/audio/audio_host.h': ['engine/session/engine_core.h']},
     ['src/engine/audio/audio_host.h:2']),
    ('api on audio', {'src/engine/api/net.cpp': ['engine/audio/audio.h']}, []),
    ('api on the account', {'src/engine/api/api.cpp': ['engine/account/signin.h']}, ['src/engine/api/api.cpp:2']),
    ('api on the session', {'src/engine/api/api_chat.h': ['engine/session/session_chat.h']},
     ['src/engine/api/api_chat.h:2']),
    ('account on the API', {'src/engine/account/signin.cpp': ['engine/api/api.h']}, []),
    ('session on the snapshot', {'src/engine/session/session.h': ['engine/ui/ui_state.h']},
     ['src/engine/session/session.h:2']),
    ('ui on the session', {'src/engine/ui/ui.cpp': ['engine/session/engine_core.h']}, []),
    ('ui on the commands', {'src/engine/ui/ui.cpp': ['engine/commands/commands.h']}, ['src/engine/ui/ui.cpp:2']),
    ('commands on the host', {'src/engine/commands/commands.cpp': ['engine/host/host.h']},
     ['src/engine/commands/commands.cpp:2']),
    ('util on the host', {'src/engine/util/events.cpp': ['engine/host/engine_core.h']}, ['src/engine/util/events.cpp:2']),
    ('dsp on util', {'src/engine/dsp/clicker.h': ['engine/util/snapshot.h']}, []),
    # Brought in by another header: refused at every file whose closure holds it.
    ('rt through dsp to the API',
     {'src/engine/rt/client.h': ['engine/dsp/tone.h'], 'src/engine/dsp/tone.h': ['engine/api/api.h']},
     ['src/engine/rt/client.h:2', 'src/engine/dsp/tone.h:2']),
    ('rt through a record it reads to the snapshot',
     {'src/engine/rt/cells.h': ['engine/rt/record_feed.h'], 'src/engine/rt/record_feed.h': ['engine/ui/ui_state.h']},
     ['src/engine/rt/cells.h:2', 'src/engine/rt/record_feed.h:2']),
    ('rt through a test fixture to the shared record',
     {'src/engine/rt/client.cpp': ['engine/rt/client_test_fixture.h'],
      'src/engine/rt/client_test_fixture.h': ['engine/host/engine_core.h']},
     ['src/engine/rt/client.cpp:2']),
    ('rt through its own folder to the session',
     {'src/engine/rt/client.h': ['cells.h'], 'src/engine/rt/cells.h': ['engine/session/session.h']},
     ['src/engine/rt/client.h:2', 'src/engine/rt/cells.h:2']),
    ('a source through a header to test code',
     {'src/engine/live/push.cpp': ['engine/live/push.h'], 'src/engine/live/push.h': ['testing/temp_dir.h']},
     ['src/engine/live/push.cpp:2', 'src/engine/live/push.h:2']),
    ('the plug-in through daw-link to the engine',
     {'daw-plugin/instance.cpp': ['daw-link/daw_link.h'], 'src/daw-link/daw_link.h': ['engine/audio/daw.h']},
     ['daw-plugin/instance.cpp:2', 'src/daw-link/daw_link.h:2']),
    ('a long allowed chain',
     {'src/engine/host/host.cpp': ['engine/session/session.h'], 'src/engine/session/session.h': ['engine/rt/cells.h'],
      'src/engine/rt/cells.h': ['engine/util/snapshot.h'], 'src/engine/util/snapshot.h': ['platform/threads.h']},
     []),
    ('the recorder through the session to the snapshot',
     {'src/engine/record/record_take.h': ['engine/session/session.h'],
      'src/engine/session/session.h': ['engine/ui/ui_state.h']},
     ['src/engine/record/record_take.h:2', 'src/engine/session/session.h:2']),
    ('the audio host through an allowed header to the commands',
     {'src/engine/audio/audio_host.h': ['engine/rt/client.h'], 'src/engine/rt/client.h': ['engine/util/events.h'],
      'src/engine/util/events.h': ['engine/commands/command_args.h']},
     ['src/engine/audio/audio_host.h:2', 'src/engine/rt/client.h:2', 'src/engine/util/events.h:2']),
    ('an include cycle', {'src/engine/rt/a.h': ['b.h'], 'src/engine/rt/b.h': ['a.h']}, []),
    ('an include cycle hides nothing',
     {'src/engine/rt/x.cpp': ['b.h'], 'src/engine/rt/a.h': ['b.h', 'engine/api/api.h'], 'src/engine/rt/b.h': ['a.h']},
     ['src/engine/rt/x.cpp:2', 'src/engine/rt/a.h:2', 'src/engine/rt/a.h:3', 'src/engine/rt/b.h:2']),
]


# (name, {file: text}, the faults expected as "file:line"): which namespace a file may define
# names in.
NAMESPACE_CASES = [
    ('its folder\'s', {'src/engine/api/api_rooms.h': 'namespace vt::api {\nint rooms();\n}\n'}, []),
    ('its own stem\'s', {'src/engine/rt/room_link.h': 'namespace vt::room_link {\nstruct LinkMedia {};\n}\n'}, []),
    ('a module\'s beside it',
     {'src/engine/audio/audio_host.h': 'namespace vt::audio_host {\nstruct HostCore {};\n}\n',
      'src/engine/audio/audio_host_open.h': 'namespace vt::audio_host {\nint open();\n}\n'}, []),
    ('a module\'s of no header beside it',
     {'src/engine/session/pgm_load.h': '#include <vector>\nnamespace vt::pgm {\nint load();\n}\n'},
     ['src/engine/session/pgm_load.h:2']),
    ('another folder\'s',
     {'src/engine/session/api_chat.h': 'namespace vt::api {\nstruct ChatJob {};\n}\n'}, ['src/engine/session/api_chat.h:1']),
    ('a module\'s of another folder',
     {'src/engine/session/profile.h': 'namespace vt::profile {\nint apply();\n}\n',
      'src/engine/account/account_state.h': 'namespace vt::profile {\nstruct ProfileCell {};\n}\n'},
     ['src/engine/account/account_state.h:1']),
    ('another folder\'s names declared only',
     {'src/engine/rt/room_link.h': 'namespace vt::session {\nstruct RelayLink;\nclass Shared;\n'
                                   'enum class Kind : std::uint8_t;\n}\nnamespace vt::room_link {\nint f();\n}\n'}, []),
    ('another folder\'s, nested',
     {'src/engine/live/dev_folder.h': 'namespace vt {\nnamespace api {\nstruct DevFolderSink {};\n}\n}\n'},
     ['src/engine/live/dev_folder.h:2']),
    ('its folder\'s, nested', {'src/engine/live/push.h': 'namespace vt {\nnamespace live {\nint f();\n}\n}\n'}, []),
    ('vt itself', {'src/engine/live/push.h': 'namespace vt {\nint f();\n}\n'}, ['src/engine/live/push.h:1']),
    ('a test in its module\'s, a block of its own inside',
     {'src/engine/host/host.h': 'namespace vt::host {\nint run();\n}\n',
      'src/engine/host/host_signin_test.cpp': 'namespace vt::host::testing {\nnamespace {\nint t() { return 1; }\n}\n}\n'},
     []),
    ('a test in a namespace of no module',
     {'src/engine/host/host_signin_test.cpp': 'namespace vt::host_test {\nint t() { return 1; }\n}\n'},
     ['src/engine/host/host_signin_test.cpp:1']),
    ('a fixture\'s module beside it',
     {'src/engine/api/api_standin_test_fixture.h': 'namespace vt::api_standin {\nclass StandinTest {};\n}\n',
      'src/engine/api/api_call_test_fixture.h': 'namespace vt::api_standin {\nclass CallTest {};\n}\n'}, []),
    ('a namespace only in a comment or a literal',
     {'src/engine/live/push.cpp': '// namespace vt::api { int f(); }\n/* namespace vt::api { int g(); } */\n'
                                  'const char* a = "namespace vt::api { x }";\n'
                                  'const char* b = R"(namespace vt::api { y })";\n'}, []),
    ('braces of a body inside', {'src/engine/session/session.cpp':
                                 'namespace vt::session {\nint f() { if (1) { return 2; } return 3; }\n}\n'
                                 'namespace vt::api {\nint g() { return 1; }\n}\n'},
     ['src/engine/session/session.cpp:4']),
    ('the shell and the plug-in too',
     {'src/shell/shell_test_fixture.h': 'namespace vt::shell_testing {\nstruct Answer {};\n}\n',
      'daw-plugin/instance.cpp': 'namespace vt::engine {\nint f();\n}\n'},
     ['src/shell/shell_test_fixture.h:1', 'daw-plugin/instance.cpp:1']),
    ('outside the product\'s sources', {'testing/e2e/a_test.cpp': 'namespace vt::api {\nint f();\n}\n'}, []),
    # One namespace, one thing: a module's name is no other folder's, nor another folder's module's.
    ('a module named as another folder whose modules keep their own names',
     {'src/core/mix/live.h': 'namespace vt::live {\nstruct LiveMixer {};\n}\n',
      'src/engine/live/push.h': 'namespace vt::push {\nint f();\n}\n'}, []),
    ('a module named as another folder that defines in it through a header of its own',
     {'src/core/mix/live.h': 'namespace vt::live {\nstruct LiveMixer {};\n}\n',
      'src/engine/live/live_push.h': 'namespace vt::live {\nint f();\n}\n'},
     ['src/core/mix/live.h:1', 'src/engine/live/live_push.h:1']),
    ('a module named as another folder that defines in it',
     {'src/engine/rt/record.h': '#include <vector>\nnamespace vt::record {\nstruct RecordShared {};\n}\n',
      'src/engine/record/record_take.h': 'namespace vt::record {\nint start();\n}\n',
      'src/engine/record/record_writer.h': 'namespace vt::record {\nint write();\n}\n'},
     ['src/engine/rt/record.h:2', 'src/engine/record/record_take.h:1']),
    ('a test fixture named as another folder',
     {'src/engine/rt/record_test_fixture.h': 'namespace vt::record {\nint test_take();\n}\n',
      'src/engine/record/record_take.h': 'namespace vt::record {\nint start();\n}\n'},
     ['src/engine/rt/record_test_fixture.h:1', 'src/engine/record/record_take.h:1']),
    ('two folders\' modules of one name',
     {'src/core/rest/api_gen.h': 'namespace vt::api_gen {\nstruct Room {};\n}\n',
      'src/engine/api/api_gen.cpp': 'namespace vt::api_gen {\nint get_room() { return 1; }\n}\n',
      'src/engine/api/api_gen.h': 'namespace vt::api_gen {\nint get_room();\n}\n'},
     ['src/core/rest/api_gen.h:1', 'src/engine/api/api_gen.cpp:1']),
    ('two folders\' modules of one name, one in its folder\'s namespace',
     {'src/core/rest/api_gen.h': 'namespace vt::api_gen {\nstruct Room {};\n}\n',
      'src/engine/api/api_gen.h': 'namespace vt::api {\nint get_room();\n}\n'},
     ['src/core/rest/api_gen.h:1', 'src/engine/api/api_gen.h:1']),
    ('two folders of one name, one defining in it',
     {'src/platform/audio/audio_device.h': 'namespace vt::audio_device {\nint open();\n}\n',
      'src/engine/audio/audio.h': 'namespace vt::audio {\nint start();\n}\n'}, []),
    ('two folders of one name, both defining in it',
     {'src/platform/audio/audio_device.h': 'namespace vt::audio {\nint open();\n}\n',
      'src/engine/audio/audio.h': 'namespace vt::audio {\nint start();\n}\n'},
     ['src/platform/audio/audio_device.h:1', 'src/engine/audio/audio.h:1']),
    ('a module named as its own folder',
     {'src/engine/api/api.h': 'namespace vt::api {\nint call();\n}\n',
      'src/engine/api/api_rooms.h': 'namespace vt::api {\nint rooms();\n}\n'}, []),
    ('a source named as another folder is no module',
     {'src/engine/util/app.cpp': 'namespace vt::util {\nint f() { return 1; }\n}\n',
      'src/shell/app/main.cpp': 'namespace {\nint g() { return 1; }\n}\n'}, []),
]


def write_tree(tmp, files):
    for file, includes in files.items():
        path = pathlib.Path(tmp, file)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text('#include <vector>\n' + ''.join(f'#include "{target}"\n' for target in includes))


class LayersTest(unittest.TestCase):
    def test_each_rule(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                write_tree(tmp, files)
                faults = layers.check(tmp, ())
                self.assertEqual(sorted(f.split(': ', 1)[0] for f in faults), sorted(expected), faults)

    def test_each_namespace_rule(self):
        for name, files, expected in NAMESPACE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                for file, text in files.items():
                    path = pathlib.Path(tmp, file)
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                faults = layers.check(tmp, ())
                self.assertEqual(sorted(f.split(': ', 1)[0] for f in faults), sorted(expected), faults)

    def test_a_foreign_namespace_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp, 'src/engine/commands/command_result.h')
            path.parent.mkdir(parents=True)
            path.write_text('namespace vt::commands {\nint ok();\n}\n\nnamespace vt::host {\nvoid send_reply();\n}\n')
            self.assertEqual(layers.check(tmp, ()), [
                'src/engine/commands/command_result.h:5: namespace vt::host is neither its folder\'s nor a module\'s '
                'beside it (src/engine/commands/)'])

    def test_a_shared_namespace_names_both_things(self):
        with tempfile.TemporaryDirectory() as tmp:
            for file, text in {'src/engine/util/app.h': 'namespace vt::app {\nstruct Settings {};\n}\n',
                               'src/shell/app/main.cpp': 'int main() { return 0; }\n',
                               'src/shell/app/app_window.h': 'namespace vt::app {\nint open();\n}\n'}.items():
                path = pathlib.Path(tmp, file)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            self.assertEqual(layers.check(tmp, ()), [
                'src/engine/util/app.h:1: namespace vt::app is the module src/engine/util/app.h\'s and the folder '
                'src/shell/app/\'s: one name for one thing',
                'src/shell/app/app_window.h:1: namespace vt::app is the folder src/shell/app/\'s and the module '
                'src/engine/util/app.h\'s: one name for one thing'])

    def test_a_brought_header_is_named_with_its_chain(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, {'src/engine/rt/client.h': ['engine/rt/cells.h'],
                             'src/engine/rt/cells.h': ['engine/util/snapshot.h'],
                             'src/engine/util/snapshot.h': ['engine/commands/command_args.h']})
            faults = layers.check(tmp, ())
            self.assertIn('src/engine/rt/client.h:2: "engine/rt/cells.h" brings engine/commands/command_args.h '
                          '(through engine/rt/cells.h -> engine/util/snapshot.h), which is above src/engine/rt/', faults)

    def test_a_pending_include_is_skipped_with_what_it_brings_until_it_is_gone(self):
        files = {'src/engine/audio/audio_host.h': ['engine/session/engine_core.h'],
                 'src/engine/audio/audio_host.cpp': ['engine/audio/audio_host.h'],
                 'src/engine/audio/loopback.h': ['engine/session/engine_core.h']}
        pending = [('src/engine/audio/audio_host.h', 'engine/session/engine_core.h')]
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, files)
            # Only the listed include is let by: the same include elsewhere is still refused.
            self.assertEqual([f.split(': ', 1)[0] for f in layers.check(tmp, pending)], ['src/engine/audio/loopback.h:2'])
            self.assertEqual(len(layers.check(tmp, ())), 3)
        del files['src/engine/audio/audio_host.h']
        with tempfile.TemporaryDirectory() as tmp:
            write_tree(tmp, files)
            faults = layers.check(tmp, pending)
            self.assertIn('src/engine/audio/audio_host.h: the pending include "engine/session/engine_core.h" is gone: '
                          'take it off the list', faults)

    def test_private_names_of_libraries(self):
        for text, forbidden in [('nlohmann::detail::to_chars(b, e, v);', True),
                                ('nlohmann :: detail :: to_chars(b, e, v);', True),
                                ('nlohmann::json(v).dump();', False),
                                ('packet::detail::le32(p);', False)]:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as tmp:
                path = pathlib.Path(tmp, 'src/engine/ui/ui_value.cpp')
                path.parent.mkdir(parents=True)
                path.write_text(f'#include <vector>\nint f() {{ {text} }}\n')
                faults = layers.check(tmp, ())
                self.assertEqual(len(faults), 1 if forbidden else 0, faults)
                if forbidden:
                    self.assertIn('src/engine/ui/ui_value.cpp:2:', faults[0])

    def test_the_tree_holds(self):
        root = pathlib.Path(__file__).resolve().parent.parent
        self.assertEqual(layers.check(root), [])


if __name__ == '__main__':
    unittest.main()
