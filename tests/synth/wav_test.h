// Mono WAV files for comparing module output with command-line tools:
// 16-bit PCM out, 16-bit PCM or 32-bit float in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace wav_test {

// Writes floats as a mono 16-bit WAV and reads the first channel of a WAV back as floats. Numbers
// are copied in the machine's byte order, which matches the format on little-endian machines.
// Writing scales by 32767 and reading divides by 32768, so 1.0 comes back as 32767/32768 and
// comparisons need a tolerance.
inline bool write(const std::string& path, const std::vector<float>& v, int rate) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](uint32_t x) { fwrite(&x, 4, 1, f); };
    auto u16 = [&](uint16_t x) { fwrite(&x, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    // The bytes after this field: 4 for "WAVE", 24 for the format chunk, 8 for the data chunk's
    // header, then the samples.
    u32(36 + (uint32_t)v.size() * 2);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32((uint32_t)rate);
    u32((uint32_t)rate * 2);
    u16(2);
    u16(16);
    fwrite("data", 1, 4, f);
    u32((uint32_t)v.size() * 2);
    // Clamping comes first because a larger value would wrap in the 16-bit cast; 2.0 becomes
    // 32767.
    for (float x : v) u16((uint16_t)(int16_t)std::lrint(std::max(-1.0f, std::min(1.0f, x)) * 32767));
    return fclose(f) == 0;
}

// The first channel of a WAV file; empty when it cannot be read.
inline std::vector<float> read(const std::string& path, int* rate = nullptr) {
    std::vector<float> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> b;
    uint8_t tmp[65536];
    size_t got;
    while ((got = fread(tmp, 1, sizeof(tmp), f)) > 0) b.insert(b.end(), tmp, tmp + got);
    fclose(f);
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4)) return out;
    uint16_t format = 0, channels = 0, bits = 0;
    for (size_t p = 12; p + 8 <= b.size();) {
        uint32_t len;
        memcpy(&len, b.data() + p + 4, 4);
        const uint8_t* c = b.data() + p + 8;
        // A length running past the end is cut to the bytes present, which keeps the copies below
        // inside the buffer.
        if (p + 8 + len > b.size()) len = (uint32_t)(b.size() - p - 8);
        if (!memcmp(b.data() + p, "fmt ", 4) && len >= 16) {
            memcpy(&format, c, 2);
            memcpy(&channels, c + 2, 2);
            if (rate) memcpy(rate, c + 4, 4);
            memcpy(&bits, c + 14, 2);
            // In the extensible form the actual format tag opens the field at offset 24.
            if (format == 0xFFFE && len >= 26) memcpy(&format, c + 24, 2);
        } else if (!memcmp(b.data() + p, "data", 4) && channels > 0) {
            // Stereo 16-bit gives 4 bytes. A zero size skips the loop, and an incomplete last
            // frame is dropped.
            const size_t frame = (size_t)channels * bits / 8;
            for (size_t i = 0; frame && (i + 1) * frame <= len; i++) {
                if (format == 1 && bits == 16) {
                    int16_t s;
                    memcpy(&s, c + i * frame, 2);
                    out.push_back((float)s / 32768.0f);
                } else if (format == 3 && bits == 32) {
                    float s;
                    memcpy(&s, c + i * frame, 4);
                    out.push_back(s);
                }
            }
        }
        // Chunks are padded to even length: len 5 advances by 14.
        p += 8 + len + (len & 1);
    }
    return out;
}

// A file name in the system's temporary folder, unique to this process.
inline std::string temp_path(const std::string& name) {
    // Only builds the path; the caller creates and deletes the file.
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
}

}  // namespace wav_test
