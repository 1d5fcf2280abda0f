#!/usr/bin/env python3
"""Checks that every layer includes only what lies below it.

Layers from the ground up: base/ -> platform/ (sound, MIDI, network, the
system services and the window system, with the Linux backends in
platform/linux/) -> wm/ -> shell/ (the engine record, the bridge, the view
and the application that drive the window manager) and synth/, which know
nothing of each other -> script/ -> app/ (the engine main and the process
entry). A lower layer reaches a higher one only through a table of function
pointers or a small record that the higher one installs at start: never an
include, never a weak symbol. Only platform/linux/ includes the SDL, JACK,
ALSA and X11 (Xlib, XCB) headers, and only platform/ includes
platform/linux/.

Includes are followed through the tree: a file depends on what it
includes, on what those include, and so on, so a header that drags a
higher layer in is caught at every file that includes it. Includes that
name no file of the tree (system headers, generated files) end the chain.

    tools/check_layers.py [source root]
    tools/check_layers.py --self-test

Prints each wrong include and exits 1; exits 0 when the tree is clean. The
self-test builds small trees in a temporary folder: each wrong include or
weak symbol must be reported once at each file it concerns and nowhere
else, and a clean tree must pass.
"""
import collections
import os
import re
import sys
import tempfile

# What the files under each folder must not include, directly or not.
FORBIDDEN = {
    'base': ('platform', 'wm', 'shell', 'synth', 'script', 'app'),
    'platform': ('wm', 'shell', 'synth', 'script', 'app'),
    'wm': ('shell', 'synth', 'script', 'app'),
    'shell': ('synth', 'script', 'app'),
    'synth': ('shell', 'script', 'app'),
    'script': ('app',),
    'app': (),
}
BACKENDS = 'platform/linux/'
SYSTEM_ONLY_IN_BACKENDS = re.compile(r'#\s*include\s*<(SDL|jack/|alsa/|X11/|xcb/)')
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')
WEAK = re.compile(r'#\s*pragma\s+weak|__attribute__\s*\(\(\s*weak')
SOURCES = ('.c', '.cpp', '.h', '.hpp', '.y')


def layer_of(rel):
    return rel.split('/')[0]


class Tree:
    """The source files of a tree with their includes, read once each."""

    def __init__(self, root):
        self.root = root
        self.files = {}  # rel -> [(line, text, resolved rel or None)]
        self.system = {}  # rel -> [(line, header)] of backend-only headers
        self.weak = {}  # rel -> [line]

    def read(self, rel):
        if rel in self.files:
            return self.files[rel]
        includes, system, weak = [], [], []
        path = os.path.join(self.root, rel)
        with open(path, encoding='utf-8', errors='replace') as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.search(line)
                if m:
                    includes.append((n, m.group(1), self.resolve(rel, m.group(1))))
                s = SYSTEM_ONLY_IN_BACKENDS.search(line)
                if s:
                    system.append((n, line.strip()))
                if WEAK.search(line):
                    weak.append(n)
        self.files[rel] = includes
        self.system[rel] = system
        self.weak[rel] = weak
        return includes

    def resolve(self, rel, name):
        """The tree file an include names: beside the includer, else from the root."""
        for base in (os.path.dirname(rel), ''):
            cand = os.path.normpath(os.path.join(base, name)).replace(os.sep, '/')
            if not cand.startswith('../') and os.path.isfile(os.path.join(self.root, cand)):
                return cand
        return None

    def walk(self, rel, wrong):
        """Follows rel's includes through the tree, breadth first. wrong(target)
        gives what is wrong with a file reached, or None; the walk reports
        each wrong file with its shortest chain of includes and goes no
        further through it."""
        seen = {rel}
        queue = collections.deque([(rel, [])])
        found = []
        while queue:
            cur, chain = queue.popleft()
            for n, name, target in self.read(cur):
                # An include that names no file of the tree is judged by its
                # name alone, and ends the chain.
                key = target or os.path.normpath(name).replace(os.sep, '/')
                if key in seen:
                    continue
                seen.add(key)
                step = chain + [(cur, n, name)]
                what = wrong(key)
                if what:
                    found.append((step, what))
                elif target:
                    queue.append((target, step))
        return found


def describe(rel, chain, what):
    first = chain[0]
    via = ''.join(' -> "%s"' % step[2] for step in chain[1:])
    return '%s:%d: includes "%s"%s, %s' % (rel, first[1], first[2], via, what)


def check(root):
    tree = Tree(root)
    errors = []
    for layer in FORBIDDEN:
        for folder, _dirs, files in sorted(os.walk(os.path.join(root, layer))):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')
                errors.extend(check_file(tree, rel))
    return errors


def check_file(tree, rel):
    errors = []
    banned = FORBIDDEN.get(layer_of(rel), ())
    in_backends = rel.startswith(BACKENDS)
    in_platform = layer_of(rel) == 'platform'
    tree.read(rel)
    for n in tree.weak[rel]:
        errors.append('%s:%d: weak symbol (install a table instead)' % (rel, n))
    if not in_backends:
        for n, text in tree.system[rel]:
            errors.append('%s:%d: %s: SDL, JACK, ALSA and X11 belong to %s' % (rel, n, text, BACKENDS))

    def wrong(target):
        if layer_of(target) in banned:
            return 'which lies above it'
        if target.startswith(BACKENDS) and not in_platform:
            return 'a backend\'s own header (use the platform\'s interface)'
        if not in_backends and os.path.isfile(os.path.join(tree.root, target)):
            tree.read(target)
            if tree.system[target]:
                return 'which includes SDL, JACK, ALSA or X11'
        return None

    for chain, what in tree.walk(rel, wrong):
        errors.append(describe(rel, chain, what))
    return errors


