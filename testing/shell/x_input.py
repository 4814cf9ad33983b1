"""The display's own pointer and keyboard (XTest) for window tests: a click lands where a
person's would, on whatever the window shows there, and typed keys go to the focused input."""
import ctypes

KEY_NAMES = {' ': 'space', '\n': 'Return', '.': 'period', ',': 'comma', '-': 'minus', '?': 'question',
             '!': 'exclam', '@': 'at'}
SHIFTED = set('?!@') | {chr(c) for c in range(ord('A'), ord('Z') + 1)}


class XInput:
    """The pointer and keyboard of one X display (its name, as in DISPLAY; None: DISPLAY's)."""

    def __init__(self, display_name=None):
        self.xlib = ctypes.cdll.LoadLibrary('libX11.so.6')
        self.xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XFlush.argtypes = [ctypes.c_void_p]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xlib.XStringToKeysym.restype = ctypes.c_ulong
        self.xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.xlib.XOpenDisplay(display_name.encode() if display_name else None)
        if not self.display:
            raise RuntimeError(f'cannot open X display {display_name}')

    def close(self):
        if self.display:
            self.xlib.XCloseDisplay(self.display)
            self.display = None

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(round(x)), int(round(y)), 0)
        self.xlib.XFlush(self.display)

    def button(self, down):
        """Presses (True) or releases the left button where the pointer is."""
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.xlib.XFlush(self.display)

    def click(self, x, y):
        """Moves there, then presses and releases the left button, as a hand would. The
        display takes one connection's events in order: the press lands where the move went."""
        self.move(x, y)
        self.button(True)
        self.button(False)

    def _keycode(self, name):
        code = self.xlib.XKeysymToKeycode(self.display, self.xlib.XStringToKeysym(name.encode()))
        if not code:
            raise ValueError(f'no key for {name!r} on this display')
        return code

    def key(self, name, shift=False):
        """One press and release of the key with this keysym name ("Return", "a", ...)."""
        codes = ([self._keycode('Shift_L')] if shift else []) + [self._keycode(name)]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.xlib.XFlush(self.display)

    def type(self, text):
        """Types letters, digits, blanks and a few marks; a new line is Return."""
        for ch in text:
            self.key(KEY_NAMES.get(ch, ch.lower() if ch.isalpha() else ch), shift=ch in SHIFTED)
