// Interface texts: the string table in English and Russian, and colours as
// text ("#rrggbb"). Entries that start with '!' are message-dialog texts;
// ';' separates dialog buttons and '\n' lines or the items of a choice.
// The theme reads its colours through this file, so every program with the
// window manager links the real table rather than a lesser stand-in.
#include <cstdio>
#include <cstring>

#include "base/sprofile.h"
#include "wm/dialogs.h"
#include "wm/theme.h"

// Hands out interface texts by number and converts colours between text and wm_color. Two parallel
// constant tables hold the texts, and wm_ui_string picks one of them on each call from the
// language that slocale_get_lang reports. In the other half, wm_color_from_string sends text
// through wm_parse_color into a wm_color, while wm_color_to_string goes the opposite way, from
// numbers to text. The functions keep no state of their own, so they can be called in any order.
#define WM_UI_STRINGS 149

// A text's position is its number, so an entry put in the middle shifts the numbers of those after
// it. Add at the end, in both tables, and raise WM_UI_STRINGS: an entry too many does not compile,
// but one too few leaves a null at the end. Count entries, not lines: number 84 is two literals
// joined into one. Equal English texts keep separate numbers because the Russian may differ, as
// with 27 and 28.
static const char* const g_en[WM_UI_STRINGS] = {
    "OK",  // 0
    "OK;Cancel",
    "Cancel",
    "Yes;No",
    "Yes",
    "YES",
    "No",
    "NO",
    "ON",
    "OFF",
    "Close",  // 10
    "Reset",
    "Reset all",
    "Load",
    "Save",
    "Info",
    "Auto",
    "Find",
    "Edit",
    "New",
    "Delete",  // 20
    "DELETE",
    "Rename",
    "RENAME FILE",
    "RENAME DIRECTORY",
    "Cut",
    "Cut",
    "Copy",
    "Copy",
    "Copy all",
    "Paste",  // 30
    "Paste",
    "Create directory",
    "DELETE DIRECTORY",
    "Delete current directory",
    "DELETE CURRENT DIRECTORY",
    "RECURSIVELY",
    "Are you sure you want to perform the following operation?",
    "Error",
    "not found",
    "Log",  // 40
    "Save log",
    "Send log",
    "System export",
    "Open in...",
    "System import",
    "Select file to export",
    "Apply",
    "Apply",
    "ms",
    "s",  // 50
    "m",
    "min",
    "h",
    "Hz",
    "Inch",
    "dB",
    "bit",
    "bytes",
    "Preferences",
    "!Some preferences changed.\nYou must restart the program to apply these changes.\nRestart now?",  // 60
    "Main",
    "Interface",
    "Audio",
    "Video",
    "Camera",
    "Camera",
    "Back",
    "Front",
    "Max FPS",
    "Rotation",  // 70
    "Rotation (counterclockwise)",
    "Camera rotation",
    "Cam rotation (counterclockwise)",
    "Camera mode",
    "Double click",
    "Control type",
    "Fingers",
    "Pen or Mouse",
    "Zoom buttons",
    "Zoom buttons",  // 80
    "Text keyboard",
    "Hide system bars",
    "Low resolution",
    "The screen resolution has been changed. To apply the new settings, you need to restart the application "
    "(force quit and reopen)",
    "Window parameters",
    "Default window width:",
    "Default window height:",
    "Fullscreen",
    "Select a color theme",
    "Set UI scale",  // 90
    "Shortcuts",
    "Shortcuts",
    "Scale",
    "Color theme",
    "!You must restart the program to see the new color theme.\nRestart now?",
    "Fonts",
    "Middle mono (pat.editor)",
    "Big (main)",
    "Small (controllers)",
    "High resolution fonts",  // 100
    "Fractional font scaling",
    "Language",
    "Driver",
    "Output",
    "Input",
    "Buffer",
    "Sample rate",
    "Device",
    "Input device",
    "Audio buffer size",  // 110
    "ASIO options",
    "First output channel:",
    "First input channel:",
    "Options",
    "Additional options",
    "Add. ASIO options",
    "Minimize system signal processing",
    "Current driver",
    "Current sample rate",
    "Current latency",  // 120
    "Action:",
    "Shortcuts (kbd+MIDI):",
    "Shortcut",
    "Reset to defaults",
    "Enter the shortcut",
    "Auto scale",
    "PPI (Pixels Per Inch)",
    "Button scale (norm.=256)",
    "Font scale (norm.=256)",
    "Button",  // 130
    "Red",
    "Green",
    "Blue",
    "Hide recent files",
    "Show hidden files",
    "Clear settings",
    "!Clear all settings?\n(the app will restart)",
    "Broad access to files",
    "OFF\nON",
    "Auto\nON\nOFF",  // 140
    "Auto\nYES\nNO",
    "Auto\nFingers\nPen or Mouse",
    "Name:",
    "Path:",
    "Recent:",
    "!Please enter the file name",
    "!The file is empty or does not exist",
    "Overwrite",  // 148
};

