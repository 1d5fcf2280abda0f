// The "GPIO" module type: addresses the general-purpose pins of a device
// board. This platform has no pin access, so the module only keeps its
// controllers and the pins they select: projects made on boards with pins
// load and save unchanged, and it renders no sound and sends no notes.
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

int64_t psynth_gpio(int32_t mod_num, psynth_event* e, psynth_net* net) {
    switch (e->command) {
    case PSYNTH_CMD_GET_DATA_SIZE: return sizeof(gpio_data);
    case PSYNTH_CMD_GET_NAME: return psynth_fx_text("GPIO");
    case PSYNTH_CMD_GET_INFO:
        return psynth_fx_info(
            "With this module you can use the General-Purpose Input/Output pins of the device "
            "board. For example, you can send some signals to the LEDs, or receive the ON/OFF "
            "messages from the buttons.\nRequirements: Linux with GPIO Sysfs Interface enabled.",
            "При помощи этого модуля можно, например, посылать сигналы на внешние светодиоды, или "
            "опрашивать кнопки, подключенные к \"ногам\" GPIO на системной плате.\nДля работы "
            "модуля нужен Linux со включенным интерфейсом GPIO.");
    case PSYNTH_CMD_GET_COLOR: return psynth_fx_text("#847FFF");
    case PSYNTH_CMD_GET_INPUTS:
    case PSYNTH_CMD_GET_OUTPUTS: return 1;
    case PSYNTH_CMD_GET_FLAGS: return PSYNTH_FLAG_EFFECT;
    case PSYNTH_CMD_GET_FLAGS2: return 0;
    default: break;
    }
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    gpio_data* d = m ? (gpio_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
    case PSYNTH_CMD_INIT:
        psynth_reserve_ctls(mn, 7, net);
        psynth_register_ctl(mn, psynth_text(214), psynth_text(0), 0, 1, 0, 1, &d->out, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(215), "", 0, 256, 0, 1, &d->out_pin, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(216), "%", 0, 100, 50, 0, &d->out_threshold, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(217), psynth_text(0), 0, 1, 0, 1, &d->in, -1, 1, net);
        psynth_register_ctl(mn, psynth_text(218), "", 0, 256, 0, 1, &d->in_pin, -1, 1, net);
        psynth_register_ctl(mn, psynth_text(219), "", 0, 128, 0, 1, &d->in_note, -1, 1, net);
        psynth_register_ctl(mn, psynth_text(220), "%", 0, 100, 100, 0, &d->in_amp, -1, 1, net);
        d->cur_out_pin = -1;
        d->cur_in_pin = -1;
        return 1;
    case PSYNTH_CMD_CLEAN:
    case PSYNTH_CMD_CLOSE: return 1;
    case PSYNTH_CMD_RENDER:
        // Nothing drives or reads a pin here; only the selection is kept.
        d->cur_out_pin = d->out ? d->out_pin : -1;
        d->cur_in_pin = d->in ? d->in_pin : -1;
        return 0;
    default: return 0;
    }
}
