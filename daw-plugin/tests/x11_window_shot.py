"""Writes the pixels of the plug-in editor's OpenGL window, as Wine draws it on the X server
of the test's display run, to a binary PPM file:

    x11_window_shot.py FILE WIDTH HEIGHT

Wine renders an OpenGL child window into an X window of its own under a 1 x 1 window of
Wine's, and does not copy it into the parent's pixels; this reads that window. Exits 3 when
no shown window of that size is there. Test code: libX11 through ctypes."""
import ctypes
import os
import sys

X = ctypes.cdll.LoadLibrary("libX11.so.6")
Window = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", Window), ("klass", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFFFFFFFFFF)
Z_PIXMAP = 2

X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = Window
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
X.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
X.XGetImage.restype = ctypes.c_void_p
X.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
X.XGetPixel.restype = ctypes.c_ulong
X.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
X.XDestroyImage.argtypes = [ctypes.c_void_p]
X.XFree.argtypes = [ctypes.c_void_p]


def attributes(display, window):
    a = XWindowAttributes()
    return a if X.XGetWindowAttributes(display, window, ctypes.byref(a)) else None


def children(display, window):
    root, parent = Window(), Window()
    kids = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    if not X.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                        ctypes.byref(n)):
        return []
    out = [kids[i] for i in range(n.value)]
    if kids:
        X.XFree(kids)
    return out


def editor_window(display, width, height):
    """A shown window of the size asked for, inside one of Wine's 1 x 1 holders."""
    for holder in children(display, X.XDefaultRootWindow(display)):
        h = attributes(display, holder)
        if not h or h.width != 1 or h.height != 1:
            continue
        for w in children(display, holder):
            a = attributes(display, w)
            if a and a.width == width and a.height == height and a.map_state == IS_VIEWABLE:
                return w
    return None


def main():
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    display = X.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    window = editor_window(display, width, height)
    if window is None:
        sys.exit(3)
    image = X.XGetImage(display, window, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
    if not image:
        sys.exit("no image")
    out = bytearray()
    for y in range(height):
        for x in range(width):
            p = X.XGetPixel(image, x, y)
            out += bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255))
    X.XDestroyImage(image)
    with open(path + ".new", "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height))
        f.write(out)
    os.replace(path + ".new", path)


if __name__ == "__main__":
    main()
