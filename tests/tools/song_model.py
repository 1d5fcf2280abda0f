#!/usr/bin/python3
"""Reference model of the song engine's pattern playback.

Reads a song description (JSON) and prints the commands the engine sends to
its modules while it plays the song from line 0, one line per command:
"frame module command id ctl value pitch". Written from the rules of the
song render, the cells and the effects; it shares no code with the engine.

Scope: pattern tracks of a song started with play at line 0; no user
events, no MIDI, no row mode. Tempo announcements are not listed.
"""
import json
import math
import sys

NOTE_ON, SET_PITCH, SET_VELOCITY, SAMPLE_OFF, SAMPLE_OFF2 = 16, 17, 18, 19, 20
NOTE_OFF, ALL_NOTES_OFF, SET_LOCAL_CTL, SET_CTL = 21, 22, 23, 24
SET_BITS, CLEAR_BITS, SET_TUNING, PLAY, STOP, CLEAN, MIDI_SLOT = 26, 27, 29, 31, 32, 13, 38

CMD_NOTE_OFF, CMD_ALL_OFF, CMD_CLEAN, CMD_STOP, CMD_PLAY = 128, 129, 130, 131, 132
CMD_PITCH, CMD_PREV, CMD_STOP_LOOP, CMD_SET_POS, CMD_PLAY_FROM = 133, 134, 135, 136, 137
CMD_CLEAN_MOD, CMD_NEG_POS = 140, 141

HSIN = [min(255, int(256.0 * math.sin(math.pi * i / 256.0))) for i in range(256)]


class Track:
    def __init__(self):
        self.base_pitch = self.note_pitch = self.pitch = self.slide_target = 0
        self.slide_speed = 1024
        self.flags = 0
        self.velocity = 0
        self.velocity_slide = 0
        self.arpeggio = 0
        self.vib_depth = self.vib_speed = self.vib_phase = 0
        self.countdown = 0
        self.retrig = 0


class State:
    def __init__(self):
        self.tracks = [Track() for _ in range(32)]
        self.notes = 0
        self.note_module = [-1] * 32
        self.used = 0
        self.track_count = 0

    def reset(self):
        for t in self.tracks:
            t.slide_speed = 1024
            t.flags = 0
            t.velocity_slide = 0
            t.vib_depth = 0
        self.notes = 0
        self.note_module = [-1] * 32


