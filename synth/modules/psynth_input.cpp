// The "Input" module type: brings the audio input that arrived with the
// render request (microphone or line-in) into the net, scaled by a volume.
#include <cstddef>
#include <cstring>

#include "base/sprofile.h"
#include "synth/corvid.h"
#include "synth/modules/psynth_modules.h"

// Copies interleaved input frames from the net into the module's separate output buffers, as
// floats. INIT asks the host to switch input on and CLOSE to switch it off; between them, each
// RENDER first matches the number of outputs to the channel setting, then fills one output at a
// time. With no input buffer or a volume of 0 it writes nothing and returns 0.
struct input_data {
    int32_t ctl_volume;
    int32_t ctl_channels;  // 0 mono, 1 stereo
};

static void input_host(int code, psynth_net* net) {
    if (net && net->engine) corvid_host_call(code, net->engine);
}

static int64_t input_render(uint32_t mod_num, input_data* d, psynth_net* net) {
    if (!net->in_buf || d->ctl_volume == 0) return 0;
    const int want = d->ctl_channels ? 2 : 1;
    psynth_module* m = psynth_get_module(mod_num, net);
    // The outputs follow the controller at render time. The module is looked up again after the
    // change, so nothing below relies on the pointer obtained before it.
    if (m->output_channels != want) {
        psynth_set_number_of_outputs(want, mod_num, net);
        m = psynth_get_module(mod_num, net);
    }
    const int n = m->frames, o = m->offset;
    const int in_ch = net->in_channels > 0 ? net->in_channels : 1;
    const int vol = d->ctl_volume;
    for (int i = 0; i < m->output_channels && i < 2; i++) {
        float* out = m->out_bufs[i];
        if (!out) continue;
        // Mono input feeding two outputs: the second repeats the first, which already has the
        // volume applied. This works only because output 0 is filled before output 1.
        if (i > 0 && i >= in_ch) {
            memmove(out + o, m->out_bufs[i - 1] + o, sizeof(float) * (size_t)n);
            continue;
        }
        // The offset counts frames in the input as well as the output. With offset 64 and two
        // input channels, channel 1 starts at input index 64 * 2 + 1 = 129.
        if (net->in_type == 1) {
            const int16_t* in = (const int16_t*)net->in_buf;
            if (vol == 256) {
                for (int k = 0; k < n; k++) out[o + k] = (float)in[(o + k) * in_ch + i] / 32768.0f;
            } else {
                // A volume of 256 is unity. The product is formed in integers and fits: 1024 *
                // 32768 is 2^25. At volume 512, a sample of 16384 becomes 1.0.
                for (int k = 0; k < n; k++)
                    out[o + k] = (float)(vol * (int)in[(o + k) * in_ch + i]) / 256.0f / 32768.0f;
            }
        } else {
            const float* in = (const float*)net->in_buf;
            if (vol == 256) {
                for (int k = 0; k < n; k++) out[o + k] = in[(o + k) * in_ch + i];
            } else {
                const float g = (float)vol / 256.0f;
                for (int k = 0; k < n; k++) out[o + k] = in[(o + k) * in_ch + i] * g;
            }
            // A device or file may deliver NaN or infinity: not into the net.
            psynth_clear_nonfinite(out + o, n);
        }
    }
    return 1;
}

static const psynth_ctl_decl input_ctls[] = {
    {.name = 80, .min = 0, .max = 1024, .def = 256, .normal = 256, .field = offsetof(input_data, ctl_volume)},
    {.name = 98,
     .label = 2,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(input_data, ctl_channels)},
};

static const psynth_module_type input_type = {
    .name = "Input",
    .info = "Audio input (from microphone or Line-in)",
    .info_ru = "Input транслирует сигнал с микрофона или line-in входа",
    .color = "#009BFF",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .data_size = sizeof(input_data),
    PSYNTH_CTLS(input_ctls),
};

int64_t psynth_input(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Type queries are answered before the lookup, so they need no existing module.
    if (psynth_is_type_query(e)) return psynth_type_answer(&input_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    input_data* d = m ? (input_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            input_host(CORVID_HOST_INPUT_ON, net);
            return 1;
        case PSYNTH_CMD_CLOSE:
            input_host(CORVID_HOST_INPUT_OFF, net);
            return 0;
        case PSYNTH_CMD_RENDER:
            return input_render(mn, d, net);
        default:
            return 0;
    }
}