CLEAN_TREE = {
    'base/a.h': '#pragma once\n',
    'base/a.cpp': '#include "base/a.h"\n',
    'platform/sound/s.h': '#include "base/a.h"\n',
    'platform/sound/s.cpp': '#include "platform/sound/s.h"\n#include <atomic>\n',
    'platform/window.h': '#include "base/a.h"\n',
    'platform/linux/b.h': '#include <SDL.h>\n#include <xcb/xcb.h>\n',
    'platform/linux/v.cpp': '#include "platform/linux/b.h"\n#include "platform/window.h"\n',
    'wm/wm.h': '#include "base/a.h"\n',
    'wm/w.cpp': '#include "wm/wm.h"\n#include "platform/sound/s.h"\n#include "gen/tables.h"\n',
    'shell/kestrel.h': '#include "wm/wm.h"\n#include "platform/sound/s.h"\n',
    'shell/bridge.cpp': '#include "shell/kestrel.h"\n#include "platform/window.h"\n',
    'synth/p.h': '#include "platform/sound/s.h"\n#include "p_int.h"\n',
    'synth/p_int.h': '#include "synth/p.h"\n',
    'script/t.h': '#include "shell/kestrel.h"\n#include "synth/p.h"\n',
    'script/t.cpp': '#include "script/t.h"\n',
    'app/m.cpp': '#include "script/t.h"\n#include "shell/bridge.h"\n',
    'tools/x.h': '#include "wm/wm.h"\n',
}

# Files added to (or replacing files of) the clean tree, and the files at
# which the checker must report an error, one each.
WRONG = [
    ({'base/k.h': '#include "wm/wm.h"\n'}, ['base/k.h']),
    ({'base/k.cpp': '#include "shell/bridge.h"\n'}, ['base/k.cpp']),
    ({'base/m.cpp': '  #  include "script/t.h"\n'}, ['base/m.cpp']),
    ({'platform/b.cpp': '#include "app/x.h"\n'}, ['platform/b.cpp']),
    ({'platform/midi/m.cpp': '#include "wm/wm.h"\n'}, ['platform/midi/m.cpp']),
    ({'platform/net/n.cpp': '#include "shell/kestrel.h"\n'}, ['platform/net/n.cpp']),
    ({'wm/events.cpp': '#include "script/t.h"\n'}, ['wm/events.cpp']),
    ({'wm/video/gl_device.cpp': '#include "shell/bridge.h"\n'}, ['wm/video/gl_device.cpp']),
    ({'wm/video/headless.cpp': '#pragma weak hook\n'}, ['wm/video/headless.cpp']),
    ({'base/s.cpp': '__attribute__((weak)) int f() { return 0; }\n'}, ['base/s.cpp']),
    ({'synth/x.cpp': '#include "app/y.h"\n'}, ['synth/x.cpp']),
    ({'synth/y.cpp': '#include "script/t.h"\n'}, ['synth/y.cpp']),
    ({'synth/z.cpp': '#include "shell/kestrel.h"\n'}, ['synth/z.cpp']),
    ({'shell/s.cpp': '#include "synth/p.h"\n'}, ['shell/s.cpp']),
    ({'wm/sdl.cpp': '#include <SDL2/SDL.h>\n'}, ['wm/sdl.cpp']),
    ({'platform/clip.cpp': '#include <xcb/xcb.h>\n'}, ['platform/clip.cpp']),
    ({'shell/x.cpp': '#include <X11/Xlib.h>\n'}, ['shell/x.cpp']),
    ({'shell/view.cpp': '#include "platform/linux/b.h"\n'}, ['shell/view.cpp']),
    # Transitive: the sound core's header drags the engine record in, so
    # every file below the shell that includes it is caught as well.
    ({'platform/sound/s.h': '#include "base/a.h"\n#include "shell/kestrel.h"\n'},
     ['platform/sound/s.h', 'platform/sound/s.cpp', 'wm/w.cpp', 'synth/p.h', 'synth/p_int.h']),
    # Through a folder outside the layers, which is not checked itself.
    ({'base/t.cpp': '#include "tools/x.h"\n'}, ['base/t.cpp']),
    # Through a file named beside the includer.
    ({'platform/sound/r.cpp': '#include "s_int.h"\n', 'platform/sound/s_int.h': '#include "../../tools/x.h"\n'},
     ['platform/sound/r.cpp', 'platform/sound/s_int.h']),
    # SDL reached through a backend's header included from the platform.
    ({'platform/services.cpp': '#include "platform/linux/b.h"\n'}, ['platform/services.cpp']),
]


def self_test():
    failures = 0
    for case in [None] + WRONG:
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN_TREE)
            if case:
                files.update(case[0])
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
            errors = check(root)
            flagged = sorted(e.split(':')[0] for e in errors)
            if case is None and errors:
                print('self-test: a clean tree fails: %s' % errors)
                failures += 1
            elif case and flagged != sorted(case[1]):
                print('self-test: %r: expected errors at %s, got %s' % (case[0], case[1], errors or 'none'))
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