class Song:
    def __init__(self, d):
        self.rate = d["rate"]
        self.bpm = d.get("bpm", 125)
        self.speed = d.get("speed", 6)
        self.tgrid = 4
        self.tgrid2 = 4
        self.rnd = d["random_state"] & 0xFFFFFFFF
        self.base_version = d.get("base_version", 0x02010300)
        self.flags = 0
        self.autostop = d.get("autostop", 0)
        self.restart_line = d.get("restart_line", 0)
        self.modules = {}
        for m in d["modules"]:
            self.modules[m["num"]] = {"finetune": m.get("finetune", 0),
                                      "relative_note": m.get("relative_note", 0),
                                      "ctls": m.get("ctls", [])}
        self.pats = []
        for p in d["patterns"]:
            cells = [[(0, 0, 0, 0, 0, 0) for _ in range(p["tracks"])] for _ in range(p["lines"])]
            for c in p["cells"]:
                line, track, note, vel, mod, eff, ctl, val = c
                cells[line][track] = (note, vel, mod, eff, ctl, val)
            self.pats.append({"x": p["x"], "lines": p["lines"], "tracks": p["tracks"],
                              "name": p.get("name"), "cells": cells, "state": 0,
                              "sounding": 0, "mute": p.get("mute", 0)})
        self.log = []
        self.states = [State() for _ in range(64)]
        self.line = 0
        self.tick = 0
        self.playing = 0
        self.loop = -1
        self.next_loop = -1
        self.jump_pending = 0
        self.jump_mode = 0
        self.jump_line = 0
        self.frame = 0

    # --- helpers ---------------------------------------------------------
    def random(self):
        self.rnd = (self.rnd * 1103515245 + 12345) & 0xFFFFFFFF
        return (self.rnd >> 16) & 0x7FFF

    def fpt(self):
        return (self.rate * 15360 // self.bpm) // 24

    def send(self, mod, cmd, ident, ctl=0, value=0, pitch=0):
        if mod is None or mod < 0 or mod not in self.modules and mod != 0:
            return
        if mod == 0:
            return  # the output module is not recorded
        self.log.append((self.frame, mod, cmd, ident, ctl & 0xFFFF, value & 0xFFFF, pitch))

    def pitch_out(self, p):
        return 30720 if self.base_version < 0x01080000 and p > 30720 else p

    def cell(self, slot, line, track):
        p = self.pats[slot]
        if 0 <= line < p["lines"] and 0 <= track < p["tracks"]:
            return p["cells"][line][track]
        return None

    def velocity_of(self, vel):
        return 256 if vel == 0 else (vel - 1) * 2

    # --- order and play states -------------------------------------------
    def sort(self):
        order = list(range(len(self.pats)))
        order.sort(key=lambda i: (self.pats[i]["x"], self.pats[i]["lines"]))  # stable
        self.order = order
        self.length = max([0] + [p["x"] + p["lines"] for p in self.pats])
        last = [None] * 65
        hi = 0
        for slot in order:
            x = self.pats[slot]["x"]
            chosen = None
            for k in range(0, min(hi, 63) + 1):
                if last[k] is None or self.pats[last[k]]["x"] + self.pats[last[k]]["lines"] <= x:
                    chosen = k
                    break
            if chosen is None:
                chosen = 63
            last[chosen] = slot
            self.pats[slot]["state"] = chosen
            self.pats[slot]["sounding"] = 0
            if chosen == hi:
                hi = chosen + 1
                if hi < 64:
                    last[hi] = None

    def select(self):
        self.current = []
        self.cursor = -1
        for j, slot in enumerate(self.order):
            p = self.pats[slot]
            if p["x"] > self.line:
                break
            self.cursor = j
            if self.line < p["x"] + p["lines"]:
                st = self.states[p["state"]]
                if not st.used:
                    st.reset()
                st.used = 1
                self.current.append(j)

    # --- note release --------------------------------------------------
    def release_pattern(self, slot, sounding_only):
        p = self.pats[slot]
        si = p["state"]
        st = self.states[si]
        mask = (p["sounding"] & st.notes) if sounding_only else st.notes
        if not sounding_only:
            st.used = 0
        for t in range(32):
            if mask & (1 << t):
                self.send(st.note_module[t], NOTE_OFF, si * 65536 + t, 0, 256, 0)
                st.notes &= ~(1 << t)

    def all_notes_off(self):
        for j in self.current:
            self.pats[self.order[j]]["sounding"] = 0
        for si, st in enumerate(self.states):
            if not st.used:
                continue
            for t in range(32):
                if st.notes & (1 << t):
                    self.send(st.note_module[t], NOTE_OFF, si * 65536 + t, 0, 256, 0)
            st.used = 0
            st.notes = 0
        self.jump_pending = 0

    def stop(self):
        self.all_notes_off()
        self.playing = 0
        self.loop = self.next_loop = -1
        for m in sorted(self.modules):
            self.send(m, STOP, 0)

    # --- lines ----------------------------------------------------------
    def enter_line(self):
        keep = []
        for j in self.current:
            slot = self.order[j]
            p = self.pats[slot]
            self.cursor = j
            if self.line >= p["x"] + p["lines"]:
                self.release_pattern(slot, False)
                p["sounding"] = 0
            else:
                keep.append(j)
        j = self.cursor + 1
        while j < len(self.order) and len(keep) < 64:
            slot = self.order[j]
            x = self.pats[slot]["x"]
            if x > self.line:
                break
            self.cursor = j
            if x == self.line:
                st = self.states[self.pats[slot]["state"]]
                if not st.used:
                    st.reset()
                st.used = 1
                keep.append(j)
            j += 1
        self.current = keep
        seen = set()
        for j in keep:
            p = self.pats[self.order[j]]
            st = self.states[p["state"]]
            if p["state"] not in seen:
                seen.add(p["state"])
                first, st.track_count = 0, p["tracks"]
            elif p["tracks"] > st.track_count:
                first, st.track_count = st.track_count, p["tracks"]
            else:
                continue
            for t in range(first, p["tracks"]):
                tr = st.tracks[t]
                tr.flags &= 0x4
                tr.velocity_slide = 0
                tr.arpeggio = 0
        for j in keep:
            if not self.playing:
                break
            slot = self.order[j]
            p = self.pats[slot]
            if p["mute"]:
                self.release_pattern(slot, True)
                p["sounding"] = 0
                continue
            for t in range(p["tracks"]):
                if not self.playing:
                    break
                self.handle_cell(p["cells"][self.line - p["x"]][t], slot, t, False)

    def advance_line(self):
        target = self.line + 1
        if self.jump_pending:
            target = self.jump_line
            self.jump_pending = 0
        if 0 <= self.loop < len(self.pats):
            lp = self.pats[self.loop]
            if target >= lp["x"] + lp["lines"]:
                if 0 <= self.next_loop < len(self.pats):
                    self.loop, self.next_loop = self.next_loop, -1
                target = self.pats[self.loop]["x"]
        if target >= self.length:
            if self.autostop & 1:
                self.stop()
                return False
            target = self.restart_line
        self.line += 1
        if target != self.line:
            for j in self.current:
                self.pats[self.order[j]]["sounding"] = 0
            for si, st in enumerate(self.states):
                if not st.used:
                    continue
                for t in range(32):
                    if st.notes & (1 << t):
                        self.send(st.note_module[t], NOTE_OFF, si * 65536 + t, 0, 256, 0)
                st.used = 0
                st.notes = 0
            self.jump_pending = 0
            self.line = target
            self.select()
        self.enter_line()
        return True

    # --- one cell -------------------------------------------------------
    def handle_cell(self, c, slot, track, rerun):
        note, vel, modf, eff, ctlb, val = c
        p = self.pats[slot]
        si = p["state"]
        st = self.states[si]
        pline = self.line - p["x"]
        if note == CMD_PREV:
            t = track - 1
            while t >= 0 and self.cell(slot, pline, t)[0] == CMD_PREV:
                t -= 1
            if t < 0:
                return
            track = t
        ident = si * 65536 + track
        tr = st.tracks[track]
        bit = 1 << track
        mod = modf - 1 if modf and (modf - 1) in self.modules else -1
        pitch_val = val - 65536 if val >= 32768 else val
        hold = False
        zero_vel = False
        if rerun:
            if tr.flags & 0x8:
                tr.countdown = tr.retrig
            elif tr.flags & 0x10:
                note = CMD_NOTE_OFF
            elif tr.flags & 0x20:
                note = 0
                zero_vel = True
        else:
            if (eff == 0x1D and val) or 0x41 <= eff <= 0x5F:
                hold = True
            elif eff in (0x20, 0x21):
                r = self.random()
                if val > r:
                    if eff == 0x21:
                        r2 = self.random()
                        vel = (r2 >> 8) + 1 if vel == 0 else r2 * (vel - 1) // 32768 + 1
                elif 1 <= note <= 127 or note == CMD_PITCH:
                    note = 0
            elif eff == 0x22:
                val = (min(val, 32768) * self.random() + 16383) // 32768
            elif eff == 0x23:
                lo, hi = sorted((val & 255, val >> 8))
                ctls = self.modules[mod]["ctls"] if mod >= 0 else []
                cn = ctlb - 1
                if 0 <= cn < len(ctls) and ctls[cn][0] == 1:
                    mn, mx = ctls[cn][1], ctls[cn][2]
                    lo, hi = max(mn, min(mx, lo)), max(mn, min(mx, hi))
                else:
                    lo, hi = lo * 32768 // 255, hi * 32768 // 255
                val = lo + ((hi - lo) * self.random() + 16383) // 32768
            elif 0x24 <= eff <= 0x29:
                lo, hi = sorted((val & 255, val >> 8))
                fl, ft = pline, track
                if eff == 0x24:
                    fl = val
                elif eff == 0x25:
                    fl = lo + self.random() * (hi - lo + 1) // 32768
                elif eff == 0x26:
                    ft = val
                elif eff == 0x27:
                    ft = lo + self.random() * (hi - lo + 1) // 32768
                elif eff == 0x28:
                    fl, ft = val, 0
                else:
                    fl, ft = lo + self.random() * (hi - lo + 1) // 32768, 0
                found = self.cell(slot, fl, ft)
                shift = (note - 61) * 256 if 1 <= note <= 127 else 0
                new = 0
                if found:
                    fn = found[0]
                    if 1 <= fn <= 127:
                        new, pitch_val = CMD_PITCH, (121 - fn) * 256 - shift
                    elif fn == CMD_PITCH:
                        fv = found[5] - 65536 if found[5] >= 32768 else found[5]
                        new, pitch_val = CMD_PITCH, fv - shift
                    elif fn == CMD_NOTE_OFF:
                        new = CMD_NOTE_OFF
                    if mod < 0 and found[2] and (found[2] - 1) in self.modules:
                        mod = found[2] - 1
                note = new
                ctlb = 0
            elif eff == 0x30:
                note = CMD_STOP
        is_note = 1 <= note <= 127 or note == CMD_PITCH
        note_on = False
        if is_note and not hold and mod >= 0:
            m = self.modules[mod]
            pitch = -(m["finetune"] + m["relative_note"] * 256)
            if note == CMD_PITCH:
                pitch += pitch_val
            else:
                pitch += (121 - note) * 256
                if self.base_version < 0x01080000 and pitch > 30720:
                    pitch = 30720
            tr.base_pitch = tr.note_pitch = pitch
            suppress = False
            if not rerun:
                if eff == 0x06:
                    tr.note_pitch = pitch + val
                if eff == 0x05:
                    tr.note_pitch = pitch - val
                if eff == 0x03:
                    suppress = True
                t = track + 1
                while t < p["tracks"] and self.cell(slot, pline, t)[0] == CMD_PREV:
                    ce, cv = self.cell(slot, pline, t)[3], self.cell(slot, pline, t)[5]
                    if ce == 0x06:
                        tr.note_pitch += cv
                    if ce == 0x05:
                        tr.note_pitch -= cv
                    if ce == 0x03:
                        suppress = True
                    t += 1
            if not suppress:
                tr.velocity = self.velocity_of(vel)
                tr.pitch = tr.note_pitch
                if (st.notes & bit) and st.note_module[track] != mod:
                    self.send(st.note_module[track], NOTE_OFF, ident, 0, 256, 0)
                n = int((30720 - tr.pitch) / 256) if note == CMD_PITCH else note - 1
                self.send(mod, NOTE_ON, ident, n, tr.velocity, self.pitch_out(tr.pitch))
                st.note_module[track] = mod
                st.notes |= bit
                p["sounding"] |= bit
                tr.vib_phase = 0
                note_on = True
        if note == CMD_NOTE_OFF:
            if st.notes & bit:
                self.send(st.note_module[track], NOTE_OFF, ident, 0, self.velocity_of(vel), 0)
                st.notes &= ~bit
                p["sounding"] &= ~bit
        elif note == CMD_ALL_OFF:
            for mm in sorted(self.modules):
                self.send(mm, ALL_NOTES_OFF, 0)
        elif note == CMD_STOP:
            self.stop()
        elif note == CMD_STOP_LOOP:
            self.loop = self.next_loop = -1
        elif note == CMD_CLEAN_MOD:
            self.send(mod if mod >= 0 else st.note_module[track], CLEAN, ident)
        if not note_on and not hold:
            nm = st.note_module[track]
            if zero_vel:
                tr.velocity = 0
                self.send(nm, SET_VELOCITY, ident, 0, 0, 0)
            elif vel and not (note >= 128 and note != CMD_PITCH) and nm >= 0:
                tr.velocity = self.velocity_of(vel)
                self.send(nm, SET_VELOCITY, ident, 0, tr.velocity, 0)
        if ctlb and not hold:
            if mod >= 0:
                self.send(mod, SET_LOCAL_CTL if note else SET_CTL, ident, ctlb - 1, val, 0)
            else:
                self.send(st.note_module[track], SET_LOCAL_CTL, ident, ctlb - 1, val, 0)
        if is_note:
            tr.flags |= 0x100
        if rerun or not eff:
            return
        target = mod if mod >= 0 else st.note_module[track]
        xx, yy = val >> 8, val & 255
        if 0x41 <= eff <= 0x5F:
            tr.countdown = eff
            tr.flags |= 0x40
        elif eff in (1, 2):
            tr.flags |= 1
            tr.slide_target = -30720 if eff == 1 else (61440 if self.base_version >= 0x01080000 else 30720)
            if val:
                tr.slide_speed = (val * 4) & 0xFFFF
        elif eff == 3:
            tr.flags |= 1
            if val:
                tr.slide_speed = (val * 4) & 0xFFFF
            if tr.flags & 0x100:
                tr.slide_target = tr.note_pitch
                if note == CMD_PITCH:
                    d = 6 if self.base_version < 0x01090600 else self.speed
                    tr.slide_speed = min(65535, max(1, abs(tr.note_pitch - tr.pitch) // d))
        elif eff == 4:
            tr.flags |= 2
            if val:
                tr.vib_depth, tr.vib_speed = yy, xx
        elif eff in (5, 6):
            np = tr.base_pitch - val if eff == 5 else tr.base_pitch + val
            if np != tr.note_pitch:
                diff = np - tr.note_pitch
                tr.note_pitch = np
                tr.pitch += diff
                tr.slide_target += diff
                self.send(target, SET_PITCH, ident, 0, tr.velocity, self.pitch_out(tr.pitch))
        elif eff == 7:
            self.send(target, SAMPLE_OFF2, ident, 0, 0, val)
        elif eff == 8:
            tr.arpeggio = val
        elif eff == 9:
            self.send(target, SAMPLE_OFF, ident, 0, 0, val * 256)
        elif eff == 0x0A:
            if xx:
                tr.velocity_slide = xx
            if yy:
                tr.velocity_slide = -yy
        elif eff == 0x0F:
            if val < 32:
                self.speed = val or 1
            elif 0xF000 <= val <= 0xF0FF:
                self.tgrid = max(2, yy)
            elif 0xF100 <= val <= 0xF1FF:
                self.tgrid2 = max(2, yy)
            else:
                self.bpm = min(val, 16000)
        elif eff in (0x11, 0x12):
            if val:
                tr.slide_speed = (val * 4) & 0xFFFF
            if eff == 0x11:
                tr.pitch = max(-30720, tr.pitch - tr.slide_speed)
            else:
                tr.pitch = min(30720, tr.pitch + tr.slide_speed)
            self.send(target, SET_PITCH, ident, 0, tr.velocity, self.pitch_out(tr.pitch))
        elif eff in (0x13, 0x14):
            bits = (1 if val & 1 else 0) | (2 if val & 0x10 else 0) | (4 if val & 0x100 else 0)
            self.send(target, SET_BITS if eff == 0x13 else CLEAR_BITS, ident, bits, 0, 0)
        elif eff == 0x15:
            if val:
                ft = yy * 2 - 256 if yy else -512
                rn = xx - 128 if xx else -512
                self.send(target, SET_TUNING, ident, ft, rn, 0)
                if target in self.modules:
                    if ft >= -256:
                        self.modules[target]["finetune"] = ft
                    if rn >= -256:
                        self.modules[target]["relative_note"] = rn
        elif eff == 0x19:
            tr.countdown = tr.retrig = yy & 31
            if tr.countdown:
                tr.countdown += 1
                tr.flags |= 8
        elif eff == 0x1A:
            v = tr.velocity
            if xx:
                v = min(256, v + xx)
            if yy:
                v = max(0, v - yy)
            if v != tr.velocity:
                tr.velocity = v
                self.send(target, SET_VELOCITY, ident, 0, v, 0)
        elif eff == 0x1C:
            tr.countdown = (yy & 31) + 1
            tr.flags |= 0x20 if (val & 0xF000) == 0x1000 else 0x10
        elif eff == 0x1D:
            tr.countdown = yy & 31
            if tr.countdown:
                tr.countdown += 1
                tr.flags |= 0x40
        elif eff == 0x1F:
            self.bpm = min(val, 16000) or 1
        elif eff == 0x31:
            x = p["x"]
            self.jump_line = {0: val, 1: x + val, 2: x - val, 3: self.line + val + 1,
                              4: self.line - val + 1}.get(self.jump_mode, val)
            self.jump_pending = 1
        elif eff == 0x32:
            self.jump_mode = yy
        elif eff == 0x34:
            for i, f in enumerate((0x10000, 0x20000, 0x40000)):
                if val & (0x100 << i):
                    self.flags |= f
                if val & (1 << i):
                    self.flags &= ~f
        elif eff == 0x35:
            self.send(target, MIDI_SLOT, ident, xx | yy << 8, 0, 0)
        elif eff == 0x38:
            if yy >= (self.random() >> 7) & 255:
                if 0 <= xx < p["tracks"] and 0 <= pline < p["lines"]:
                    p["cells"][pline][xx] = (0, 0, 0, 0, 0, 0)
        elif eff == 0x39:
            self.rotate(slot, xx, yy, 0)
        elif eff == 0x3A:
            if 0 < yy < p["lines"]:
                r = p["lines"] % yy
                if r:
                    self.rotate(slot, xx, yy - r, yy)
        elif eff in (0x3B, 0x3C):
            name = "%02X" % yy
            other = next((i for i, q in enumerate(self.pats) if q.get("name") == name), None)
            if other is not None and other != slot and xx < p["tracks"] and xx < self.pats[other]["tracks"]:
                src, dst = (p, self.pats[other]) if eff == 0x3B else (self.pats[other], p)
                for line in range(min(src["lines"], dst["lines"])):
                    dst["cells"][line][xx] = src["cells"][line][xx]
        elif eff == 0x3D:
            if p["lines"] >= xx + 3 and yy < p["tracks"]:
                a = p["cells"][xx][0][5]
                b = p["cells"][xx + 1][0][5]
                kind = p["cells"][xx + 2][0][5]
                v = min(a, b) + self.random() * (abs(a - b) + 1) // 32768
                n_, ve, mo, ef, ct, va = p["cells"][pline][yy]
                if kind == 0:
                    n_ = min(v, 127)
                elif kind == 1:
                    ve = min(v + 1, 129)
                elif kind == 2:
                    mo = (v + 1) & 0xFFFF
                elif kind == 3:
                    ct = v & 255
                elif kind == 4:
                    ef = v & 255
                elif kind == 5:
                    va = (va & 0xFF) | (v & 255) << 8
                elif kind == 6:
                    va = (va & 0xFF00) | (v & 255)
                elif kind == 7:
                    va = v & 0xFFFF
                p["cells"][pline][yy] = (n_, ve, mo, ef, ct, va)

    def rotate(self, slot, track, shift, source_end):
        p = self.pats[slot]
        n = p["lines"]
        if shift == 0 or track >= p["tracks"] or n <= 0:
            return
        shift %= n
        col = [p["cells"][l][track] for l in range(n)]
        while shift > 0:
            m = min(shift, 16)
            start = (source_end - m) if source_end else (n - m)
            kept = col[start:start + m]
            rest = col[:n - m]
            col = kept + rest
            shift -= m
        for l in range(n):
            p["cells"][l][track] = col[l]

    # --- ticks ----------------------------------------------------------
    def track_tick(self, slot, track):
        p = self.pats[slot]
        si = p["state"]
        st = self.states[si]
        tr = st.tracks[track]
        ident = si * 65536 + track
        if tr.countdown:
            if tr.countdown > 64:
                tr.countdown = (((tr.countdown - 64) * self.speed // 32) + 1) & 255
            tr.countdown -= 1
            if tr.countdown == 0 and tr.flags & 0x78:
                tr.flags |= 0x80
                c = self.cell(slot, self.line - p["x"], track)
                if c:
                    self.handle_cell(c, slot, track, True)
                tr.flags &= ~0x80
        nm = st.note_module[track]
        if nm < 0:
            return
        pitch = tr.pitch
        changed = False
        tick0 = self.tick == 0
        if tr.flags & 1 and not (tick0 and self.flags & 0x10000):
            if pitch < tr.slide_target:
                pitch = min(tr.slide_target, pitch + tr.slide_speed)
            elif pitch > tr.slide_target:
                pitch = max(tr.slide_target, pitch - tr.slide_speed)
            changed = pitch != tr.pitch
            tr.pitch = pitch
        if tr.flags & 2 and tr.vib_depth:
            step = tr.vib_phase // 256
            s = HSIN[step & 255]
            if step & 256:
                s = -s
            pitch += int(s * tr.vib_depth / 64)
            tr.vib_phase += tr.vib_speed * 4096 // self.speed
            changed = True
        if tr.arpeggio:
            k = self.tick % 3
            if k == 1:
                pitch -= (tr.arpeggio >> 8) * 256
            elif k == 2:
                pitch -= (tr.arpeggio & 255) * 256
            tr.flags |= 4
            changed = True
        elif tr.flags & 4:
            tr.flags &= ~4
            changed = True
        if changed:
            self.send(nm, SET_PITCH, ident, 0, tr.velocity, self.pitch_out(pitch))
        if tr.velocity_slide and not (tick0 and self.flags & 0x20000):
            v = max(0, min(256, tr.velocity + tr.velocity_slide))
            if v != tr.velocity or tr.flags & 0x400:
                tr.velocity = v
                self.send(nm, SET_VELOCITY, ident, 0, v, 0)
                tr.flags &= ~0x400

    def run_tick(self):
        was = self.playing
        if was:
            self.tick += 1
            if self.tick >= self.speed:
                self.tick = 0
                if not self.advance_line():
                    return
        if was:
            done = set()
            for j in self.current:
                slot = self.order[j]
                si = self.pats[slot]["state"]
                if si in done:
                    continue
                done.add(si)
                for t in range(self.states[si].track_count):
                    self.track_tick(slot, t)

    def play(self, total_frames):
        self.sort()
        self.line = 0
        self.select()
        self.line -= 1
        self.playing = 1
        self.tick = self.speed - 1
        for m in sorted(self.modules):
            self.send(m, PLAY, 0)
        phase = self.fpt()  # the first tick is due at once
        frame = 0
        while True:
            fpt = self.fpt()
            ln = max(0, -(-(fpt - phase) // 256))
            frame += ln
            phase += ln * 256
            if frame > total_frames:
                break
            phase %= fpt
            self.frame = frame
            self.run_tick()
            if not self.playing:
                break


def main():
    d = json.load(open(sys.argv[1]))
    s = Song(d)
    s.play(d["frames"])
    for e in s.log:
        print("%d %d %d %d %d %d %d" % e)


if __name__ == "__main__":
    main()