// Index 0 has no Russian entry: "OK" is the same in both.
static const char* const g_ru[WM_UI_STRINGS] = {
    nullptr,
    "OK;Отмена",
    "Отмена",
    "Да;Нет",
    "Да",
    "ДА",
    "Нет",
    "НЕТ",
    "ВКЛ",
    "ВЫКЛ",
    "Закрыть",  // 10
    "Сброс",
    "Сбросить всё",
    "Загрузить",
    "Сохранить",
    "Инфо",
    "Авто",
    "Найти",
    "Правка",
    "Новый",
    "Удалить",  // 20
    "УДАЛИТЬ",
    "Переименовать",
    "ПЕРЕИМЕНОВАТЬ ФАЙЛ",
    "ПЕРЕИМЕНОВАТЬ ПАПКУ",
    "Вырезать",
    "Вырезать",
    "Копировать",
    "Скопировать",
    "Копировать всё",
    "Вставить",  // 30
    "Вставить",
    "Создать папку",
    "УДАЛИТЬ ПАПКУ",
    "Удалить текущую папку",
    "УДАЛИТЬ ТЕКУЩУЮ ПАПКУ",
    "РЕКУРСИВНО",
    "Вы уверены, что хотите выполнить эту операцию?",
    "Ошибка",
    "не найден",
    "Лог",  // 40
    "Сохранить лог",
    "Послать лог",
    "Системный экспорт",
    "Открыть в...",
    "Системный импорт",
    "Выберите файл для экспорта",
    "Применить",
    "Применить",
    "мс",
    "с",  // 50
    "м",
    "мин",
    "ч",
    "Гц",
    "Дюйм",
    "дБ",
    "бит",
    "байт",
    "Настройки",
    "!Некоторые настройки изменены.\nЧтобы применить их, нужно перезапустить программу.\nПерезапустить "
    "сейчас?",  // 60
    "Основные",
    "Интерфейс",
    "Звук",
    "Видео",
    "Камера",
    "Камера",
    "Задняя",
    "Передняя",
    "Макс. FPS",
    "Поворот",  // 70
    "Поворот (против часовой)",
    "Поворот камеры",
    "Поворот камеры (против час.)",
    "Режим камеры",
    "Двойной щелчок",
    "Тип управления",
    "Пальцы",
    "Перо или мышь",
    "Кнопки масштаба",
    "Кнопки масштаба",  // 80
    "Текстовая клавиатура",
    "Скрыть системные панели",
    "Низкое разрешение",
    "Разрешение экрана изменено. Чтобы применить новые настройки, нужно перезапустить приложение "
    "(закрыть его принудительно и открыть снова)",
    "Параметры окна",
    "Ширина окна по умолчанию:",
    "Высота окна по умолчанию:",
    "Полный экран",
    "Установка цветовой схемы",
    "Масштабирование интерфейса",  // 90
    "Сочетания клавиш",
    "Сочетания клавиш (shortcuts)",
    "Масштаб",
    "Цветовая схема",
    "!Чтобы увидеть новую цветовую схему, нужно перезапустить программу.\nПерезапустить сейчас?",
    "Шрифты",
    "Средний моноширинный (ред. паттернов)",
    "Крупный (основной)",
    "Мелкий (контроллеры)",
    "Шрифты высокого разрешения",  // 100
    "Дробное масштабирование шрифтов",
    "Язык",
    "Драйвер",
    "Выход",
    "Вход",
    "Буфер",
    "Частота дискретизации",
    "Устройство",
    "Устройство ввода",
    "Размер аудиобуфера",  // 110
    "Параметры ASIO",
    "Первый канал выхода:",
    "Первый канал входа:",
    "Параметры",
    "Дополнительные параметры",
    "Доп. параметры ASIO",
    "Минимизировать системную обработку сигнала",
    "Текущий драйвер",
    "Текущая частота дискретизации",
    "Текущая задержка",  // 120
    "Действие:",
    "Сочетания (клав.+MIDI):",
    "Сочетание",
    "По умолчанию",
    "Введите сочетание клавиш",
    "Автомасштаб",
    "PPI (пикселей на дюйм)",
    "Масштаб кнопок (норм.=256)",
    "Масштаб шрифта (норм.=256)",
    "Кнопка",  // 130
    "Красный",
    "Зелёный",
    "Синий",
    "Скрыть недавние файлы",
    "Показать скрытые файлы",
    "Сбросить настройки",
    "!Сбросить все настройки?\n(приложение перезапустится)",
    "Широкий доступ к файлам",
    "ВЫКЛ\nВКЛ",
    "Авто\nВКЛ\nВЫКЛ",  // 140
    "Авто\nДА\nНЕТ",
    "Авто\nПальцы\nПеро или мышь",
    "Имя:",
    "Путь:",
    "Недавние:",
    "!Введите имя файла",
    "!Файл пуст или не существует",
    "Записать поверх",  // 148
};

