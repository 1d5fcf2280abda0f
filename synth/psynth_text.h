// The shared table of short module texts (selector value lists, unit labels,
// controller names and help fragments) in English and Russian, by number.
#pragma once

#define PSYNTH_TEXT_COUNT 492

// The text of entry n in the interface language (Russian when the language
// string contains "ru_" and the entry has a Russian text); null past the end.
const char* psynth_text(int n);
// Entry n in one language: 0 English, 1 Russian (null when it has none).
const char* psynth_text_lang(int n, int russian);
