#!/usr/bin/env python3
"""Presses keys on the X server of $DISPLAY as a keyboard does.

Each argument is one chord of key names joined by '+' ("w", "ctrl+c",
"alt+shift", "Return"); the keys of a chord go down in order and come up in
reverse. A name is a keysym of the first layout group ("ctrl", "alt" and
"shift" stand for the left ones, "altgr" for the key that chooses the third
level); the key is pressed by its keycode through XTEST, so the server
applies the layout group in effect, as for a physical key: under a Russian
group the key named "w" types a Cyrillic letter, and "alt+shift" switches
groups when the layout has that option. A letter or digit that no key of
the server's layouts has (a Russian or Greek layout alone) names the key
that has it on a US keyboard.

With the single argument --group it prints the layout group in effect (0
the first) instead.

Exit status 0 when every chord was sent, 1 with a message otherwise.
"""
import ctypes
import sys

NAMES = {"ctrl": "Control_L", "alt": "Alt_L", "shift": "Shift_L", "altgr": "ISO_Level3_Shift"}

# Keycodes of the letter and digit keys of a US keyboard (evdev, as Xvfb has
# them): each row's keys in order from its first keycode.
US_ROWS = [("1234567890", 10), ("qwertyuiop", 24), ("asdfghjkl", 38), ("zxcvbnm", 52)]
US_KEYS = {c: first + i for row, first in US_ROWS for i, c in enumerate(row)}


def main(chords):
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x11.XOpenDisplay(None)
    if not display:
        print("x11_keys: no display", file=sys.stderr)
        return 1
    if chords == ["--group"]:
        state = ctypes.create_string_buffer(32)  # XkbStateRec: the group comes first
        if x11.XkbGetState(ctypes.c_void_p(display), 0x100, state) != 0:  # XkbUseCoreKbd
            return 1
        print(state.raw[0])
        return 0
    for chord in chords:
        codes = []
        for name in chord.split("+"):
            sym = x11.XStringToKeysym(NAMES.get(name, name).encode())
            code = x11.XKeysymToKeycode(display, sym) if sym else 0
            if not code:
                code = US_KEYS.get(name, 0)
            if not code:
                print("x11_keys: no key for %r" % name, file=sys.stderr)
                return 1
            codes.append(code)
        for code in codes:
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XSync(display, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
