// The built-in handler table, indexed by built-in number. Each family of
// built-ins fills its own entries when the program starts; entries of
// built-ins not linked in stay null, which the interpreter treats as a call
// that logs an error and gives integer 0.
#include <cstring>

#include "base/smem.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_vm.h"
#include "script/tur_vocab.h"

tur_builtin_fn tur_builtin_handlers[TUR_BUILTINS] = {};

tur_bi_text::tur_bi_text(int32_t number, tur_vm* vm, bool own) {
    s = tur_vm_container_to_cstring(number, &must_free, vm);
    if (own && s && !must_free) {
        s = smem_strdup(s);
        must_free = s != nullptr;
    }
}

tur_bi_text::~tur_bi_text() {
    if (must_free) smem_free(s);
}

namespace {

#define N0 TUR_BIT_NAME(0)
#define N1 TUR_BIT_NAME(1)
#define N2 TUR_BIT_NAME(2)
#define W TUR_BIT_WAITS
#define L TUR_BIT_LONG

// Built-ins that take a file name, wait, or work in proportion to what
// they are given. The tests run each one of them so (a FIFO for every
// name, a large container for long work) beside threads that retire memory.
//
// What each mark means, and what it obliges the handler to:
// - N(k): parameter k is a name the file layer opens or changes. The name
//   is copied and the file used with nothing held (a FIFO or a slow disk
//   may take any time). Only these hand a program's text to
//   tur_vm_make_full_path or the file layer.
// - W: some path of the built-in reaches a blocking primitive (swait.h):
//   a sleep, a semaphore, another thread's end, a stream that may block or
//   its turn, the open of a file that is not a regular one. That covers
//   waits met only now and then: a stream the program opened on a pipe
//   (feof, ftell, fseek), a handed-in file, a MIDI port's unpublishing
//   that waits out a JACK cycle, a removed engine object (a MIDI client)
//   whose thread is joined. The wait happens with nothing held.
// - L: its work grows with a container, a text, a song or a file; more
//   than a second of a thread's time is possible on correct input. It
//   works inside a hold on the containers it uses, or passes quiescent
//   points. The GL texture upload of turo, gl_draw_arrays and
//   update_gl_data is the exception: it runs on the drawing thread with
//   the caller's other containers in hand, so it stays online; its length
//   is bounded by the largest texture the GL takes.
// Built-ins queueing synth events (cv_set_module_ctl_value and the like)
// wait for nothing: the render that applies them is marked. Checked builds
// see a built-in that does any of these without its mark (tur_reclaim.h).
const struct {
    const char* name;
    uint8_t traits;
} k_traits[] = {
    // Containers. Removing an engine object's container (a MIDI client)
    // closes the object, which may wait for its thread.
    {"remove", W},
    {"remove_with_alpha", W},
    {"resize", L},
    {"rotate", L},
    {"clean", L},
    {"clone", L},
    {"copy", L},
    {"get_proplist", L},
    {"remove_proplist", W | L},
    {"convert_type", L},
    {"zlib_pack", L},
    {"zlib_unpack", L},
    // Text and the log.
    {"num_to_str", L},
    {"strlen", L},
    {"strcat", L},
    {"strcmp", L},
    {"strstr", L},
    {"sprintf", L},
    {"sprintf2", L},
    {"printf", W | L},
    {"fprintf", W | L},
    {"logf", W | L},
    {"get_system_log", W | L},
    // Files.
    {"load", N0 | W | L},
    {"fload", W | L},
    {"save", N1 | W | L},
    {"fsave", W | L},
    {"get_real_path", N0},
    {"new_flist", N0 | W},
    {"get_file_size", N0 | W},  // a member of an archive on disk 0 is read from its stream
    {"get_file_format", N0 | W},
    {"remove_file", N0},
    {"rename_file", N0 | N1},
    {"copy_file", N0 | N1 | W},
    {"create_directory", N0},
    {"fopen", N0 | W},
    {"fopen_mem", 0},
    {"fclose", W | L},
    {"fputc", W},
    {"fputs", W | L},
    {"fwrite", W | L},
    {"fgetc", W},
    {"fgets", W | L},
    {"fread", W | L},
    {"fflush", W},
    {"feof", W},
    {"fseek", W},
    {"ftell", W},
    {"setxattr", N0},
    // Drawing.
    {"frame", W},
    {"vsync", W},
    {"clear_zbuf", L},
    {"clear", L},
    {"box", L},
    {"fbox", L},
    {"turo", L},
    {"triangles3d", L},
    {"sort_triangles3d", L},
    {"t_point", L},
    {"print", L},
    {"get_text_xsize", L},
    {"get_text_ysize", L},
    {"get_text_xysize", L},
    {"effector", L},
    {"color_gradient", L},
    {"split_rgb", L},
    {"split_ycbcr", L},
    {"update_gl_data", L},
    {"gl_draw_arrays", L},
    // Animation.
    {"unpack_frame", L},
    {"pack_frame", L},
    {"create_anim", L},
    {"play", L},
    // Sound, MIDI and the synth.
    {"set_audio_callback", W},
    {"enable_audio_input", W},
    {"midi_open_client", W},
    {"midi_close_client", W},
    {"midi_open_port", W},
    {"midi_reopen_port", W},
    {"midi_close_port", W},
    {"get_audio_sample_rate", W},  // may open and close the sound device
    {"cv_new", W},
    {"cv_remove", W},
    {"cv_render", W | L},
    {"cv_load", N1 | W},
    {"cv_fload", W},
    {"cv_save", N1 | W},
    {"cv_fsave", W},
    {"cv_play", W},
    {"cv_stop", W},
    {"cv_rewind", W},
    // A module with a thread of its own waits for it as it goes.
    {"cv_remove_module", W},
    {"cv_load_module", N1 | W},
    {"cv_fload_module", W},
    {"cv_sampler_load", N2 | W},
    {"cv_sampler_fload", W},
    {"cv_metamodule_load", N2 | W},
    {"cv_metamodule_fload", W},
    {"cv_vplayer_load", N2 | W},
    {"cv_vplayer_fload", W},
    // Time and threads.
    {"sleep", W},
    {"thread_destroy", W},
    {"mutex_lock", W},
    // Data processing.
    {"op_cn", L},
    {"op_cc", L},
    {"op_ccn", L},
    {"generator", L},
    {"wavetable_generator", L},
    {"sampler", L},
    {"envelope2p", L},
    {"gradient", L},
    {"fft", L},
    {"apply_filter", L},
    {"replace_values", L},
    {"copy_and_resize", L},
    {"conv_filter", L},
    // Dialogs and services.
    {"file_dialog", W},
    {"prefs_dialog", W},
    {"textinput_dialog", W},
    {"open_url", W},
    {"webserver_dialog", W},
    {"midiopt_dialog", W},
    {"system_copy", N0 | W},
    {"system_paste", W},
    {"send_file_to_gallery", N0 | W},
    {"export_import_file", N0 | W},
    {"open_app_state", W},
    {"close_app_state", W},
    {"wm_video_capture_start", W},
    {"wm_video_capture_stop", W},
};

#undef N0
#undef N1
#undef N2
#undef W
#undef L

struct table_filler {
    table_filler() {
        tur_bi_register_containers(tur_builtin_handlers);
        tur_bi_register_math(tur_builtin_handlers);
        tur_bi_register_strings(tur_builtin_handlers);
        tur_bi_register_files(tur_builtin_handlers);
        tur_bi_register_draw(tur_builtin_handlers);
        tur_bi_register_text(tur_builtin_handlers);
        tur_bi_register_effects(tur_builtin_handlers);
        tur_bi_register_cv(tur_builtin_handlers);
        tur_bi_register_cv_modules(tur_builtin_handlers);
        tur_bi_register_cv_patterns(tur_builtin_handlers);
        tur_bi_register_time(tur_builtin_handlers);
        tur_bi_register_audio(tur_builtin_handlers);
        tur_bi_register_gl(tur_builtin_handlers);
        tur_bi_register_anim(tur_builtin_handlers);
        tur_bi_register_system(tur_builtin_handlers);
        tur_bi_register_video(tur_builtin_handlers);
        tur_bi_register_data_ops(tur_builtin_handlers);
        tur_bi_register_data_gen(tur_builtin_handlers);
        tur_bi_register_data_filter(tur_builtin_handlers);
        for (const auto& t : k_traits)
            for (int i = 0; i < TUR_BUILTINS; i++)
                if (strcmp(tur_builtin_names[i], t.name) == 0) tur_builtin_traits[i] = t.traits;
    }
};
const table_filler g_filler;

}  // namespace