// Returns a pointer into the constant tables, which the caller must not free or write to. A number
// outside 0 to 148 gives null. The language is asked for on each call, so a change of language
// shows at the next call, while pointers fetched earlier keep the old text.
const char* wm_ui_string(int index) {
    if (index < 0 || index >= WM_UI_STRINGS) return nullptr;
    // Number 0 must not reach the Russian table, whose first entry is null.
    if (index >= 1) {
        const char* lang = slocale_get_lang();
        // Looks for "ru_" anywhere in the language name: "ru_RU" selects Russian, while a bare
        // "ru" or a null name falls through to English.
        if (lang && strstr(lang, "ru_")) return g_ru[index];
    }
    return g_en[index];
}

// Expects a hex digit and does not reject other characters. Both cases work: 'A' gives 65 - 65 +
// 10 = 10 and 'a' gives 97 - 87 = 10.
static int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return c - 87;  // 'a' to 'f' give 10 to 15
}

// Returns the length of the text, not a success flag; null text returns 0. Any of the three result
// pointers may be null and is then skipped. Text of six characters or fewer gives white but still
// returns its length, so "#fff" returns 4 with 255, 255, 255.
int wm_parse_color(const char* text, uint8_t* red, uint8_t* green, uint8_t* blue) {
    if (!text) {
        if (red) *red = 255;
        if (green) *green = 255;
        if (blue) *blue = 255;
        return 0;
    }
    int len = (int)strlen(text);
    int r = 255, g = 255, b = 255;
    // More than six characters guarantees that t[1] to t[6] exist. "#ff8000" gives r = 15 * 16 +
    // 15 = 255, g = 8 * 16 + 0 = 128 and b = 0. Characters after the seventh count in the returned
    // length but do not affect the colour.
    if (len > 6) {
        // The first character is skipped whatever it is ('#' normally).
        const unsigned char* t = (const unsigned char*)text;
        r = hex_digit(t[1]) * 16 + hex_digit(t[2]);
        g = hex_digit(t[3]) * 16 + hex_digit(t[4]);
        b = hex_digit(t[5]) * 16 + hex_digit(t[6]);
    }
    if (red) *red = (uint8_t)r;
    if (green) *green = (uint8_t)g;
    if (blue) *blue = (uint8_t)b;
    return len;
}

// Null or short text gives white. The three locals need no starting values because wm_parse_color
// writes all of them on both of its paths.
wm_color wm_color_from_string(const char* text) {
    uint8_t r, g, b;
    wm_parse_color(text, &r, &g, &b);
    return wm_get_color(r, g, b);
}

// Keeps each component to two hex digits in wm_color_to_string: 300 becomes 255 and prints as
// "ff", -5 becomes 0 and prints as "00". Without it a negative int would print as eight digits.
static int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

void wm_color_to_string(char* buffer, size_t size, int red, int green, int blue) {
    if (!buffer || size == 0) return;
    // "#rrggbb" takes seven characters and the terminator. A smaller buffer gets empty text
    // instead of a cut colour.
    if (size < 8) {
        buffer[0] = 0;
        return;
    }
    // 255, 128, 0 gives "#ff8000", which wm_parse_color reads back to the same three values.
    snprintf(buffer, size, "#%02x%02x%02x", clamp255(red), clamp255(green), clamp255(blue));
}
