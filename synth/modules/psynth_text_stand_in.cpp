// STAND-IN for psynth_text (see psynth_text_stand_in.h).
#include "synth/modules/psynth_text_stand_in.h"

#include <cstring>

#include "base/sprofile.h"

namespace {
// One text in both languages. A text that offers choices separates them with semicolons, and both
// languages keep the same number and order of items, so a position in the list means the same
// choice in either.
struct text_entry {
    int n;
    const char* en;
    const char* ru;
};

// The numbers have gaps (2 is absent, and so are 8 to 57), so an entry is found by comparing n and
// never by using it as an array index. Each number appears once; with a duplicate, only the
// earlier row would be found.
const text_entry g_texts[] = {
    {0, "off;on", "выкл;вкл"},
    {1, "stereo;mono", "стерео;моно"},
    {3, "triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;psin",
     "треугольная;пила;прямоугольная;шум (сэмплер);нарисованная;sin;hsin;asin;psin"},
    {4,
     "triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;drawn spline;noise spline "
     "(sampler);white noise;pink noise;red noise;blue noise;violet noise;grey noise;harmonics",
     "треугольная;пила;прямоугольная;шум (сэмплер);нарисованная;sin;hsin;asin;нарисован.сплайн;"
     "шум.сплайн (сэмплер);белый шум;розовый шум;красный шум;синий шум;фиолетовый шум;серый "
     "шум;гармоники"},
    {5, "off;LP 12dB;HP 12dB;BP 12dB;BR 12dB;LP 24dB;HP 24dB;BP 24dB;BR 24dB",
     "выкл;нижних 12дБ;верхних 12дБ;полосовой 12дБ;режекторный 12дБ;нижних 24дБ;верхних "
     "24дБ;полосовой 24дБ;режекторный 24дБ"},
    {6, "off;sustainOFF;sustainON", "выкл;без удержания;с удержанием"},
    {7, "add;sub;mul;min;max;bitwise AND;bitwise XOR;min abs;max abs",
     "сложение;вычитание;умножение;min;max;побитовое И (AND);побитовое искл.ИЛИ (XOR);min "
     "abs;max abs"},
    {58, "ch.", "кан."},
    {61, "Hz", "Гц"},
    {71, "semitone/64", "полутон/64"},
    {73, "sec/256", "сек/256"},
    {80, "Volume", "Громкость"},
    {84, "Waveform", "Форма волны"},
    {85, "Panning", "Панорама"},
    {87, "Attack", "Атака"},
    {89, "Release", "Затухание"},
    {90, "Polyphony", "Полифония"},
    {91, "Mode", "Режим"},
    {92, "Sustain", "Удержание"},
    {95, "Freq.modulation by input", "Частотная модуляция входом"},
    {96, "Duty cycle", "Скважность"},
    {101, "Exponential envelope", "Экспоненциальная огибающая"},
    {107, "Osc2", "Осц2"},
    {108, "Osc2 volume", "Громкость осц2"},
    {109, "Osc2 mode", "Режим осц2"},
    {110, "Osc2 phase", "Фаза осц2"},
    {111, "Filter", "Фильтр"},
    {112, "F.freq", "Ф.частота"},
    {113, "F.resonance", "Ф.резонанс"},
    {114, "F.exponential freq", "Ф.экспоненциальная частота"},
    {115, "F.attack", "Ф.атака"},
    {116, "F.release", "Ф.затухание"},
    {117, "F.envelope", "Ф.огибающая"},
    {118, "Noise", "Шум"},
};
}  // namespace

// Looks the number up from the top of the table on each call. The result points to a string
// literal, so it stays valid for the whole run and must not be freed.
const char* psynth_text_stand_in(int n) {
    const char* lang = slocale_get_lang();
    // A null language counts as English. The search accepts "ru_" anywhere in the string, while a
    // plain "ru" without the underscore does not match.
    bool russian = lang && strstr(lang, "ru_");
    for (const text_entry& t : g_texts)
        if (t.n == n) return russian ? t.ru : t.en;
    return nullptr;
}
