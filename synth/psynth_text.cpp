// The module text table in English and Russian. Entry numbers are fixed:
// module types refer to their texts by number.
#include <cstring>

#include "base/sprofile.h"
#include "synth/psynth_text.h"

namespace {

// Pairs the two wordings of one text, and the pair's position in g_texts is its only key, since no
// number is stored in it. Both lookups below check the number against PSYNTH_TEXT_COUNT and then
// hand out one of the two pointers. psynth_text_lang lets the caller pick the language and returns
// that side as it stands, while psynth_text asks the locale and falls back to English where the
// Russian side is null. Nothing here is built at run time or changed later, so there is no set-up
// call and no order of calls to keep.
struct text_entry {
    // The wording that psynth_text falls back to, with no further fallback behind it: a null here
    // would go straight to the caller. Every entry written out below therefore has an English
    // string, even where the Russian one is left out.
    const char* en;
    // May be null, meaning that the text has no Russian wording of its own, as in the entry with
    // the file format names WAV, FLAC and OGG. psynth_text then returns the English string, but
    // psynth_text_lang passes the null on, so its callers have to expect one for a number that is
    // in range.
    const char* ru;
};

// The number after each entry is only a comment; the real index is the place in the list. An entry
// put in or taken out in the middle shifts all later ones, so new texts go at the end and
// PSYNTH_TEXT_COUNT grows with them. More entries than the count do not compile, but fewer do: the
// rest are filled with null pairs, and both lookups return null for them. Texts that look alike
// are still separate entries. "Smooth" stands at 79 and at 331 with different Russian words, so
// entries can't be merged by their English text.
const text_entry g_texts[PSYNTH_TEXT_COUNT] = {
    {"off;on", "выкл;вкл"},          // 0
    {"stereo;mono", "стерео;моно"},  // 1
    {"mono;stereo", "моно;стерео"},  // 2
    {"triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;psin",
     "треугольная;пила;прямоугольная;шум (сэмплер);нарисованная;sin;hsin;asin;psin"},  // 3
    {"triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;drawn spline;noise spline (sampler);white "
     "noise;pink noise;red noise;blue noise;violet noise;grey noise;harmonics",
     "треугольная;пила;прямоугольная;шум (сэмплер);нарисованная;sin;hsin;asin;нарисован.сплайн;шум.сплайн "
     "(сэмплер);белый шум;розовый шум;красный шум;синий шум;фиолетовый шум;серый шум;гармоники"},  // 4
    {"off;LP 12dB;HP 12dB;BP 12dB;BR 12dB;LP 24dB;HP 24dB;BP 24dB;BR 24dB",
     "выкл;нижних 12дБ;верхних 12дБ;полосовой 12дБ;режекторный 12дБ;нижних 24дБ;верхних 24дБ;полосовой "
     "24дБ;режекторный 24дБ"},                                        // 5
    {"off;sustainOFF;sustainON", "выкл;без удержания;с удержанием"},  // 6
    {"add;sub;mul;min;max;bitwise AND;bitwise XOR;min abs;max abs",
     "сложение;вычитание;умножение;min;max;побитовое И (AND);побитовое искл.ИЛИ (XOR);min abs;max abs"},  // 7
    {"LP;HP;BP;Notch", "нижних;верхних;полосовой;режекторный"},                                           // 8
    {"sec/16384;ms;Hz;tick;line;line/2;line/3;sec/44100;sec/48000;sample",
     "сек/16384;мс;Гц;тик;строка;строка/2;строка/3;сек/44100;сек/48000;отсчет"},              // 9
    {"sec/256;ms;Hz;tick;line;line/2;line/3", "сек/256;мс;Гц;тик;строка;строка/2;строка/3"},  // 10
    {"off;LP 6dB;HP 6dB", "выкл;нижних 6дБ;верхних 6дБ"},                                     // 11
    {"sin;saw;saw2;square;random", "sin;пила;пила2;прямоугольная;случайная"},                 // 12
    {"Hz*0.02;ms;Hz;tick;line;line/2;line/3", "Гц*0.02;мс;Гц;тик;строка;строка/2;строка/3"},  // 13
    {"12dB;24dB;36dB;48dB;60dB;72dB;84dB;96dB", "12дБ;24дБ;36дБ;48дБ;60дБ;72дБ;84дБ;96дБ"},   // 14
    {"LP;HP;BP const.skirt gain;BP const.peak gain;Notch;All-pass;Peaking;Low shelf;High shelf;LP 6dB;HP 6dB",
     "нижних;верхних;полосовой;полосовой с постоян.пиком;режекторный;фазовый;пиковый;полка в низких;полка в "
     "высоких;нижних 6дБ;верхних 6дБ"},  // 15
    {"stereo;mono;stereo + smoothing;mono + smoothing",
     "стерео;моно;стерео + сглаживание;моно + сглаживание"},                                  // 16
    {"Hz*0.05;ms;Hz;tick;line;line/2;line/3", "Гц*0.05;мс;Гц;тик;строка;строка/2;строка/3"},  // 17
    {"triangle;square;sin", "треугольная;прямоугольная;sin"},                                 // 18
    {"amplitude;panning", "амплитуда;панорама"},                                              // 19
    {"sin;square;sin2;saw;saw2;random;triangle;random interpolated",
     "sin;прямоугольная;sin2;пила;пила2;случайная;треугольная;случайная плавная"},        // 20
    {"Hz/64;ms;Hz;tick;line;line/2;line/3", "Гц/64;мс;Гц;тик;строка;строка/2;строка/3"},  // 21
    {"off;waveform", "выкл;внутри волны"},                                                // 22
    {"amplitude (mul);phase;phase (absolute);add;sub;min;max;bitwise AND;bitwise XOR;min abs;max abs",
     "амплитудная (умножение);фазовая;фазовая (абсолютн.);сложение;вычитание;min;max;побитовое И "
     "(AND);побитовое искл.ИЛИ (XOR);min abs;max abs"},  // 23
    {"phase;frequency;amplitude (mul);add;sub;min;max;bitwise AND;bitwise XOR;phase+;min abs;max abs",
     "фазовая;частотная;амплитудная (умножение);сложение;вычитание;min;max;побитовое И (AND);побитовое "
     "искл.ИЛИ (XOR);фазовая+;min abs;max abs"},    // 24
    {"off;linear;spline", "выкл;линейная;сплайн"},  // 25
    {"off;linear;spline", "выкл;линейная;сплайн"},  // 26
    {"off;linear", "выкл;линейная"},                // 27
    {"hsin;rect;org1;org2;org3;org4;sin;random;triangle1;triangle2;overtones1;overtones2;overtones3;"
     "overtones4;overtones1+;overtones2+;overtones3+;overtones4+;metal",
     "hsin;прямоугольн.;org1;org2;org3;org4;sin;случайная;треугольн.1;треугольн.2;обертоны1;обертоны2;"
     "обертоны3;обертоны4;обертоны1+;обертоны2+;обертоны3+;обертоны4+;металл"},                   // 28
    {"a;e;i;o;u", "а;е;и;о;у"},                                                                   // 29
    {"soprano;alto;tenor;bass", "сопрано;альт;тенор;бас"},                                        // 30
    {"normal;ping-pong", "нормальный;зеркальный"},                                                // 31
    {"line/128;line;line/2;line/3;tick;ms;Hz", "строка/128;строка;строка/2;строка/3;тик;мс;Гц"},  // 32
    {"restart;restart current iteration", "перезапуск;перезапуск текущей итерации"},              // 33
    {"frequency (Hz);pitch", "частота (Гц);высота тона"},                                         // 34
    {"do nothing;pitch down;pitch up", "ничего не делать;тон вниз;тон вверх"},                    // 35
    {"do nothing;vel.down;vel.up", "ничего не делать;динамика вниз;динамика вверх"},              // 36
    {"off;on (repeat);on (no repeat);on (repeat, endless);on (no repeat, endless)",
     "выкл;вкл (с повтором);вкл (один раз);вкл (повтор без выкл);вкл (один раз без выкл)"},  // 37
    {"peak;RMS;peak zero latency", "пиковый;RMS;пиковый без задержки"},                      // 38
    {"clipping;foldback;foldback2;foldback3;overflow;overflow2;saturation+foldback;saturation+foldback(sin);"
     "saturation3;saturation4;saturation5",
     "обрезание;foldback;foldback2;foldback3;переполнение;переполнение2;насыщение+foldback;насыщение+"
     "foldback(sin);насыщение3;насыщение4;насыщение5"},  // 39
    {"stop;start", "стоп;старт"},                        // 40
    {"linear;exp1;exp2;-exp1;-exp2;sin;rect;smooth rect;2bit;3bit;4bit;5bit",
     "линейная;exp1;exp2;-exp1;-exp2;sin;прямоугольная;прямоугольная+сглаживание;2bit;3bit;4bit;5bit"},  // 41
    {"generator;amp.modulator mono;amp.modulator stereo",
     "генератор;амп.модулятор моно;амп.модулятор стерео"},                                    // 42
    {"do nothing;start on first note;start", "ничего не делать;старт на первой ноте;старт"},  // 43
    {"do nothing;stop on last note;stop", "ничего не делать;стоп на последней ноте;стоп"},    // 44
    {"off;restart & volume change;restart (smoother) & volume change;volume change",
     "выкл;рестарт и изм.громкости;рестарт (еще плавнее) и изм.громкости;изм.громкости"},  // 45
    {"off;on;repeat", "выкл;вкл;повтор"},                                                  // 46
    {"-;on pitch change", "-;при смене высоты тона"},                                      // 47
    {"-;on min pitch;on max pitch", "-;на мин.высоте тона;на макс.высоте тона"},           // 48
    {"fast (zero crossing);autocorrelation;cepstrum;spectral peak",
     "быстрый (пересечение нуля);автокорреляция;кепстр;пик спектра"},             // 49
    {"off;slow transition;fast transition", "выкл;плавн.переход;быстр.переход"},  // 50
    {"off;single cycle;continuous", "выкл;однократно;постоянно"},                 // 51
    {"custom;triangle;triangle^3;saw;saw^3;square;sin;hsin;asin;sin^3",
     "пользовательская;треугольная;треугольная^3;пила;пила^3;прямоугольная;sin;hsin;asin;sin^3"},  // 52
    {"auto;low;middle;high", "авто;низкое;среднее;высокое"},                                       // 53
    {"0.04 sec;0.08 sec;0.2 sec;0.5 sec;1 sec;2 sec;4 sec;8 sec;16 sec;32 sec",
     "0.04 сек;0.08 ceк;0.2 сек;0.5 сек;1 сек;2 сек;4 сек;8 сек;16 сек;32 сек"},           // 54
    {"linear;LP filter", "линейный;НЧ фильтр"},                                            // 55
    {"stop;pause;start", "стоп;пауза;старт"},                                              // 56
    {"off;on;on (improved)", "выкл;вкл;вкл (улучшенный)"},                                 // 57
    {"ch.", "кан."},                                                                       // 58
    {"stereo", "стерео"},                                                                  // 59
    {"mono", "моно"},                                                                      // 60
    {"Hz", "Гц"},                                                                          // 61
    {"Hz/1000", "Гц/1000"},                                                                // 62
    {"ms", "мс"},                                                                          // 63
    {"levels", "уров."},                                                                   // 64
    {"bit", "бит"},                                                                        // 65
    {"line/128", "строка/128"},                                                            // 66
    {"ln", "л"},                                                                           // 67
    {"t", "т"},                                                                            // 68
    {"semitone", "полутон"},                                                               // 69
    {"semitone/10", "полутон/10"},                                                         // 70
    {"semitone/64", "полутон/64"},                                                         // 71
    {"sec", "сек"},                                                                        // 72
    {"sec/256", "сек/256"},                                                                // 73
    {"delay/32768", "задержка/32768"},                                                     // 74
    {"samples", "отсчеты"},                                                                // 75
    {"seconds", "секунды"},                                                                // 76
    {"ticks", "тики"},                                                                     // 77
    {"lines", "строки"},                                                                   // 78
    {"Smooth", "Сглаживание"},                                                             // 79
    {"Volume", "Громкость"},                                                               // 80
    {"Volume L", "Громкость Л"},                                                           // 81
    {"Volume R", "Громкость П"},                                                           // 82
    {"Fine volume", "Точная громкость"},                                                   // 83
    {"Waveform", "Форма волны"},                                                           // 84
    {"Panning", "Панорама"},                                                               // 85
    {"Balance", "Баланс"},                                                                 // 86
    {"Attack", "Атака"},                                                                   // 87
    {"Decay", "Спад"},                                                                     // 88
    {"Release", "Затухание"},                                                              // 89
    {"Polyphony", "Полифония"},                                                            // 90
    {"Mode", "Режим"},                                                                     // 91
    {"Sustain", "Удержание"},                                                              // 92
    {"Sustain pedal", "Педаль удержания"},                                                 // 93
    {"Sustain level", "Уровень удержания"},                                                // 94
    {"Freq.modulation by input", "Частотная модуляция входом"},                            // 95
    {"Duty cycle", "Скважность"},                                                          // 96
    {"You can draw this waveform", "Эту форму волны можно нарисовать"},                    // 97
    {"Channels", "Каналы"},                                                                // 98
    {"Number of channels", "Количество каналов"},                                          // 99
    {"Base", "Основа"},                                                                    // 100
    {"Exponential envelope", "Экспоненциальная огибающая"},                                // 101
    {"Freq", "Част."},                                                                     // 102
    {"Frequency", "Частота"},                                                              // 103
    {"Output note frequency", "Частота выходной ноты"},                                    // 104
    {"Freq finetune", "Подстройка частоты"},                                               // 105
    {"Range", "Диапазон"},                                                                 // 106
    {"Osc2", "Осц2"},                                                                      // 107
    {"Osc2 volume", "Громкость осц2"},                                                     // 108
    {"Osc2 mode", "Режим осц2"},                                                           // 109
    {"Osc2 phase", "Фаза осц2"},                                                           // 110
    {"Filter", "Фильтр"},                                                                  // 111
    {"F.freq", "Ф.частота"},                                                               // 112
    {"F.resonance", "Ф.резонанс"},                                                         // 113
    {"F.exponential freq", "Ф.экспоненциальная частота"},                                  // 114
    {"F.attack", "Ф.атака"},                                                               // 115
    {"F.release", "Ф.затухание"},                                                          // 116
    {"F.envelope", "Ф.огибающая"},                                                         // 117
    {"Noise", "Шум"},                                                                      // 118
    {"Type", "Тип"},                                                                       // 119
    {"Transpose", "Транспонирование"},                                                     // 120
    {"Quantization", "Квантование"},                                                       // 121
    {"Gain", "Усиление"},                                                                  // 122
    {"Velocity influence", "Влияние динамики"},                                            // 123
    {"Value", "Значение"},                                                                 // 124
    {"Curve", "Кривая"},                                                                   // 125
    {"X = input value; Y = output value", "X = входное значение; Y = выходное значение"},  // 126
    {"Start input value (X)", "Начальное входное значение (X)"},                           // 127
    {"End input value (X)", "Конечное входное значение (X)"},                              // 128
    {"Output value (Y)", "Выходное значение (Y)"},                                         // 129
    {"Send the value to:", "Отправить значение в:"},                                       // 130
    {"DC Offset", "Смещение DC"},                                                          // 131
    {"Bipolar DC Offset", "Двуполярное смещение DC"},                                      // 132
    {"Inverse", "Инверсия"},                                                               // 133
    {"Stereo width", "Ширина стерео"},                                                     // 134
    {"Absolute", "Абсолютное значение"},                                                   // 135
    {"Dry", "Сухой сигнал"},                                                               // 136
    {"Wet", "Обработанный сигнал"},                                                        // 137
    {"Feedback", "Обратная связь"},                                                        // 138
    {"Negative feedback", "Отрицательная обратная связь"},                                 // 139
    {"Response", "Отклик"},                                                                // 140
    {"Delay", "Задержка"},                                                                 // 141
    {"Delay L", "Задержка Л"},                                                             // 142
    {"Delay R", "Задержка П"},                                                             // 143
    {"Delay unit", "Единица задержки"},                                                    // 144
    {"Delay multiplier", "Множитель задержки"},                                            // 145
    {"Right channel offset", "Смещение правого канала"},                                   // 146
    {"Low", "Низкие"},                                                                     // 147
    {"Middle", "Средние"},                                                                 // 148
    {"High", "Высокие"},                                                                   // 149
    {"Resonance", "Резонанс"},                                                             // 150
    {"Mix", "Смешивание"},                                                                 // 151
    {"BPM (Beats Per Minute)", "BPM (удары в минуту)"},                                    // 152
    {"TPL (Ticks Per Line)", "TPL (тики на строку)"},                                      // 153
    {"User defined", "Пользовательский"},                                                  // 154
    {"User defined controllers", "Пользовательские контроллеры"},                          // 155
    {"Number of ctls", "Количество контроллеров"},                                         // 156
    {"Input module", "Входной модуль"},                                                    // 157
    {"Play patterns", "Играть паттерны"},                                                  // 158
    {"Controller:", "Контроллер:"},                                                        // 159
    {"Link to:", "Связать с:"},                                                            // 160
    {"Controller name", "Имя контроллера"},                                                // 161
    {"Arpeggiator (base note - C5)", "Арпеджиатор (базовая нота - C5)"},                   // 162
    {"Apply velocity to project", "Применить динамику к проекту"},                         // 163
    {"Event output", "Выход событий"},                                                     // 164
    {"Receive notes from the keyboard", "Принимать ноты с клавиатуры"},                    // 165
    {"Don't receive notes from the keyboard", "Не принимать ноты с клавиатуры"},           // 166
    {"can't receive sound", "не может принимать звук"},                                    // 167
    {"must be w/o incoming connections", "должен быть без входящих соединений"},           // 168
    {"nonstandard input type; try another module",
     "нестандартный тип входа; попробуйте другой модуль"},  // 169
    {"Amplitude", "Амплитуда"},                             // 170
    {"Side-chain", "Сайдчейн"},                             // 171
    {"Side-chain input", "Вход сайдчейна"},                 // 172
    {"none", "нет"},                                        // 173
    {"Threshold", "Порог"},                                 // 174
    {"Slope", "Наклон"},                                    // 175
    {"Power", "Мощность"},                                  // 176
    {"Bit depth", "Разрядность"},                           // 177
    {"C,c,D,d - bass drum\nE,F,f - hi-hat\nG,g,A,a,B - snare drum",
     "C,c,D,d - бочка\nE,F,f - хай-хэт\nG,g,A,a,B - малый барабан"},                               // 178
    {"Bass volume", "Громкость бочки"},                                                            // 179
    {"Bass power", "Мощность бочки"},                                                              // 180
    {"Bass tone", "Тон бочки"},                                                                    // 181
    {"Bass length", "Длина бочки"},                                                                // 182
    {"Bass panning", "Панорама бочки"},                                                            // 183
    {"Hihat volume", "Громкость хай-хэта"},                                                        // 184
    {"Hihat length", "Длина хай-хэта"},                                                            // 185
    {"Hihat panning", "Панорама хай-хэта"},                                                        // 186
    {"Snare volume", "Громкость малого барабана"},                                                 // 187
    {"Snare tone", "Тон малого барабана"},                                                         // 188
    {"Snare length", "Длина малого барабана"},                                                     // 189
    {"Snare panning", "Панорама малого барабана"},                                                 // 190
    {"Impulse", "Импульс"},                                                                        // 191
    {"LFO freq", "Частота LFO"},                                                                   // 192
    {"LFO amp", "Амплитуда LFO"},                                                                  // 193
    {"LFO waveform", "Форма волны LFO"},                                                           // 194
    {"Set LFO phase", "Установить фазу LFO"},                                                      // 195
    {"LFO freq unit", "Единица частоты LFO"},                                                      // 196
    {"Exponential freq", "Экспоненциальная частота"},                                              // 197
    {"Exponential amplitude", "Экспоненциальная амплитуда"},                                       // 198
    {"Roll-off", "Крутизна среза"},                                                                // 199
    {"C.Volume", "Н.Громкость"},                                                                   // 200
    {"C.Freq ratio", "Н.Отношение частот"},                                                        // 201
    {"C.Attack", "Н.Атака"},                                                                       // 202
    {"C.Decay", "Н.Спад"},                                                                         // 203
    {"C.Sustain", "Н.Удержание"},                                                                  // 204
    {"C.Release", "Н.Затухание"},                                                                  // 205
    {"M.Volume", "М.Громкость"},                                                                   // 206
    {"M.Freq ratio", "М.Отношение частот"},                                                        // 207
    {"M.Attack", "М.Атака"},                                                                       // 208
    {"M.Decay", "М.Спад"},                                                                         // 209
    {"M.Sustain", "М.Удержание"},                                                                  // 210
    {"M.Release", "М.Затухание"},                                                                  // 211
    {"M.Self-modulation", "М.Самомодуляция"},                                                      // 212
    {"M.Scaling per key", "М.Масштаб по клавишам"},                                                // 213
    {"Out", "Выход"},                                                                              // 214
    {"Out pin", "Выходной пин"},                                                                   // 215
    {"Out threshold", "Порог выхода"},                                                             // 216
    {"In", "Вход"},                                                                                // 217
    {"In pin", "Входной пин"},                                                                     // 218
    {"In note", "Входная нота"},                                                                   // 219
    {"In amplitude", "Входная амплитуда"},                                                         // 220
    {"Boost", "Усиление"},                                                                         // 221
    {"Acceleration", "Ускорение"},                                                                 // 222
    {"No click", "Без щелчков"},                                                                   // 223
    {"Set phase", "Установить фазу"},                                                              // 224
    {"Frequency unit", "Единица частоты"},                                                         // 225
    {"Repeat", "Повтор"},                                                                          // 226
    {"Repeat (128=endless)", "Повтор (128=бесконечно)"},                                           // 227
    {"Controllers", "Контроллеры"},                                                                // 228
    {"Modulation type", "Тип модуляции"},                                                          // 229
    {"Load RAW data", "Загрузить RAW-данные"},                                                     // 230
    {"Save RAW data", "Сохранить RAW-данные"},                                                     // 231
    {"Volume envelope scaling per key", "Масштаб огибающей громкости по клавишам"},                // 232
    {"Filter envelope scaling per key", "Масштаб огибающей фильтра по клавишам"},                  // 233
    {"Volume scaling per key", "Масштаб громкости по клавишам"},                                   // 234
    {"Filter freq. scaling per key", "Масштаб частоты фильтра по клавишам"},                       // 235
    {"Filter freq. scaling per key (reverse)", "Масштаб частоты фильтра по клавишам (обратный)"},  // 236
    {"Filter freq. = note freq.", "Частота фильтра = частота ноты"},                               // 237
    {"Velocity-dependent filter frequency", "Частота фильтра зависит от динамики"},                // 238
    {"Velocity-dependent filter resonance", "Резонанс фильтра зависит от динамики"},               // 239
    {"Frequency / 2", "Частота / 2"},                                                              // 240
    {"Smooth frequency change", "Плавное изменение частоты"},                                      // 241
    {"True zero attack/release", "Истинно нулевые атака/затухание"},                               // 242
    {"Always play Osc2", "Всегда играть осц2"},                                                    // 243
    {"Use static note C5", "Использовать постоянную ноту C5"},                                     // 244
    {"Ignore notes with zero velocity", "Игнорировать ноты с нулевой динамикой"},                  // 245
    {"Trigger (ignore Note OFF)", "Триггер (игнорировать Note OFF)"},                              // 246
    {"Generate missed Note OFF cmds", "Создавать пропущенные команды Note OFF"},                   // 247
    {"Round note X", "Округлять ноту X"},                                                          // 248
    {"Round pitch Y", "Округлять высоту тона Y"},                                                  // 249
    {"Record notes to the scale (curve3)", "Записывать ноты в гамму (кривая3)"},                   // 250
    {"Out.note = Out.note - In.note + C5", "Вых.нота = Вых.нота - Вх.нота + C5"},                  // 251
    {"Out.port = note % num of outs", "Вых.порт = нота % число выходов"},                          // 252
    {"Out.port = poly.ch. % num of outs", "Вых.порт = канал полиф. % число выходов"},              // 253
    {"Out.port = round-robin (cyclic)", "Вых.порт = по кругу (циклически)"},                       // 254
    {"Out.port = random1", "Вых.порт = случайно1"},                                                // 255
    {"Out.port = random2", "Вых.порт = случайно2"},                                                // 256
    {"Out.port = random3 (no repeats)", "Вых.порт = случайно3 (без повторов)"},                    // 257
    {"Velocity curve", "Кривая динамики"},                                                         // 258
    {"Pitch curve", "Кривая высоты тона"},                                                         // 259
    {"(X-in,Y-out)", "(X-вход,Y-выход)"},                                                          // 260
    {"Curve type", "Тип кривой"},                                                                  // 261
    {"X = note; Y = velocity", "X = нота; Y = динамика"},                                          // 262
    {"X = velocity; Y = velocity", "X = динамика; Y = динамика"},                                  // 263
    {"X = note; Y = pitch", "X = нота; Y = высота тона"},                                          // 264
    {"Curve2 influence", "Влияние кривой2"},                                                       // 265
    {"Random pitch", "Случайная высота тона"},                                                     // 266
    {"Velocity", "Динамика"},                                                                      // 267
    {"Finetune", "Подстройка"},                                                                    // 268
    {"Random phase", "Случайная фаза"},                                                            // 269
    {"Random phase (lite)", "Случайная фаза (облегч.)"},                                           // 270
    {"Random velocity", "Случайная динамика"},                                                     // 271
    {"Phase", "Фаза"},                                                                             // 272
    {"Pitch", "Высота тона"},                                                                      // 273
    {"Pitch scale", "Масштаб высоты тона"},                                                        // 274
    {"Freq scale", "Масштаб частоты"},                                                             // 275
    {"Scale", "Масштаб"},                                                                          // 276
    {"Grain size", "Размер зерна"},                                                                // 277
    {"Bypass if pitch=0", "Обход при высоте тона=0"},                                              // 278
    {"Damp", "Демпфирование"},                                                                     // 279
    {"Freeze", "Заморозка"},                                                                       // 280
    {"All-pass filter", "Фазовый фильтр"},                                                         // 281
    {"Room size", "Размер комнаты"},                                                               // 282
    {"Random seed", "Случайное зерно"},                                                            // 283
    {"Sample interpolation", "Интерполяция сэмпла"},                                               // 284
    {"Envelope interpolation", "Интерполяция огибающей"},                                          // 285
    {"Rec threshold", "Порог записи"},                                                             // 286
    {"!File format not recognized", "!Формат файла не распознан"},                                 // 287
    {"Load raw data;Cancel", "Загрузить сырые данные;Отмена"},                                     // 288
    {"Create a new sample", "Создать новый сэмпл"},                                                // 289
    {"Data format", "Формат данных"},                                                              // 290
    {"Sample type", "Тип сэмпла"},                                                                 // 291
    {"8bit\n16bit\n32bit (floating point)", "8 бит\n16 бит\n32 бита (с плавающей точкой)"},        // 292
    {"32bit (floating point)\n16bit\n8bit\n8bit (unsigned)",
     "32 бита (с плавающей точкой)\n16 бит\n8 бит\n8 бит (беззнаковый)"},     // 293
    {"!Can't create a new sample", "!Не удалось создать новый сэмпл"},        // 294
    {"!File is empty", "!Файл пуст"},                                         // 295
    {"Vibrato type", "Тип вибрато"},                                          // 296
    {"sin;saw;square", "sin;пила;прямоугольная"},                             // 297
    {"Vibrato attack", "Атака вибрато"},                                      // 298
    {"Vibrato depth", "Глубина вибрато"},                                     // 299
    {"Vibrato rate", "Скорость вибрато"},                                     // 300
    {"Volume fade out", "Затухание громкости"},                               // 301
    {"Effect controller1", "Контроллер эффекта1"},                            // 302
    {"Effect controller2", "Контроллер эффекта2"},                            // 303
    {"Effect controller3", "Контроллер эффекта3"},                            // 304
    {"Effect controller4", "Контроллер эффекта4"},                            // 305
    {"Eff.ctl1", "Эфф.кнтр1"},                                                // 306
    {"Eff.ctl2", "Эфф.кнтр2"},                                                // 307
    {"Eff.ctl3", "Эфф.кнтр3"},                                                // 308
    {"Eff.ctl4", "Эфф.кнтр4"},                                                // 309
    {"Eff.module", "Эфф.модуль"},                                             // 310
    {"!Delete effect module?", "!Удалить модуль эффекта?"},                   // 311
    {"Set sustain point", "Установить точку удержания"},                      // 312
    {"Set loop start point", "Установить начало петли"},                      // 313
    {"Set loop end point", "Установить конец петли"},                         // 314
    {"line", "строка"},                                                       // 315
    {"tick", "тик"},                                                          // 316
    {"DISABLED", "ОТКЛЮЧЕНО"},                                                // 317
    {"Sample rate", "Частота дискретизации"},                                 // 318
    {"!Delete selected sample?", "!Удалить выбранный сэмпл?"},                // 319
    {"Load sample", "Загрузить сэмпл"},                                       // 320
    {"Save sample", "Сохранить сэмпл"},                                       // 321
    {"Loop", "Петля"},                                                        // 322
    {"off;on;ping pong", "выкл;вкл;пинг-понг"},                               // 323
    {"Selected sample", "Выбранный сэмпл"},                                   // 324
    {"Show samples", "Показать сэмплы"},                                      // 325
    {"Samples", "Сэмплы"},                                                    // 326
    {"Envelope", "Огибающая"},                                                // 327
    {"Envelopes", "Огибающие"},                                               // 328
    {"Active notes for selected sample", "Активные ноты выбранного сэмпла"},  // 329
    {"Effects", "Эффекты"},                                                   // 330
    {"Smooth", "Сгладить"},                                                   // 331
    {"Fade", "Затухание"},                                                    // 332
    {"Fade in", "Плавное нарастание"},                                        // 333
    {"Fade out", "Плавное затухание"},                                        // 334
    {"Normalize", "Нормализовать"},                                           // 335
    {"Reverse", "Реверс"},                                                    // 336
    {"Invert", "Инвертировать"},                                              // 337
    {"Center", "Центрировать"},                                               // 338
    {"Crossfade loop", "Петля с перекрестным затуханием"},                    // 339
    {"!Please turn on the loop", "!Пожалуйста, включите петлю"},              // 340
    {"!Wrong loop type: ping pong is not supported by this effect",
     "!Неверный тип петли: пинг-понг не поддерживается этим эффектом"},  // 341
    {"100%;75%;50%;25%;1%;Cancel", "100%;75%;50%;25%;1%;Отмена"},        // 342
    {"Misc", "Разное"},                                                  // 343
    {"Change base sample rate\nResample (new sample rate)\nResample (new length)\nStereo to mono\nMono to "
     "stereo\nConvert to 8bit\nConvert to 16bit\nConvert to 32bit\nAdjust to length",
     "Изменить базовую частоту дискретизации\nПередискретизация (новая частота)\nПередискретизация (новая "
     "длина)\nСтерео в моно\nМоно в стерео\nПреобразовать в 8 бит\nПреобразовать в 16 бит\nПреобразовать в "
     "32 бита\nПодогнать под длину"},                                                           // 344
    {"Resample (new sample rate)", "Передискретизация (новая частота)"},                        // 345
    {"Resample (new length)", "Передискретизация (новая длина)"},                               // 346
    {"Base sample rate:", "Базовая частота дискретизации:"},                                    // 347
    {"Don't change the sample rate", "Не менять частоту дискретизации"},                        // 348
    {"Just crop/extend (no resampling)", "Только обрезать/дополнить (без передискретизации)"},  // 349
    {"off\nlinear\nspline", "выкл\nлинейная\nсплайн"},                                          // 350
    {"Number of samples", "Количество отсчетов"},                                               // 351
    {"Number of lines", "Количество строк"},                                                    // 352
    {"Hours:Minutes:Seconds", "Часы:Минуты:Секунды"},                                           // 353
    {"Percentage", "Проценты"},                                                                 // 354
    {"!Convert stereo to mono?", "!Преобразовать стерео в моно?"},                              // 355
    {"!Convert mono to stereo?", "!Преобразовать моно в стерео?"},                              // 356
    {"!Convert to 8bit?", "!Преобразовать в 8 бит?"},                                           // 357
    {"!Convert to 16bit?", "!Преобразовать в 16 бит?"},                                         // 358
    {"!Convert to 32bit (float)?", "!Преобразовать в 32 бита (с плавающей точкой)?"},           // 359
    {"Initial volume (%):", "Начальная громкость (%):"},                                        // 360
    {"Final volume (%):", "Конечная громкость (%):"},                                           // 361
    {"Delete all", "Удалить все"},                                                              // 362
    {"Crop", "Обрезать"},                                                                       // 363
    {"Set loop", "Установить петлю"},                                                           // 364
    {"Set the start position", "Установить начальную позицию"},                                 // 365
    {"Paint mode ON/OFF", "Режим рисования ВКЛ/ВЫКЛ"},                                          // 366
    {"Settings", "Настройки"},                                                                  // 367
    {"View settings", "Настройки вида"},                                                        // 368
    {"Cursor position units:", "Единицы позиции курсора:"},                                     // 369
    {"Selection units:", "Единицы выделения:"},                                                 // 370
    {"XXYY for eff.07", "XXYY для эфф.07"},                                                     // 371
    {"XXYY for eff.09", "XXYY для эфф.09"},                                                     // 372
    {"Sample", "Сэмпл"},                                                                        // 373
    {"offset for", "смещение для"},                                                             // 374
    {"Record", "Запись"},                                                                       // 375
    {"Start recording on project play", "Начинать запись при воспроизведении проекта"},         // 376
    {"Stop recording on project stop", "Останавливать запись при остановке проекта"},           // 377
    {"Record in mono", "Запись в моно"},                                                        // 378
    {"Record with reduced sample rate", "Запись с пониженной частотой дискретизации"},          // 379
    {"Record in 16bit", "Запись в 16 бит"},                                                     // 380
    {"Ignore velocity for volume", "Игнорировать динамику для громкости"},                      // 381
    {"Increased freq. computation accuracy", "Повышенная точность вычисления частоты"},         // 382
    {"!Nothing to record. No modules connected to this Sampler",
     "!Нечего записывать. К этому сэмплеру не подключены модули"},  // 383
    {"Continue;Cancel", "Продолжить;Отмена"},                       // 384
    {"Multisample instrument", "Мультисэмпловый инструмент"},       // 385
    {"Base note", "Базовая нота"},                                  // 386
    {"Base note(s):", "Базовая нота(ы):"},                          // 387
    {"Algorithm", "Алгоритм"},                                      // 388
    {"OUT min", "ВЫХ мин"},                                         // 389
    {"OUT max", "ВЫХ макс"},                                        // 390
    {"OUT offset", "ВЫХ смещение"},                                 // 391
    {"OUT controller", "ВЫХ контроллер"},                           // 392
    {"Record values", "Записывать значения"},                       // 393
    {"Record notes", "Записывать ноты"},                            // 394
    {"Values", "Значения"},                                         // 395
    {"Spectrum resolution", "Разрешение спектра"},                  // 396
    {"Harmonic", "Гармоника"},                                      // 397
    {"H.freq", "Г.частота"},                                        // 398
    {"H.volume", "Г.громкость"},                                    // 399
    {"H.width", "Г.ширина"},                                        // 400
    {"H.type", "Г.тип"},                                            // 401
    {"Spectrum size", "Размер спектра"},                            // 402
    {"Formant width", "Ширина форманты"},                           // 403
    {"Intensity", "Интенсивность"},                                 // 404
    {"Formants", "Форманты"},                                       // 405
    {"Vowel (a,e,i,o,u)", "Гласная (а,е,и,о,у)"},                   // 406
    {"Vowel", "Гласная"},                                           // 407
    {"Voice type", "Тип голоса"},                                   // 408
    {"Random frequency", "Случайная частота"},                      // 409
    {"Original speed", "Исходная скорость"},                        // 410
    {"Interpolation", "Интерполяция"},                              // 411
    {"Load OGG Vorbis file", "Загрузить файл OGG Vorbis"},          // 412
    {"Input volume", "Входная громкость"},                          // 413
    {"Output volume", "Выходная громкость"},                        // 414
    {"Symmetric", "Симметричный"},                                  // 415
    {"DC blocker", "Фильтр DC"},                                    // 416
    {"Gain", "Усиление"},                                           // 417
    {"Reset on 1st note", "Сброс на 1-й ноте"},                     // 418
    {"Reset", "Сброс"},                                             // 419
    {"Retain phase", "Сохранять фазу"},                             // 420
    {"Set", "Установить"},                                          // 421
    {"Note", "Нота"},                                               // 422
    {"Start note:", "Начальная нота:"},                             // 423
    {"End note:", "Конечная нота:"},                                // 424
    {"Frequency (Hz) or note:", "Частота (Гц) или нота:"},          // 425
    {"Start velocity", "Начальная динамика"},                       // 426
    {"End velocity", "Конечная динамика"},                          // 427
    {"Repeat with period", "Повторять с периодом"},                 // 428
    {"First note", "Первая нота"},                                  // 429
    {"Generator", "Генератор"},                                     // 430
    {"!Sorry, but this feature is not compatible with your device",
     "!Извините, эта функция несовместима с вашим устройством"},                                    // 431
    {"Send only changed values", "Отправлять только измененные значения"},                          // 432
    {"Attack curve", "Кривая атаки"},                                                               // 433
    {"Decay curve", "Кривая спада"},                                                                // 434
    {"Release curve", "Кривая затухания"},                                                          // 435
    {"State", "Состояние"},                                                                         // 436
    {"On NoteON", "При NoteON"},                                                                    // 437
    {"On NoteOFF", "При NoteOFF"},                                                                  // 438
    {"Smooth transitions", "Плавные переходы"},                                                     // 439
    {"ADSR smooth transitions", "Плавные переходы ADSR"},                                           // 440
    {"NoteON", "Нота ВКЛ"},                                                                         // 441
    {"NoteOFF", "Нота ВЫКЛ"},                                                                       // 442
    {"Range (number of semitones)", "Диапазон (число полутонов)"},                                  // 443
    {"Detector base frequencies", "Базовые частоты детектора"},                                     // 444
    {"Microtones", "Микротоны"},                                                                    // 445
    {"Detector finetune", "Подстройка детектора"},                                                  // 446
    {"LP filter freq (0 - OFF)", "Частота ФНЧ (0 - ВЫКЛ)"},                                         // 447
    {"LP filter roll-off", "Крутизна ФНЧ"},                                                         // 448
    {"Alg1-2 Sample rate (Hz)", "Алг1-2 Частота дискретизации (Гц)"},                               // 449
    {"Alg1-2 Buffer (ms)", "Алг1-2 Буфер (мс)"},                                                    // 450
    {"Alg1-2 Buf overlap", "Алг1-2 Перекрытие буфера"},                                             // 451
    {"Alg1 Sensitivity (absolute threshold)", "Алг1 Чувствительность (абсолютный порог)"},          // 452
    {"Envelope scaling per key", "Масштаб огибающей по клавишам"},                                  // 453
    {"Volume scaling per key", "Масштаб громкости по клавишам"},                                    // 454
    {"Velocity sensitivity", "Чувствительность к динамике"},                                        // 455
    {"Freq multiply", "Умножить частоту"},                                                          // 456
    {"Freq divide", "Разделить частоту"},                                                           // 457
    {"Constant pitch", "Постоянная высота тона"},                                                   // 458
    {"Output", "Выход"},                                                                            // 459
    {"Output mode", "Режим выхода"},                                                                // 460
    {"Self-modulation", "Самомодуляция"},                                                           // 461
    {"Buffer (samples)", "Буфер (отсчеты)"},                                                        // 462
    {"Input -> Operator #", "Вход -> Оператор №"},                                                  // 463
    {"Input -> Custom waveform", "Вход -> Своя форма волны"},                                       // 464
    {"Noise filter (32768 - OFF)", "Шумовой фильтр (32768 - ВЫКЛ)"},                                // 465
    {"Buf overlap", "Перекрытие буфера"},                                                           // 466
    {"Noise reduction", "Шумоподавление"},                                                          // 467
    {"Phase gain (norm=16384)", "Усиление фазы (норма=16384)"},                                     // 468
    {"Frequency spread", "Разброс частот"},                                                         // 469
    {"Freq shift", "Сдвиг частоты"},                                                                // 470
    {"LP cutoff", "Срез ФНЧ"},                                                                      // 471
    {"HP cutoff", "Срез ФВЧ"},                                                                      // 472
    {"Envelope gain", "Усиление огибающей"},                                                        // 473
    {"Sine quality", "Качество синуса"},                                                            // 474
    {"Length", "Длина"},                                                                            // 475
    {"Length unit", "Единица длины"},                                                               // 476
    {"Max buffer size", "Макс. размер буфера"},                                                     // 477
    {"Max phase modulation delay", "Макс. задержка фазовой модуляции"},                             // 478
    {"Ignore Note OFF", "Игнорировать Note OFF"},                                                   // 479
    {"Auto BPM/TPL", "Авто BPM/TPL"},                                                               // 480
    {"Set saving format", "Задать формат сохранения"},                                              // 481
    {"Saving format", "Формат сохранения"},                                                         // 482
    {"WAV\nFLAC\nOGG (Vorbis)", nullptr},                                                           // 483
    {"Tick length (norm=128)", "Длина тика (норма=128)"},                                           // 484
    {"Rise", "Подъем"},                                                                             // 485
    {"Fall", "Спад"},                                                                               // 486
    {"Fall = Rise", "Спад = Подъем"},                                                               // 487
    {"Octave", "Октава"},                                                                           // 488
    {"Ignore eff.31 after last Note OFF", "Игнорировать эфф.31 после последнего Note OFF"},         // 489
    {"Jump to RL pattern after last Note OFF", "Перейти к паттерну RL после последнего Note OFF"},  // 490
    {"Adjust to specified length (without resampling)",
     "Подогнать под заданную длину (без передискретизации)"},  // 491
};

}  // namespace

