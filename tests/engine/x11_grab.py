#!/usr/bin/env python3
"""Prints what a window shows on the X server of $DISPLAY.

The one argument is a window id or "root". The output is a line "W H"
(the window's size) and then its pixels as 8-bit RGB, row by row: the part
of the screen the window covers, read from the root window, black where it
lies off the screen.

Unlike ImageMagick's import, it never grabs the server and never waits for
an event: import was seen holding the server while it waited for an event
of a window whose application was ending, and every client of the server,
that application and the test included, then waited for good.

Exit status 0 with the picture; 1 with a message when the window is not
viewable (not mapped yet, or gone).
"""
import ctypes
import sys


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ERRORS = []
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def on_error(display, event):
    ERRORS.append(1)
    return 0


def main(arg):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                          ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    handler = ERROR_HANDLER(on_error)
    x11.XSetErrorHandler(handler)
    d = x11.XOpenDisplay(None)
    if not d:
        print("x11_grab: no display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(d)
    win = root if arg == "root" else int(arg, 0)
    a = XWindowAttributes()
    ra = XWindowAttributes()
    if not x11.XGetWindowAttributes(d, win, ctypes.byref(a)) or ERRORS or \
            not x11.XGetWindowAttributes(d, root, ctypes.byref(ra)):
        print("x11_grab: no window %s" % arg, file=sys.stderr)
        return 1
    if a.map_state != IS_VIEWABLE:
        print("x11_grab: window %s is not viewable" % arg, file=sys.stderr)
        return 1
    wx, wy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    if not x11.XTranslateCoordinates(d, win, root, 0, 0, ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(child)):
        print("x11_grab: window %s is not on the screen" % arg, file=sys.stderr)
        return 1
    w, h = a.width, a.height
    # The part of the window on the screen.
    x0, y0 = max(wx.value, 0), max(wy.value, 0)
    x1, y1 = min(wx.value + w, ra.width), min(wy.value + h, ra.height)
    out = bytearray(w * h * 3)
    if x1 > x0 and y1 > y0:
        img = x11.XGetImage(d, root, x0, y0, x1 - x0, y1 - y0, 0xFFFFFFFF, Z_PIXMAP)
        x11.XSync(d, 0)
        if not img or ERRORS:
            print("x11_grab: no image of window %s" % arg, file=sys.stderr)
            return 1
        im = img.contents
        if im.bits_per_pixel != 32 or im.red_mask != 0xFF0000 or im.blue_mask != 0xFF or im.byte_order != 0:
            print("x11_grab: pixel format not handled (%d bits)" % im.bits_per_pixel, file=sys.stderr)
            return 1
        cw = x1 - x0
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        for j in range(im.height):
            row = raw[j * im.bytes_per_line:j * im.bytes_per_line + cw * 4]
            rgb = bytearray(cw * 3)
            rgb[0::3] = row[2::4]
            rgb[1::3] = row[1::4]
            rgb[2::3] = row[0::4]
            at = ((y0 - wy.value + j) * w + (x0 - wx.value)) * 3
            out[at:at + cw * 3] = rgb
    sys.stdout.buffer.write(b"%d %d\n" % (w, h))
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
