#!/usr/bin/python3
"""Two players talk outside a room, each application in a virtual X server of its own, against
the stand-ins, with the displays' own pointer and keyboard: a line written in the hall's lobby
chat reaches the other hall; "私訊" on the other's user card opens a direct message, whose head
with its unread badge the other opens.

    shell_talk_test.py              (VT_SHELL_BINARY names the application, VT_SOURCE_DIR the
                                     source tree, VT_TEST_OUTPUT where screenshots are kept)
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import Hand, WindowTestCase, Xvfb  # noqa: E402

OUTPUT = WindowTestCase.OUTPUT
HALL_INPUT = "document.querySelector('#hall .lobby-chat .lc-input')"


def stored_line(name, text):
    """A page body: the key of the hall's stored lobby line by `name` with `text`, or null."""
    return """
      const row = [...document.querySelectorAll('#hall .lobby-chat .lc-line')].find((r) => {
        const who = r.querySelector('.lc-name');
        const said = r.querySelector('.lc-text');
        return who && who.textContent === %s && said && said.textContent === %s
          && !r.classList.contains('pending') && !r.classList.contains('failed');
      });
      return row ? row.dataset.key : null;""" % (json.dumps(name), json.dumps(text))


class ShellTalkTest(WindowTestCase):
    def shot(self, app, name):
        path = app.snapshot(os.path.join(OUTPUT, name))
        print(f'screenshot: {path}', file=sys.stderr)

    def test_a_lobby_line_and_a_direct_message_between_two_windows(self):
        second = Xvfb()
        self.addCleanup(second.stop)
        amy = self.start('talk-amy')
        ben = self.start('talk-ben', display=second.display)
        for app in (amy, ben):
            self.booted(app)
            # the hall's lobby panel has had its first segment (an empty one leaves no lines)
            app.until("return window.__vtPage.lobbyChat.segSeen && !document.querySelector('#hall .lobby-chat').classList.contains('collapsed');")
        ben_id = ben.until('const s = await window.__vtTest.snapshot(); return s && s.account && s.account.account_id;')
        hand_a = Hand(self, amy, self.x.display)
        hand_b = Hand(self, ben, second.display)

        # Amy writes in the hall's lobby chat; Ben's hall shows the line.
        hand_a.write(HALL_INPUT, 'hello from amy')
        amy.until(stored_line('talk-amy', 'hello from amy'))
        ben.until(stored_line('talk-amy', 'hello from amy'))
        self.assertEqual(amy.eval('return %s.value;' % HALL_INPUT), '', 'the input is cleared once sent')
        # Ben answers; Amy sees it.
        hand_b.write(HALL_INPUT, 'hi amy')
        answer = amy.until(stored_line('talk-ben', 'hi amy'))
        self.shot(amy, 'talk-hall-amy.png')
        self.shot(ben, 'talk-hall-ben.png')

        # Amy opens Ben's card from his name in the list and chooses "私訊".
        hand_a.press("document.querySelector('#hall .lobby-chat .lc-line[data-key=%s] button.lc-name')" % json.dumps(answer))
        amy.until('const c = window.__vtPage.userCard.card; return !!c && c.account === %s;' % json.dumps(ben_id))
        self.shot(amy, 'talk-card-amy.png')
        hand_a.press("document.querySelector('.hall-card:not([hidden]) button[data-card=\"dm\"]')")
        amy.until("return !!document.querySelector('#dm:not([hidden]) .dm-win .dm-input') && "
                  "document.activeElement === document.querySelector('#dm .dm-win .dm-input');")
        self.assertEqual(amy.eval("return document.querySelector('#dm .dm-win .dm-win-name').textContent;"), 'talk-ben')
        hand_a.input.type('see you at eight\n')
        amy.until("""
          const rows = [...document.querySelectorAll('#dm .dm-win .dm-line.me')];
          return rows.some((r) => r.textContent.includes('see you at eight') && !r.classList.contains('pending') && !r.classList.contains('failed'));""")
        self.shot(amy, 'talk-dm-amy.png')

        # Ben gets the head with one unread, opens it and reads the message; the badge goes.
        ben.until("""
          const head = document.querySelector('#dm:not([hidden]) .dm-head');
          const badge = head && head.querySelector('.dm-badge');
          return !!badge && badge.textContent === '1' && head.querySelector('.dm-head-open').title === 'talk-amy';""")
        self.shot(ben, 'talk-head-ben.png')
        hand_b.press("document.querySelector('#dm .dm-head .dm-head-open')")
        ben.until("""
          const rows = [...document.querySelectorAll('#dm .dm-win .dm-line.them')];
          return rows.some((r) => r.textContent.includes('see you at eight'));""")
        ben.until("return !document.querySelector('#dm .dm-head .dm-badge');")
        self.shot(ben, 'talk-dm-ben.png')
        self.assertEqual(amy.quit(), 0)
        self.assertEqual(ben.quit(), 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
