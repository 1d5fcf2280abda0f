// STAND-IN for the shared module text table psynth_text: only the entries
// that the Generator and the Analog generator use. When psynth_text exists,
// callers switch to it and this file and its source go.
#pragma once

// Entry n in English or, when the interface language contains "ru_", in
// Russian; null for an entry this stand-in does not hold.
const char* psynth_text_stand_in(int n);
