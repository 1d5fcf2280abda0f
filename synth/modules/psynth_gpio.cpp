// The "GPIO" module type: addresses the general-purpose pins of a device
// board. This platform has no pin access, so the module only keeps its
// controllers and the pins they select: projects made on boards with pins
// load and save unchanged, and it renders no sound and sends no notes.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

struct gpio_data {
    int32_t out;
    int32_t out_pin;
    int32_t out_threshold;
    int32_t in;
    int32_t in_pin;
    int32_t in_note;
    int32_t in_amp;
    int32_t cur_out_pin;
    int32_t cur_in_pin;
};

static const psynth_ctl_decl gpio_ctls[] = {
    {.name = 214,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(gpio_data, out)},
    {.name = 215,
     .min = 0,
     .max = 256,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(gpio_data, out_pin)},
    {.name = 216,
     .label_str = "%",
     .min = 0,
     .max = 100,
     .def = 50,
     .field = offsetof(gpio_data, out_threshold)},
    {.name = 217,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(gpio_data, in)},
    {.name = 218,
     .min = 0,
     .max = 256,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(gpio_data, in_pin)},
    {.name = 219,
     .min = 0,
     .max = 128,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(gpio_data, in_note)},
    {.name = 220,
     .label_str = "%",
     .min = 0,
     .max = 100,
     .def = 100,
     .group = 1,
     .field = offsetof(gpio_data, in_amp)},
};

static const psynth_module_type gpio_type = {
    .name = "GPIO",
    .info =
        "With this module you can use the General-Purpose Input/Output pins of the device "
        "board. For example, you can send some signals to the LEDs, or receive the ON/OFF "
        "messages from the buttons.\nRequirements: Linux with GPIO Sysfs Interface enabled.",
    .info_ru =
        "При помощи этого модуля можно, например, посылать сигналы на внешние светодиоды, или "
        "опрашивать кнопки, подключенные к \"ногам\" GPIO на системной плате.\nДля работы "
        "модуля нужен Linux со включенным интерфейсом GPIO.",
    .color = "#847FFF",
    .inputs = 1,
    .outputs = 1,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(gpio_data),
    PSYNTH_CTLS(gpio_ctls),
};

int64_t psynth_gpio(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&gpio_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    gpio_data* d = m ? (gpio_data*)m->data : nullptr;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->cur_out_pin = -1;
            d->cur_in_pin = -1;
            return 1;
        case PSYNTH_CMD_CLEAN:
        case PSYNTH_CMD_CLOSE:
            return 1;
        case PSYNTH_CMD_RENDER:
            // Nothing drives or reads a pin here; only the selection is kept.
            d->cur_out_pin = d->out ? d->out_pin : -1;
            d->cur_in_pin = d->in ? d->in_pin : -1;
            return 0;
        default:
            return 0;
    }
}
