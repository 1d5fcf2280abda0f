// Small XM and MOD files made in the tests: a song described by its order
// list, patterns, instruments and samples, written in the file's own form
// (XM cells packed, sample data delta-coded; MOD cells as periods).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tracker_fixture {

using bytes = std::vector<uint8_t>;

// Builds XM and MOD files as bytes in memory from songs described by plain structs. A test fills
// an Xm or a Mod and calls build(), which appends the file front to back to one buffer through the
// put helpers. Sizes and counts come from the vectors, while the other fields go out as given,
// without a range check. XM numbers are little-endian (put16, put32) and MOD's 16-bit ones
// big-endian (put_be16).
inline void put16(bytes& b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
// put16 keeps only the low 16 bits, so v needs no mask: 0x00010203 gives 03 02 01 00.
inline void put32(bytes& b, uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}
inline void put_be16(bytes& b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
// Always writes n bytes: longer text is cut without a terminator and shorter text padded with
// zeros, so later fields keep their offsets.
inline void put_text(bytes& b, const std::string& s, size_t n) {
    for (size_t i = 0; i < n; i++) b.push_back(i < s.size() ? (uint8_t)s[i] : 0);
}

// The fields stand in the order the file stores them. Zero means absent, and packing leaves that
// field out.
struct Cell {
    uint8_t note = 0, ins = 0, vol = 0, eff = 0, par = 0;
};

// Cells lie row by row: row 2, channel 1 of 4 is index 9. The constructor sizes them, so changing
// rows or channels later does not resize the grid, and at() checks no bounds.
struct Pattern {
    int rows = 64;
    int channels = 4;
    std::vector<Cell> cells;
    Pattern(int r = 64, int ch = 4) : rows(r), channels(ch), cells((size_t)r * ch) {}
    Cell& at(int row, int ch) { return cells[(size_t)row * channels + ch]; }
};

// pcm holds plain sample values; build() turns them into deltas.
struct Sample {
    std::vector<uint8_t> pcm;  // 8-bit bytes, or 16-bit little-endian pairs
    uint8_t type = 0;          // loop bits, 0x10 for 16-bit
    int8_t finetune = 0, relative_note = 0;
    uint8_t volume = 64, panning = 128;
    uint32_t loop_start = 0, loop_length = 0;  // bytes
    std::string name;
};

struct Instrument {
    std::string name;
    std::vector<Sample> samples;
};

struct Xm {
    std::string name = "fixture";
    int channels = 4, tempo = 6, bpm = 125;
    // Counts its own four bytes: 276 = 4 + 8 two-byte fields + 256 order entries.
    uint32_t header_size = 276;
    int song_length = -1;  // -1: the order list's size
    std::vector<uint8_t> order{0};
    std::vector<Pattern> patterns{Pattern()};
    std::vector<Instrument> instruments;

    bytes build() const {
        bytes b;
        put_text(b, "Extended Module: ", 17);
        put_text(b, name, 20);
        b.push_back(0x1A);
        put_text(b, "fixture tracker", 20);
        put16(b, 0x0104);
        put32(b, header_size);
        bytes rest;
        put16(rest, song_length >= 0 ? (uint32_t)song_length : (uint32_t)order.size());
        put16(rest, 0);
        put16(rest, (uint32_t)channels);
        put16(rest, (uint32_t)patterns.size());
        put16(rest, (uint32_t)instruments.size());
        put16(rest, 1);
        put16(rest, (uint32_t)tempo);
        put16(rest, (uint32_t)bpm);
        for (int i = 0; i < 256; i++) rest.push_back(i < (int)order.size() ? order[(size_t)i] : 0);
        // Cuts or zero-fills the header to the declared size, so 300 adds 24 zeros. The test for 4
        // keeps the unsigned subtraction from wrapping.
        rest.resize(header_size >= 4 ? header_size - 4 : 0, 0);
        b.insert(b.end(), rest.begin(), rest.end());
        for (const Pattern& p : patterns) {
            bytes packed;
            for (int r = 0; r < p.rows; r++) {
                for (int c = 0; c < channels; c++) {
                    // A pattern narrower than the song gets empty cells; channels beyond the
                    // song's are dropped.
                    Cell cell = c < p.channels ? p.cells[(size_t)r * p.channels + c] : Cell{};
                    const uint8_t v[5] = {cell.note, cell.ins, cell.vol, cell.eff, cell.par};
                    // Bit 7 marks a packed cell and bits 0 to 4 tell which fields follow: note 49
                    // with instrument 1 alone becomes 0x83, 49, 1.
                    uint8_t mask = 0x80;
                    for (int i = 0; i < 5; i++)
                        if (v[i]) mask |= (uint8_t)(1 << i);
                    // A full cell goes out as five bare bytes. A reader knows it by the clear top
                    // bit of its first byte, so the note must stay below 0x80.
                    if (mask == 0x9F) {
                        packed.insert(packed.end(), v, v + 5);
                        continue;
                    }
                    packed.push_back(mask);
                    for (int i = 0; i < 5; i++)
                        if (v[i]) packed.push_back(v[i]);
                }
            }
            // The header length of 9 covers itself (4), the packing type (1), the row count (2)
            // and the packed size (2).
            put32(b, 9);
            b.push_back(0);
            put16(b, (uint32_t)p.rows);
            put16(b, (uint32_t)packed.size());
            b.insert(b.end(), packed.begin(), packed.end());
        }
        for (const Instrument& ins : instruments) {
            const bool with_samples = !ins.samples.empty();
            // 29 = 4 + 22 + 1 + 2, the part up to the sample count. With samples, 4 + 96 + 96 + 14
            // + 2 + 22 more bytes make 263.
            put32(b, with_samples ? 263 : 29);
            put_text(b, ins.name, 22);
            b.push_back(0);
            put16(b, (uint32_t)ins.samples.size());
            if (!with_samples) continue;
            // The size of one sample header: three 4-byte numbers, six single bytes and a 22-byte
            // name.
            put32(b, 40);
            for (int i = 0; i < 96; i++) b.push_back(0);  // every note plays sample 1
            for (int i = 0; i < 96; i++) b.push_back(0);  // envelopes
            for (int i = 0; i < 14; i++) b.push_back(0);
            put16(b, 0);
            for (int i = 0; i < 22; i++) b.push_back(0);
            for (const Sample& s : ins.samples) {
                put32(b, (uint32_t)s.pcm.size());
                put32(b, s.loop_start);
                put32(b, s.loop_length);
                b.push_back(s.volume);
                b.push_back((uint8_t)s.finetune);
                b.push_back(s.type);
                b.push_back(s.panning);
                b.push_back((uint8_t)s.relative_note);
                b.push_back(0);
                put_text(b, s.name, 22);
            }
            // The data follows only after all of the instrument's sample headers, in the same
            // order.
            for (const Sample& s : ins.samples) {
                if (s.type & 0x10) {
                    // Deltas start from zero in each sample and wrap at 16 bits: 0x0001 after
                    // 0xFFFF is stored as 2.
                    uint16_t prev = 0;
                    for (size_t i = 0; i + 1 < s.pcm.size(); i += 2) {
                        uint16_t v = (uint16_t)(s.pcm[i] | (s.pcm[i + 1] << 8));
                        put16(b, (uint16_t)(v - prev));
                        prev = v;
                    }
                    // An odd last byte is kept as it is, so the data still matches the length in
                    // the header.
                    if (s.pcm.size() & 1) b.push_back(s.pcm.back());
                } else {
                    // 10, 13, 5 is stored as 10, 3, 248.
                    uint8_t prev = 0;
                    for (uint8_t v : s.pcm) {
                        b.push_back((uint8_t)(v - prev));
                        prev = v;
                    }
                }
            }
        }
        return b;
    }
};

struct ModCell {
    uint16_t period = 0;
    uint8_t ins = 0, eff = 0, par = 0;
};

// Loop fields count two-byte words, as does the length build() writes, hence the even pcm size.
struct ModSample {
    std::vector<int8_t> pcm;  // even length
    uint8_t finetune = 0, volume = 64;
    uint16_t loop_start_words = 0, loop_length_words = 1;
    std::string name;
};

struct Mod {
    std::string name = "mod fixture";
    std::string tag = "M.K.";  // empty: a 15-sample file
    int channels = 4;
    std::vector<uint8_t> order{0};
    std::vector<std::vector<ModCell>> patterns{std::vector<ModCell>(64 * 4)};
    std::vector<ModSample> samples;

    bytes build() const {
        bytes b;
        put_text(b, name, 20);
        const int count = tag.empty() ? 15 : 31;
        for (int i = 0; i < count; i++) {
            // Unused slots get default entries, because the table has a fixed number of 30-byte
            // records.
            ModSample s = i < (int)samples.size() ? samples[(size_t)i] : ModSample{};
            put_text(b, s.name, 22);
            put_be16(b, (uint32_t)(s.pcm.size() / 2));
            b.push_back(s.finetune);
            b.push_back(s.volume);
            put_be16(b, s.loop_start_words);
            put_be16(b, s.loop_length_words);
        }
        b.push_back((uint8_t)order.size());
        b.push_back(127);
        for (int i = 0; i < 128; i++) b.push_back(i < (int)order.size() ? order[(size_t)i] : 0);
        if (!tag.empty()) put_text(b, tag, 4);
        for (const auto& p : patterns) {
            for (int c = 0; c < 64 * channels; c++) {
                ModCell m = c < (int)p.size() ? p[(size_t)c] : ModCell{};
                // The sample number is split over two bytes: ins 0x12, period 0x1AC and eff 0xC
                // give 0x11, 0xAC, 0x2C, then par.
                b.push_back((uint8_t)((m.ins & 0xF0) | ((m.period >> 8) & 0x0F)));
                b.push_back((uint8_t)m.period);
                b.push_back((uint8_t)(((m.ins & 0x0F) << 4) | (m.eff & 0x0F)));
                b.push_back(m.par);
            }
        }
        // Samples beyond the table have no header, so their data is left out. MOD data is stored
        // as plain values, not deltas.
        for (int i = 0; i < (int)samples.size() && i < count; i++)
            for (int8_t v : samples[(size_t)i].pcm) b.push_back((uint8_t)v);
        return b;
    }
};

// One cycle of a sine, n values, 8-bit.
inline std::vector<uint8_t> sine8(int n, int amplitude = 100) {
    // Keep amplitude within 127 so the values fit a signed byte. With n = 4 and 100 the bytes are
    // 0, 100, 0, 156 (-100).
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; i++) v[(size_t)i] = (uint8_t)(int8_t)lround(amplitude * sin(2 * M_PI * i / n));
    return v;
}

}  // namespace tracker_fixture
