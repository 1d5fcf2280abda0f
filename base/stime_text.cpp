// Durations as text.
#include "base/stime_text.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/sprofile.h"
#include "base/sstr.h"

// The unit labels of a program without a window manager: interface strings
// 49 to 53 ("ms", "s", "m", "min", "h") in English or Russian.
static const char* builtin_label(int index) {
    static const char* const en[] = {"ms", "s", "m", "min", "h"};
    static const char* const ru[] = {"мс", "с", "м", "мин", "ч"};
    if (index < 49 || index > 53) return nullptr;
    const char* lang = slocale_get_lang();
    bool russian = lang && strstr(lang, "ru_");
    return (russian ? ru : en)[index - 49];
}

static std::atomic<stime_label_fn> g_label_fn{builtin_label};

void stime_set_labels(stime_label_fn fn) {
    g_label_fn.store(fn ? fn : builtin_label);
}

// Interface strings 50 ("s"), 51 ("m") and 53 ("h").
static const char* label(int on, int index) {
    if (!on) return "";
    const char* s = g_label_fn.load()(index);
    return s ? s : "";
}

// Fraction digits of r = value mod u (see the header for examples).
static void fraction(char* out, size_t size, uint64_t r, uint64_t u) {
    size_t n = 0;
    uint64_t d = u / 10;
    uint64_t e = d;
    if (d == 0 || r >= 10 * d) {
        // Units that are not a multiple of 10: the leading figure may need
        // more than one digit.
        n = (size_t)snprintf(out, size, "%llu", (unsigned long long)(d ? r / d : r));
        if (n >= size) return;
        if (!d) return;
        r %= d;
        e = u / 100;
    }
    while (e > 0 && n + 1 < size) {
        // With units that are not a power of ten (48000, 44100 ...) the
        // remainder can reach 10 e: a figure never goes past '9'.
        uint64_t figure = r / e;
        out[n++] = (char)('0' + (figure > 9 ? 9 : figure));
        r %= e;
        if (e < 10) break;
        e /= 10;
    }
    out[n] = 0;
}

void stime_to_string(char* buffer, size_t size, uint64_t value, uint32_t units_per_second, int labels) {
    if (!buffer || !size) return;
    if (!units_per_second) {
        slog_printf("stime_to_string(): units per second is 0\n");
        buffer[0] = 0;
        return;
    }
    const uint64_t u = units_per_second;
    const char* ls = label(labels, 50);
    const char* lm = label(labels, 51);
    const char* lh = label(labels, 53);
    char frac[32] = "";
    if (u > 1) fraction(frac, sizeof(frac), value % u, u);
    if (value < 60 * u) {
        int s = (int)(value / u);
        if (u <= 1)
            snprintf(buffer, size, "%02d%s", s, ls);
        else
            snprintf(buffer, size, "%02d.%s%s", s, frac, ls);
    } else if (value < 3600 * u) {
        int m = (int)(value / (60 * u));
        int s = (int)(value % (60 * u) / u);
        if (u <= 1)
            snprintf(buffer, size, "%02d%s:%02d%s", m, lm, s, ls);
        else
            snprintf(buffer, size, "%02d%s:%02d.%s%s", m, lm, s, frac, ls);
    } else {
        // Hours are not bounded: printed in 64 bits so they never go negative.
        unsigned long long h = value / (3600 * u);
        uint64_t rest = value % (3600 * u);
        int m = (int)(rest / (60 * u));
        int s = (int)(rest % (60 * u) / u);
        if (u <= 1)
            snprintf(buffer, size, "%02llu%s:%02d%s:%02d%s", h, lh, m, lm, s, ls);
        else
            snprintf(buffer, size, "%02llu%s:%02d%s:%02d.%s%s", h, lh, m, lm, s, frac, ls);
    }
}

uint64_t stime_from_string(const char* text, uint32_t units_per_second) {
    if (!text) return 0;
    char field[3][16];
    int count = 0;
    const char* p = text;
    while (count < 3) {
        p = sstr_get_field(field[count], sizeof(field[count]), p, ':', 0);
        count++;
        if (!p) break;
    }
    const __int128 u = units_per_second;
    // Seconds with an optional fraction; the decimal point is always '.'.
    const char* sec = field[count - 1];
    while (*sec == ' ' || *sec == '\t') sec++;
    if (*sec == '+') sec++;  // from_chars takes no plus sign
    float seconds = 0;
    std::from_chars(sec, sec + strlen(sec), seconds);
    const float scaled = seconds * (float)units_per_second;
    // Rounded, not truncated: 0.251 s is 250.99998 ms in single precision.
    __int128 total = 0;
    if (scaled >= 9.0e18f)
        total = (__int128)9000000000000000000ll;
    else if (scaled > 0)
        total = std::llroundf(scaled);
    if (count >= 2) total += (__int128)sstr_str_to_int(field[count - 2]) * 60 * u;
    if (count >= 3) total += (__int128)sstr_str_to_int(field[0]) * 3600 * u;
    // Negative minutes or hours may pull the sum below zero: no time is 0.
    if (total < 0) return 0;
    if (total > (__int128)UINT64_MAX) return UINT64_MAX;
    return (uint64_t)total;
}
