#!/usr/bin/env python3
"""Checks that every layer includes only what lies below it.

Layers from the ground up: base/ -> platform/ -> wm/ -> script/ and synth/
-> app/ (the engine main and the process entry). A lower layer reaches a
higher one only through a table of function pointers that the higher one
installs at start: never an include, never a weak symbol. Only
platform/linux/ includes the SDL, JACK and ALSA headers.

The platform layer holds both the low-level services (sound, MIDI, network),
which lie below the window manager, and the shell that owns the engine record
and drives the window manager (bridge, view, SDL application), which may
include wm/.

    tools/check_layers.py [source root]
    tools/check_layers.py --self-test

Prints each wrong include and exits 1; exits 0 when the tree is clean. The
self-test builds small trees in a temporary folder: one wrong include or
weak symbol per rule must be caught, and a clean tree must pass.
"""
import os
import re
import sys
import tempfile

# What the files under each folder must not include.
FORBIDDEN = {
    'base': ('platform', 'wm', 'script', 'synth', 'app'),
    'platform': ('script', 'synth', 'app'),
    'platform/sound': ('wm',),
    'platform/midi': ('wm',),
    'platform/net': ('wm',),
    'wm': ('platform', 'script', 'synth', 'app'),
    'script': ('app',),
    'synth': ('app',),
}
SYSTEM_ONLY_IN_LINUX = re.compile(r'#\s*include\s*<(SDL|jack/|alsa/)')
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')
WEAK = re.compile(r'#\s*pragma\s+weak|__attribute__\s*\(\(\s*weak')
SOURCES = ('.c', '.cpp', '.h', '.hpp', '.y')


def banned_for(rel):
    banned = set()
    for prefix, folders in FORBIDDEN.items():
        if rel.startswith(prefix + '/'):
            banned.update(folders)
    return banned


def check(root):
    errors = []
    for layer in sorted({k.split('/')[0] for k in FORBIDDEN}):
        for folder, _dirs, files in sorted(os.walk(os.path.join(root, layer))):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                banned = banned_for(rel)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.search(line)
                        if m and m.group(1).split('/')[0] in banned:
                            errors.append('%s:%d: includes "%s", which lies above it' % (rel, n, m.group(1)))
                        if WEAK.search(line):
                            errors.append('%s:%d: weak symbol (install a table instead)' % (rel, n))
                        if SYSTEM_ONLY_IN_LINUX.search(line) and not rel.startswith('platform/linux/'):
                            errors.append('%s:%d: SDL, JACK and ALSA belong to platform/linux/' % (rel, n))
    return errors


CLEAN_TREE = {
    'base/a.cpp': '#include "base/a.h"\n',
    'platform/sound/s.cpp': '#include "base/a.h"\n#include "platform/kestrel.h"\n',
    'platform/bridge.cpp': '#include "wm/wm.h"\n',
    'platform/linux/v.cpp': '#include <SDL.h>\n',
    'wm/w.cpp': '#include "base/a.h"\n',
    'script/t.cpp': '#include "wm/wm.h"\n#include "synth/p.h"\n',
    'app/m.cpp': '#include "script/t.h"\n#include "platform/kestrel.h"\n',
}

# One wrong line each, added to the clean tree.
WRONG = [
    ('base/k.h', '#include "wm/wm.h"\n'),
    ('base/k.cpp', '#include "platform/bridge.h"\n'),
    ('base/m.cpp', '  #  include "script/tur_app.h"\n'),
    ('platform/b.cpp', '#include "app/x.h"\n'),
    ('platform/midi/m.cpp', '#include "wm/wm.h"\n'),
    ('wm/events.cpp', '#include "script/tur_app.h"\n'),
    ('wm/video/gl_device.cpp', '#include "platform/bridge.h"\n'),
    ('wm/video/headless.cpp', '#pragma weak hook\n'),
    ('base/s.cpp', '__attribute__((weak)) int f() { return 0; }\n'),
    ('synth/x.cpp', '#include "app/y.h"\n'),
    ('wm/sdl.cpp', '#include <SDL2/SDL.h>\n'),
]


def self_test():
    failures = 0
    for case in [None] + WRONG:
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN_TREE)
            if case:
                files[case[0]] = case[1]
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
            errors = check(root)
            if case is None and errors:
                print('self-test: a clean tree fails: %s' % errors)
                failures += 1
            elif case and len(errors) != 1:
                print('self-test: %s: %r gives %s' % (case[0], case[1], errors or 'no error'))
                failures += 1
    print('self-test: %s' % ('failed' if failures else 'every case caught'))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    if not os.path.isdir(os.path.join(root, 'base')):
        print('%s: no base/ folder here' % root)
        return 2
    errors = check(root)
    for e in errors:
        print(e)
    if errors:
        print('%d wrong include(s)' % len(errors))
        return 1
    print('layers: clean')
    return 0


if __name__ == '__main__':
    sys.exit(main())