// Returns the stored pointer itself, without a copy. It points to a string literal, so it stays
// valid for the whole run and must be neither freed nor written to. The locale plays no part here,
// which makes the result depend on the two arguments alone. Null has two meanings: the number is
// out of range, or the entry has no string in the language asked for. With 483, for example,
// russian = 0 gives the list of format names and russian = 1 gives null.
const char* psynth_text_lang(int n, int russian) {
    // Both ends need the test because n is signed: -1 would read before the table, and n equal to
    // PSYNTH_TEXT_COUNT would read one entry past its end. The last number accepted is
    // PSYNTH_TEXT_COUNT - 1.
    if (n < 0 || n >= PSYNTH_TEXT_COUNT) return nullptr;
    // Any nonzero value selects Russian, not just 1. There is no fallback to English at this
    // point, so a caller can tell that a translation is absent; one that only wants something to
    // show can use psynth_text or ask again with russian = 0.
    return russian ? g_texts[n].ru : g_texts[n].en;
}

// Chooses the language by itself and differs from psynth_text_lang in falling back to English for
// each entry separately, so one untranslated text does not affect its neighbours. The language is
// asked for on each call and not kept here, so strings fetched earlier stay in the language they
// were fetched in. Under a Russian locale, 80 gives the Russian word for volume, while 483 gives
// the English list because its Russian side is null. The pointer belongs to the table and must not
// be freed.
const char* psynth_text(int n) {
    // Has to come before any use of g_texts[n], including the look at the Russian side in the
    // language test below. Callers get null for a bad number, not an empty string, so a number
    // that may be out of range calls for a null test before the result is printed or measured.
    if (n < 0 || n >= PSYNTH_TEXT_COUNT) return nullptr;
    // Asked for only after the number has passed, so a bad number returns without touching the
    // locale. The string is only read within this call, and no pointer to it is kept.
    const char* lang = slocale_get_lang();
    // The order of the three tests matters. A null language must stop the line before strstr,
    // which may not be given a null pointer, and the Russian side is looked at last because it
    // only counts once Russian is wanted. The match is for "ru_" with the underscore, anywhere in
    // the string and in lower case: "ru_RU" selects Russian, while "en_US" or a bare "ru" goes on
    // to English.
    if (lang && strstr(lang, "ru_") && g_texts[n].ru) return g_texts[n].ru;
    // Reached in three cases: no language was reported, the language is not Russian, or it is
    // Russian but this entry has no Russian string. A third language would need its own test above
    // this line and its own field in text_entry, as everything not matched by then ends up in
    // English.
    return g_texts[n].en;
}
