// Text form of durations: values counted in units per second (1000 for
// milliseconds, 1 for seconds) as [hh:]mm:ss[.fraction] and back.
#pragma once
#include <cstddef>
#include <cstdint>

// labels non-zero: the interface's "s", "m" and "h" after each part.
// 1234 ms -> "01.234", 61500 ms -> "01:01.500" ("01m:01.500s" with labels).
void stime_to_string(char* buffer, size_t size, uint64_t value, uint32_t units_per_second, int labels);
// "[[h:]m:]s[.fraction]" -> units, rounded to the nearest unit; a negative
// total gives 0. "1:02:03.5" with 1000 -> 3723500.
uint64_t stime_from_string(const char* text, uint32_t units_per_second);
// Where the labels come from: the interface string of an index (49 "ms" to
// 53 "h"), or null. The window manager installs its string table at start;
// null goes back to the built-in English and Russian labels.
typedef const char* (*stime_label_fn)(int index);
void stime_set_labels(stime_label_fn fn);
