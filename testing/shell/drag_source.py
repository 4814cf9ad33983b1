#!/usr/bin/python3
"""A drag source for window tests: a small GTK window at a given place on the X display that
offers the given data, and the display's own pointer (XTest) pressing on it, dragging to a
point and releasing there, so the window under that point gets a real drag and drop (XDND).

    drag_source.py --at X,Y --to X,Y (--file PATH ... | --uri URI ... | --text TEXT) [--list-only]

--file paths and --uri addresses go into one text/uri-list in the order given, also offered as
plain text (as file managers do) unless --list-only; --text offers plain text only. Prints one line, "dropped" or "failed: ..." and exits 0 when the drag ran;
every wait is bounded."""
import argparse
import os
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from x_input import XInput  # noqa: E402

STEP_MS = 30
GIVE_UP_MS = 15000


def point(text):
    x, y = text.split(',')
    return int(x), int(y)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--at', type=point, required=True)
    parser.add_argument('--to', type=point, required=True)
    parser.add_argument('--file', action='append', default=[])
    parser.add_argument('--uri', action='append', default=[])
    parser.add_argument('--text')
    parser.add_argument('--list-only', action='store_true', help='offer the address list alone')
    args = parser.parse_args()
    uris = [GLib.filename_to_uri(p, None) for p in args.file] + args.uri
    if bool(uris) == (args.text is not None):
        parser.error('give files or addresses, or a text')

    hand = XInput()
    move, button = hand.move, hand.button
    window = Gtk.Window(type=Gtk.WindowType.TOPLEVEL, title='drag source')
    window.set_default_size(60, 60)
    window.move(*args.at)
    box = Gtk.EventBox()
    box.set_size_request(60, 60)
    window.add(box)
    if uris:
        # as file managers offer files: the address list, and the addresses as plain text too
        targets = [Gtk.TargetEntry.new('text/uri-list', 0, 0)]
        if not args.list_only:
            targets += [Gtk.TargetEntry.new(t, 0, 2) for t in ('UTF8_STRING', 'text/plain;charset=utf-8', 'text/plain')]
    else:
        targets = [Gtk.TargetEntry.new(t, 0, 1) for t in ('text/plain;charset=utf-8', 'UTF8_STRING', 'text/plain')]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)

    def data_get(_widget, _context, data, info, _time):
        if info == 0:
            data.set_uris(uris)
        elif info == 2:
            data.set_text('\n'.join(uris), -1)
        else:
            data.set_text(args.text, -1)

    outcome = {}
    box.connect('drag-data-get', data_get)
    box.connect('drag-failed', lambda _w, _c, result: outcome.setdefault('failed', result.value_nick) and False)
    box.connect('drag-end', lambda *_: outcome.setdefault('ended', True))

    (ax, ay), (tx, ty) = (args.at[0] + 30, args.at[1] + 30), args.to
    steps = 24
    script = [lambda: move(ax, ay), lambda: button(True)]
    script += [lambda i=i: move(ax + (tx - ax) * i / steps, ay + (ty - ay) * i / steps) for i in range(1, steps + 1)]
    # a few small moves over the target, then time for the target to look at the offer
    script += [lambda d=d: move(tx + d, ty) for d in (1, 2, 3, 2, 1, 0)] + [lambda: None] * 15
    script += [lambda: button(False)]

    def play():
        if script:
            script.pop(0)()
            return True
        return False

    def finish():
        Gtk.main_quit()
        return False

    def watch():
        if 'ended' in outcome:
            GLib.timeout_add(200, finish)  # the target's answer to the drop arrives meanwhile
            return False
        return True

    window.connect('map-event', lambda *_: GLib.timeout_add(300, lambda: GLib.timeout_add(STEP_MS, play) and False))
    GLib.timeout_add(50, watch)
    GLib.timeout_add(GIVE_UP_MS, finish)
    window.show_all()
    Gtk.main()
    if 'ended' not in outcome:
        print('failed: the drag did not end')
    elif 'failed' in outcome:
        print('failed: ' + str(outcome['failed']))
    else:
        print('dropped')
    sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
