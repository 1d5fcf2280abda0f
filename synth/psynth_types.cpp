// The module type table: every module type a net can hold, found by the
// name its handler answers. Slots 0, 11 and 32 stay empty; a slot is filled
// when its module type exists.
#include <cstring>

#include "synth/modules/psynth_modules.h"
#include "synth/psynth.h"
#include "synth/corvid.h"

// A type's slot is its position in this list, and psynth_get_module_type hands out entries by that
// position, so a type put in the middle would shift every later one. Empty slots need their
// nullptr to hold the place.
static const psynth_handler g_module_types[PSYNTH_MODULE_TYPES] = {
    nullptr,  // 0
    // 1..10: sound generators
    psynth_analog_generator, psynth_drumsynth, psynth_fm, psynth_fmx, psynth_generator, psynth_input,
    psynth_kicker, psynth_vorbis_player, psynth_sampler, psynth_spectravoice,
    nullptr,  // 11
    // 12..31: effects
    psynth_amplifier, psynth_compressor, psynth_dc_blocker, psynth_delay, psynth_distortion,  // 12..16
    psynth_echo, psynth_eq, psynth_fft, psynth_filter, psynth_filter_pro, psynth_flanger,
    psynth_lfo,   // 17..23
    psynth_loop,  // 24
    psynth_modulator, psynth_pitch_shifter, psynth_reverb, psynth_smooth, psynth_vocal_filter, psynth_vibrato,
    psynth_waveshaper,  // 25..31
    nullptr,            // 32
    // 33..44: controllers and utilities
    psynth_adsr, psynth_ctl2note, psynth_feedback, psynth_glide, psynth_gpio,                        // 33..37
    psynth_metamodule, psynth_multictl, psynth_multisynth, psynth_pitch2ctl, psynth_pitch_detector,  // 38..42
    psynth_sound2ctl, psynth_velocity2ctl,                                                           // 43..44
};

psynth_handler psynth_get_module_type(int slot) {
    if (slot < 0 || slot >= PSYNTH_MODULE_TYPES) return nullptr;
    return g_module_types[slot];
}

// Asks each handler for its name with a GET_NAME event and module number -1, and returns the first
// handler whose answer matches. With a null table or no match the result is
// psynth_default_handler, so a caller can't tell an unknown name by testing for null.
psynth_handler psynth_find_module_type_in(const psynth_handler* table, int count, const char* name,
                                          psynth_net* net) {
    for (int i = 0; table && i < count; i++) {
        psynth_handler h = table[i];
        if (!h) continue;
        psynth_event e{};
        e.command = PSYNTH_CMD_GET_NAME;
        const char* type_name = (const char*)(intptr_t)h(-1, &e, net);
        // A null name matches a handler that answers with a null name; strcmp runs only when both
        // strings exist.
        if (!name ? !type_name : (type_name && strcmp(type_name, name) == 0)) return h;
    }
    return psynth_default_handler;
}

// Without an engine the handlers are queried with a null net.
psynth_handler psynth_find_module_type(const char* name, corvid_engine* engine) {
    return psynth_find_module_type_in(g_module_types, PSYNTH_MODULE_TYPES, name,
                                      engine ? engine->net : nullptr);
}
