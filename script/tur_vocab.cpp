// The vocabulary of Turoscript: keywords, built-in function names in their
// numbered order, integer and float constants and the predefined variables,
// registered in the compiler's global table at the start of a compilation.
#include "script/tur_vocab.h"

#include <cstring>

// Holds the fixed vocabulary of the script language as constant tables and copies it into a symbol
// table. tur_vocab_register walks the tables in a set order and passes each name to add, stopping
// at the first failure. Integer constants go through container_value on the way, because some
// stand for containers supplied by the caller instead of fixed numbers. The listing functions at
// the end read the same tables and need no prior registration. In the array below position
// matters: the index of a name is the number registered for it, so "new" is 0 and moving an entry
// renumbers others.
const char* const tur_builtin_names[TUR_BUILTIN_NAMES] = {
    "new", "remove", "remove_with_alpha", "resize", "rotate", "clean", "clone", "copy", "get_size",
    "get_xsize", "get_ysize", "get_esize", "get_type", "get_flags", "set_flags", "reset_flags", "get_prop",
    "set_prop", "remove_prop", "remove_props", "get_proplist", "remove_proplist", "convert_type",
    "show_memory_debug_messages", "zlib_pack", "zlib_unpack", "num_to_str", "str_to_num", "strcat", "strcmp",
    "strlen", "strstr", "sprintf", "sprintf2", "printf", "fprintf", "logf", "get_log", "get_system_log",
    "load", "fload", "save", "fsave", "get_real_path", "new_flist", "remove_flist", "get_flist_name",
    "get_flist_type", "flist_next", "get_file_size", "get_file_format", "get_fformat_mime",
    "get_fformat_ext", "remove_file", "rename_file", "copy_file", "create_directory", "set_disk0",
    "get_disk0", "fopen", "fopen_mem", "fclose", "fputc", "fputs", "fwrite", "fgetc", "fgets", "fread",
    "feof", "fflush", "fseek", "ftell", "setxattr", "frame", "vsync", "set_pixel_size", "get_pixel_size",
    "set_screen", "get_screen", "set_zbuf", "get_zbuf", "clear_zbuf", "get_color", "get_red", "get_green",
    "get_blue", "get_blend", "transp", "get_transp", "clear", "dot", "dot3d", "get_dot", "get_dot3d", "line",
    "line3d", "box", "fbox", "turo", "triangles3d", "sort_triangles3d", "set_key_color", "get_key_color",
    "set_alpha", "get_alpha", "print", "get_text_xsize", "get_text_ysize", "get_text_xysize", "set_font",
    "get_font", "effector", "color_gradient", "split_rgb", "split_ycbcr", "set_gl_callback",
    "remove_gl_data", "update_gl_data", "gl_draw_arrays", "gl_blend_func", "gl_bind_framebuffer",
    "gl_bind_texture", "gl_get_int", "gl_get_float", "gl_new_prog", "gl_use_prog", "gl_uniform",
    "gl_uniform_matrix", "unpack_frame", "pack_frame", "create_anim", "remove_anim", "clone_frame",
    "remove_frame", "play", "stop", "video_open", "video_close", "video_start", "video_stop",
    "video_set_props", "video_get_props", "video_capture_frame", "t_reset", "t_rotate", "t_translate",
    "t_scale", "t_push_matrix", "t_pop_matrix", "t_get_matrix", "t_set_matrix", "t_mul_matrix", "t_point",
    "set_audio_callback", "enable_audio_input", "get_audio_sample_rate", "get_note_freq", "midi_open_client",
    "midi_close_client", "midi_get_device", "midi_open_port", "midi_reopen_port", "midi_close_port",
    "midi_get_event", "midi_get_event_time", "midi_next_event", "midi_send_event", "cv_new", "cv_remove",
    "cv_get_sample_rate", "cv_render", "cv_lock", "cv_unlock", "cv_load", "cv_fload", "cv_save", "cv_fsave",
    "cv_play", "cv_stop", "cv_pause", "cv_resume", "cv_sync_resume", "cv_set_autostop", "cv_get_autostop",
    "cv_get_status", "cv_rewind", "cv_volume", "cv_set_event_t", "cv_send_event", "cv_get_current_line",
    "cv_get_current_line2", "cv_get_current_signal_level", "cv_get_name", "cv_set_name",
    "cv_get_base_version", "cv_get_bpm", "cv_get_tpl", "cv_get_length_frames", "cv_get_length_lines",
    "cv_get_time_map", "cv_new_module", "cv_remove_module", "cv_connect_module", "cv_disconnect_module",
    "cv_load_module", "cv_fload_module", "cv_sampler_load", "cv_sampler_fload", "cv_sampler_par",
    "cv_metamodule_load", "cv_metamodule_fload", "cv_vplayer_load", "cv_vplayer_fload",
    "cv_get_number_of_modules", "cv_find_module", "cv_selected_module", "cv_get_module_flags",
    "cv_get_module_inputs", "cv_get_module_outputs", "cv_get_module_type", "cv_get_module_name",
    "cv_set_module_name", "cv_get_module_xy", "cv_set_module_xy", "cv_get_module_color",
    "cv_set_module_color", "cv_get_module_finetune", "cv_set_module_finetune", "cv_set_module_relnote",
    "cv_get_module_scope", "cv_module_curve", "cv_get_number_of_module_ctls", "cv_get_module_ctl_name",
    "cv_get_module_ctl_value", "cv_set_module_ctl_value", "cv_get_module_ctl_min", "cv_get_module_ctl_max",
    "cv_get_module_ctl_offset", "cv_get_module_ctl_type", "cv_get_module_ctl_group", "cv_new_pattern",
    "cv_remove_pattern", "cv_get_number_of_patterns", "cv_find_pattern", "cv_get_pattern_x",
    "cv_get_pattern_y", "cv_set_pattern_xy", "cv_get_pattern_tracks", "cv_get_pattern_lines",
    "cv_set_pattern_size", "cv_get_pattern_name", "cv_set_pattern_name", "cv_get_pattern_data",
    "cv_set_pattern_event", "cv_get_pattern_event", "cv_pattern_mute", "start_timer", "get_timer",
    "get_year", "get_month", "get_day", "get_hours", "get_minutes", "get_seconds", "get_ticks", "get_tps",
    "sleep", "get_event", "set_quit_action", "thread_create", "thread_destroy", "mutex_create",
    "mutex_destroy", "mutex_lock", "mutex_trylock", "mutex_unlock", "acos", "acosh", "asin", "asinh", "atan",
    "atanh", "atan2", "ceil", "cos", "cosh", "exp", "exp2", "expm1", "abs", "floor", "mod", "log", "log2",
    "log10", "pow", "sin", "sinh", "sqrt", "tan", "tanh", "rand", "rand_seed", "xoshiro256_new",
    "xoshiro256_seed", "xoshiro256_next", "reinterpret_type", "op_cn", "op_cc", "op_ccn", "generator",
    "wavetable_generator", "sampler", "envelope2p", "gradient", "fft", "new_filter", "remove_filter",
    "init_filter", "reset_filter", "apply_filter", "replace_values", "copy_and_resize", "conv_filter",
    "file_dialog", "prefs_dialog", "textinput_dialog", "open_url", "dlopen", "dlclose", "dlsym", "dlcall",
    "system", "argc", "argv", "exit", "webserver_dialog", "midiopt_dialog", "system_copy", "system_paste",
    "send_file_to_gallery", "export_import_file", "set_audio_play_status", "get_audio_event",
    "open_app_state", "close_app_state", "wm_video_capture_start", "wm_video_capture_stop",
    "wm_video_capture_get_ext", "wm_video_capture_encode",
};

namespace {

// Pairs a reserved word with its token code. Several words may share one code, which is how
// synonyms are made.
struct keyword {
    const char* name;
    // Passed to add as the symbol type itself, not as a value, so a keyword is told apart from
    // other symbols by its type alone.
    int32_t type;
};

// "go" and "goto" both carry TUR_KW_GO, so their table entries differ only in name. A new synonym
// needs just another row here, because registration loops over the whole array.
const keyword k_keywords[] = {
    {"while", TUR_KW_WHILE},       {"for", TUR_KW_FOR},         {"break", TUR_KW_BREAK},
    {"break2", TUR_KW_BREAK2},     {"break3", TUR_KW_BREAK3},   {"break4", TUR_KW_BREAK4},
    {"breakall", TUR_KW_BREAKALL}, {"continue", TUR_KW_CONTINUE}, {"if", TUR_KW_IF},
    {"else", TUR_KW_ELSE},         {"go", TUR_KW_GO},           {"goto", TUR_KW_GO},
    {"ret", TUR_KW_RET},           {"div", TUR_KW_DIV},         {"fn", TUR_KW_FN},
    {"include", TUR_KW_INCLUDE},   {"halt", TUR_KW_HALT},
};

// One named integer. The number comes either from the row itself or, when container is not
// negative, from the caller's tur_vocab_containers.
struct int_const {
    const char* name;
    // Used for registration only when container is negative. Rows tied to a container hold -1
    // here, and tur_vocab_int_consts reports that -1 for them.
    int32_t value;
    // Valid indices are 0 to 6, matching the order of the local array in container_value. Nothing
    // checks the upper bound there, so a new container needs a new slot in that array as well.
    int32_t container;  // index into the containers made by the compilation, or -1
};

// In registration order; WINDOW_ZSIZE is registered with the predefined
// variables and skipped here.
const int_const k_ints[] = {
    // files
    {"FOPEN_MAX", 253, -1},
    {"SEEK_CUR", 1, -1},
    {"SEEK_END", 2, -1},
    {"SEEK_SET", 0, -1},
    {"EOF", -1, -1},
    {"STDIN", 256, -1},
    {"STDOUT", 255, -1},
    {"STDERR", 254, -1},
    // compression levels of `zlib_pack`
    {"Z_NO_COMPRESSION", 0, -1},
    {"Z_BEST_SPEED", 1, -1},
    {"Z_BEST_COMPRESSION", 9, -1},
    {"Z_DEFAULT_COMPRESSION", -1, -1},
    // container flags
    {"GL_MIN_LINEAR", 8, -1},
    {"GL_MAG_LINEAR", 16, -1},
    {"GL_NO_XREPEAT", 32, -1},
    {"GL_NO_YREPEAT", 64, -1},
    {"GL_NICEST", 128, -1},
    {"GL_NO_ALPHA", 256, -1},
    {"GL_NPOT", 4096, -1},
    {"CFLAG_INTERP", 8192, -1},
    // `copy` flags
    {"COPY_NO_AUTOROTATE", 1, -1},
    {"COPY_CLIPPING", 2, -1},
    // resize and interpolation modes of `resize` and `copy_and_resize`
    {"RESIZE_INTERP1", 1, -1},
    {"RESIZE_INTERP2", 2, -1},
    {"RESIZE_UNSIGNED_INTERP2", 34, -1},
    {"RESIZE_COLOR_INTERP1", 1, -1},
    {"RESIZE_COLOR_INTERP2", 18, -1},
    // convolution filter flags
    {"CONV_FILTER_COLOR", 1, -1},
    {"CONV_FILTER_BORDER_EXTEND", 0, -1},
    {"CONV_FILTER_BORDER_SKIP", 16, -1},
    {"CONV_FILTER_UNSIGNED", 256, -1},
    // colours, red in the low byte
    {"ORANGE", 1081599, -1},
    {"ORANJ", 1081599, -1},
    {"BLACK", 0, -1},
    {"WHITE", 16777215, -1},
    {"SNEG", 16777215, -1},
    {"YELLOW", 65535, -1},
    {"SUN", 65535, -1},
    {"RED", 255, -1},
    {"GREEN", 65280, -1},
    {"ZELEN", 65280, -1},
    {"BLUE", 16711680, -1},
    // text alignment
    {"TOP", 1, -1},
    {"BOTTOM", 2, -1},
    {"LEFT", 4, -1},
    {"RIGHT", 8, -1},
    // `effector` kinds
    {"EFF_NOISE", 0, -1},
    {"EFF_SPREAD_LEFT", 1, -1},
    {"EFF_SPREAD_RIGHT", 2, -1},
    {"EFF_SPREAD_UP", 3, -1},
    {"EFF_SPREAD_DOWN", 4, -1},
    {"EFF_VBLUR", 6, -1},
    {"EFF_HBLUR", 5, -1},
    {"EFF_COLOR", 7, -1},
    // video
    {"VIDEO_PROP_FRAME_WIDTH", 1, -1},
    {"VIDEO_PROP_FRAME_HEIGHT", 2, -1},
    {"VIDEO_PROP_FPS", 4, -1},
    {"VIDEO_PROP_FOCUS_MODE", 5, -1},
    {"VIDEO_PROP_ORIENTATION", 7, -1},
    {"VIDEO_FOCUS_MODE_AUTO", 0, -1},
    {"VIDEO_FOCUS_MODE_CONTINUOUS", 1, -1},
    {"VIDEO_OPEN_FLAG_READ", 1, -1},
    {"VIDEO_OPEN_FLAG_WRITE", 2, -1},
    {"VIDEO_CAPTURE_FLAG_NO_AUTOROTATE", 1, -1},
    {"WM_VIDEO_CAPTURE_FLAG_AUDIO_FROM_INPUT", 1, -1},
    // OpenGL primitives, the OpenGL ES values
    {"GL_POINTS", 0, -1},
    {"GL_LINE_STRIP", 3, -1},
    {"GL_LINE_LOOP", 2, -1},
    {"GL_LINES", 1, -1},
    {"GL_TRIANGLE_STRIP", 5, -1},
    {"GL_TRIANGLE_FAN", 6, -1},
    {"GL_TRIANGLES", 4, -1},
    // OpenGL blend factors, the OpenGL ES values
    {"GL_ZERO", 0, -1},
    {"GL_ONE", 1, -1},
    {"GL_SRC_COLOR", 768, -1},
    {"GL_ONE_MINUS_SRC_COLOR", 769, -1},
    {"GL_DST_COLOR", 774, -1},
    {"GL_ONE_MINUS_DST_COLOR", 775, -1},
    {"GL_SRC_ALPHA", 770, -1},
    {"GL_ONE_MINUS_SRC_ALPHA", 771, -1},
    {"GL_DST_ALPHA", 772, -1},
    {"GL_ONE_MINUS_DST_ALPHA", 773, -1},
    {"GL_SRC_ALPHA_SATURATE", 776, -1},
    // OpenGL drawing options, built-in shaders and targets
    {"GL_BFB_IDENTITY_MATRIX", 1, -1},
    {"GL_SHADER_SOLID", -1, -1},
    {"GL_SHADER_GRAD", -2, -1},
    {"GL_SHADER_TEX_ALPHA_SOLID", -3, -1},
    {"GL_SHADER_TEX_ALPHA_GRAD", -4, -1},
    {"GL_SHADER_TEX_RGB_SOLID", -5, -1},
    {"GL_SHADER_TEX_RGB_GRAD", -6, -1},
    {"OPENGL", 1, -1},
    {"GL_SCREEN", -2, -1},
    {"GL_ZBUF", -3, -1},
    // OpenGL limits to query, the OpenGL ES enum values
    {"GL_MAX_TEXTURE_SIZE", 3379, -1},
    {"GL_MAX_VERTEX_ATTRIBS", 34921, -1},
    {"GL_MAX_VERTEX_UNIFORM_VECTORS", 36347, -1},
    {"GL_MAX_VARYING_VECTORS", 36348, -1},
    {"GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS", 35660, -1},
    {"GL_MAX_TEXTURE_IMAGE_UNITS", 34930, -1},
    {"GL_MAX_FRAGMENT_UNIFORM_VECTORS", 36349, -1},
    // file formats, the `sfs_file_format` numbers
    {"FORMAT_RAW", 0, -1},
    {"FORMAT_WAVE", 1, -1},
    {"FORMAT_AIFF", 2, -1},
    {"FORMAT_OGG", 3, -1},
    {"FORMAT_MP3", 4, -1},
    {"FORMAT_FLAC", 5, -1},
    {"FORMAT_MIDI", 6, -1},
    {"FORMAT_CORVID", 7, -1},
    {"FORMAT_CORVIDMODULE", 8, -1},
    {"FORMAT_XM", 9, -1},
    {"FORMAT_MOD", 10, -1},
    {"FORMAT_JPEG", 11, -1},
    {"FORMAT_PNG", 12, -1},
    {"FORMAT_GIF", 13, -1},
    {"FORMAT_AVI", 14, -1},
    {"FORMAT_MP4", 15, -1},
    {"FORMAT_ZIP", 16, -1},
    {"FORMAT_TUROCONTAINER", 17, -1},
    // saving and loading options
    {"GIF_GRAYSCALE", 1, -1},
    {"GIF_DITHER", 4, -1},
    {"JPEG_H1V1", 128, -1},
    {"JPEG_H2V1", 256, -1},
    {"JPEG_H2V2", 384, -1},
    {"JPEG_TWOPASS", 1024, -1},
    {"LOAD_FIRST_FRAME", 1, -1},
    {"LOAD_AS_RAW", 2, -1},
    {"LOAD_AUTOROTATE", 4, -1},
    // system services
    {"CLIPBOARD_TYPE_TEXT", 0, -1},
    {"CLIPBOARD_TYPE_IMAGE", 1, -1},
    {"CLIPBOARD_TYPE_AUDIO", 2, -1},
    {"CLIPBOARD_TYPE_VIDEO", 3, -1},
    {"CLIPBOARD_TYPE_MOVIE", 4, -1},
    {"CLIPBOARD_TYPE_AV", 5, -1},
    {"EIFILE_MODE_IMPORT", 0, -1},
    {"EIFILE_MODE_EXPORT", 1, -1},
    {"EIFILE_MODE_EXPORT2", 2, -1},
    {"EIFILE_FLAG_DELFILE", 16, -1},
    {"FDIALOG_FLAG_LOAD", 1, -1},
    // audio and MIDI
    {"AUDIO_FLAG_INTERP2", 1, -1},
    {"MIDI_PORT_READ", 1, -1},
    {"MIDI_PORT_WRITE", 2, -1},
    {"MIDI_NO_DEVICE", 4, -1},
    // events: the event container and its field indices
    {"EVT", -1, 0},
    {"EVT_TYPE", 0, -1},
    {"EVT_FLAGS", 1, -1},
    {"EVT_TIME", 2, -1},
    {"EVT_X", 3, -1},
    {"EVT_Y", 4, -1},
    {"EVT_KEY", 5, -1},
    {"EVT_SCANCODE", 6, -1},
    {"EVT_PRESSURE", 7, -1},
    // event types
    {"EVT_MOUSEBUTTONDOWN", 1, -1},
    {"EVT_MOUSEBUTTONUP", 2, -1},
    {"EVT_MOUSEMOVE", 3, -1},
    {"EVT_TOUCHBEGIN", 4, -1},
    {"EVT_TOUCHEND", 5, -1},
    {"EVT_TOUCHMOVE", 6, -1},
    {"EVT_BUTTONDOWN", 7, -1},
    {"EVT_BUTTONUP", 8, -1},
    {"EVT_SCREENRESIZE", 9, -1},
    {"EVT_LOADSTATE", 10, -1},
    {"EVT_SAVESTATE", 11, -1},
    {"EVT_QUIT", 12, -1},
    // event flags
    {"EVT_FLAG_SHIFT", 1, -1},
    {"EVT_FLAG_CTRL", 2, -1},
    {"EVT_FLAG_ALT", 4, -1},
    {"EVT_FLAG_MODE", 8, -1},
    {"EVT_FLAG_CMD", 16, -1},
    {"EVT_FLAG_MODS", 31, -1},
    {"EVT_FLAG_DOUBLECLICK", 32, -1},
    {"EVT_FLAGS_NUM", 8, -1},
    // key and mouse-button codes
    {"KEY_MOUSE_LEFT", 1, -1},
    {"KEY_MOUSE_MIDDLE", 2, -1},
    {"KEY_MOUSE_RIGHT", 4, -1},
    {"KEY_MOUSE_SCROLLUP", 8, -1},
    {"KEY_MOUSE_SCROLLDOWN", 16, -1},
    {"KEY_BACKSPACE", 8, -1},
    {"KEY_TAB", 9, -1},
    {"KEY_ENTER", 13, -1},
    {"KEY_ESCAPE", 27, -1},
    {"KEY_SPACE", 32, -1},
    {"KEY_F1", 128, -1},
    {"KEY_F2", 129, -1},
    {"KEY_F3", 130, -1},
    {"KEY_F4", 131, -1},
    {"KEY_F5", 132, -1},
    {"KEY_F6", 133, -1},
    {"KEY_F7", 134, -1},
    {"KEY_F8", 135, -1},
    {"KEY_F9", 136, -1},
    {"KEY_F10", 137, -1},
    {"KEY_F11", 138, -1},
    {"KEY_F12", 139, -1},
    {"KEY_UP", 140, -1},
    {"KEY_DOWN", 141, -1},
    {"KEY_LEFT", 142, -1},
    {"KEY_RIGHT", 143, -1},
    {"KEY_INSERT", 144, -1},
    {"KEY_DELETE", 145, -1},
    {"KEY_HOME", 146, -1},
    {"KEY_END", 147, -1},
    {"KEY_PAGEUP", 148, -1},
    {"KEY_PAGEDOWN", 149, -1},
    {"KEY_CAPS", 150, -1},
    {"KEY_SHIFT", 156, -1},
    {"KEY_CTRL", 157, -1},
    {"KEY_ALT", 158, -1},
    {"KEY_MENU", 159, -1},
    {"KEY_CMD", 160, -1},
    {"KEY_UNKNOWN", 162, -1},
    // quit actions and threads
    {"QA_NONE", 0, -1},
    {"QA_CLOSE_VM", 1, -1},
    {"THREAD_FLAG_AUTO_DESTROY", 1, -1},
    // container operations of `op_cn`, `op_cc`, `op_ccn`
    {"OP_MIN", 0, -1},
    {"OP_MAX", 1, -1},
    {"OP_MAXMOD", 2, -1},
    {"OP_MAXABS", 2, -1},
    {"OP_SUM", 3, -1},
    {"OP_LIMIT_TOP", 4, -1},
    {"OP_LIMIT_BOTTOM", 5, -1},
    {"OP_ABS", 6, -1},
    {"OP_SUB2", 7, -1},
    {"OP_COLOR_SUB2", 8, -1},
    {"OP_DIV2", 9, -1},
    {"OP_H_INTEGRAL", 10, -1},
    {"OP_V_INTEGRAL", 11, -1},
    {"OP_H_DERIVATIVE", 12, -1},
    {"OP_V_DERIVATIVE", 13, -1},
    {"OP_H_FLIP", 14, -1},
    {"OP_V_FLIP", 15, -1},
    {"OP_ADD", 16, -1},
    {"OP_SADD", 17, -1},
    {"OP_COLOR_ADD", 18, -1},
    {"OP_SUB", 19, -1},
    {"OP_SSUB", 20, -1},
    {"OP_COLOR_SUB", 21, -1},
    {"OP_MUL", 22, -1},
    {"OP_SMUL", 23, -1},
    {"OP_MUL_RSHIFT15", 24, -1},
    {"OP_COLOR_MUL", 25, -1},
    {"OP_DIV", 26, -1},
    {"OP_COLOR_DIV", 27, -1},
    {"OP_AND", 28, -1},
    {"OP_OR", 29, -1},
    {"OP_XOR", 30, -1},
    {"OP_LSHIFT", 31, -1},
    {"OP_RSHIFT", 32, -1},
    {"OP_EQUAL", 33, -1},
    {"OP_LESS", 34, -1},
    {"OP_GREATER", 35, -1},
    {"OP_COPY", 36, -1},
    {"OP_COPY_LESS", 37, -1},
    {"OP_COPY_GREATER", 38, -1},
    {"OP_BMUL", 39, -1},
    {"OP_EXCHANGE", 40, -1},
    {"OP_COMPARE", 41, -1},
    {"OP_MUL_DIV", 42, -1},
    {"OP_MUL_RSHIFT", 43, -1},
    {"OP_SIN", 44, -1},
    {"OP_SIN8", 45, -1},
    {"OP_RAND", 46, -1},
    // `sampler` parameters and flags
    {"SMP_DEST", 0, -1},
    {"SMP_DEST_OFF", 1, -1},
    {"SMP_DEST_LEN", 2, -1},
    {"SMP_SRC", 3, -1},
    {"SMP_SRC_OFF_H", 4, -1},
    {"SMP_SRC_OFF_L", 5, -1},
    {"SMP_SRC_SIZE", 6, -1},
    {"SMP_LOOP", 7, -1},
    {"SMP_LOOP_LEN", 8, -1},
    {"SMP_VOL1", 9, -1},
    {"SMP_VOL2", 10, -1},
    {"SMP_DELTA", 11, -1},
    {"SMP_FLAGS", 12, -1},
    {"SMP_INFO_SIZE", 13, -1},
    {"SMP_FLAG_INTERP2", 1, -1},
    {"SMP_FLAG_INTERP4", 2, -1},
    {"SMP_FLAG_PINGPONG", 8, -1},
    {"SMP_FLAG_REVERSE", 16, -1},
    // calling conventions of `dlcall`
    {"CCONV_DEFAULT", 0, -1},
    {"CCONV_CDECL", 1, -1},
    {"CCONV_STDCALL", 2, -1},
    {"CCONV_UNIX_AMD64", 3, -1},
    {"CCONV_WIN64", 4, -1},
    // feature bits of `TUROSCRIPT_INFO`
    {"TURINFO_MODULE", 1, -1},
    {"TURINFO_MULTITOUCH", 2, -1},
    {"TURINFO_TOUCHCONTROL", 4, -1},
    {"TURINFO_NOWINDOW", 8, -1},
    {"TURINFO_MIDIIN", 16, -1},
    {"TURINFO_MIDIOUT", 32, -1},
    {"TURINFO_MIDIOPTIONS", 64, -1},
    {"TURINFO_WEBSERVER", 128, -1},
    {"TURINFO_CLIPBOARD", 256, -1},
    {"TURINFO_CLIPBOARD_AV", 512, -1},
    {"TURINFO_GALLERY", 1024, -1},
    {"TURINFO_EMAIL", 2048, -1},
    {"TURINFO_EXPORT", 4096, -1},
    {"TURINFO_EXPORT2", 8192, -1},
    {"TURINFO_IMPORT", 16384, -1},
    {"TURINFO_VIDEOCAPTURE", 32768, -1},
    {"TURINFO_OPENGL", 65536, -1},
    // sizes and element types
    {"INT_SIZE", 4, -1},
    {"INT_MAX", 2147483647, -1},
    {"FLOAT_SIZE", 4, -1},
    {"COLORBITS", 32, -1},
    {"INT8", 0, -1},
    {"INT16", 1, -1},
    {"INT32", 2, -1},
    {"INT64", 3, -1},
    {"FLOAT32", 4, -1},
    {"FLOAT64", 5, -1},
    {"PIXEL", 2, -1},
    {"INT", 2, -1},
    {"FLOAT", 4, -1},
    // versions and system containers
    {"TUROSCRIPT_VERSION", 50857472, -1},
    {"OS_NAME", -1, 1},
    {"ARCH_NAME", -1, 2},
    {"LANG_NAME", -1, 3},
    {"CURRENT_PATH", -1, 4},
    {"USER_PATH", -1, 5},
    {"TEMP_PATH", -1, 6},
    {"WINDOW_ZSIZE", 65536, -1},
    // synth engine
    {"CV_VERSION", 33620736, -1},
    {"CV_INIT_FLAG_OFFLINE", 1, -1},
    {"CV_INIT_FLAG_ONE_THREAD", 2, -1},
    {"CV_TIME_MAP_SPEED", 0, -1},
    {"CV_TIME_MAP_FRAMECNT", 1, -1},
    {"CV_MODULE_FLAG_EXISTS", 1, -1},
    {"CV_MODULE_FLAG_GENERATOR", 2, -1},
    {"CV_MODULE_FLAG_EFFECT", 4, -1},
    {"CV_MODULE_FLAG_MUTE", 8, -1},
    {"CV_MODULE_FLAG_SOLO", 16, -1},
    {"CV_MODULE_FLAG_BYPASS", 32, -1},
    {"CV_MODULE_INPUTS_OFF", 16, -1},
    {"CV_MODULE_INPUTS_MASK", 16711680, -1},
    {"CV_MODULE_OUTPUTS_OFF", 24, -1},
    {"CV_MODULE_OUTPUTS_MASK", -16777216, -1},
    {"NOTECMD_NOTE_OFF", 128, -1},
    {"NOTECMD_ALL_NOTES_OFF", 129, -1},
    {"NOTECMD_CLEAN_SYNTHS", 130, -1},
    {"NOTECMD_STOP", 131, -1},
    {"NOTECMD_PLAY", 132, -1},
    {"NOTECMD_SET_PITCH", 133, -1},
    {"NOTECMD_CLEAN_MODULE", 140, -1},
};

// Where the float constants go: after THREAD_FLAG_AUTO_DESTROY.
const int k_ints_before_floats = 213;

// One named float. It is separate from int_const because the symbol table call takes the float in
// its own argument.
struct float_const {
    const char* name;
    float value;
};

// The literals have more digits than a float can hold, and the f suffix rounds them to the nearest
// float, so M_PI becomes about 3.1415927. Scripts therefore see single precision values.
const float_const k_floats[] = {
    {"M_E", 2.71828182845904523536f},       {"M_LOG2E", 1.44269504088896340736f},
    {"M_LOG10E", 0.434294481903251827651f}, {"M_LN2", 0.693147180559945309417f},
    {"M_LN10", 2.30258509299404568402f},    {"M_PI", 3.14159265358979323846f},
    {"M_2_SQRTPI", 1.12837916709551257390f}, {"M_SQRT2", 1.41421356237309504880f},
    {"M_SQRT1_2", 0.707106781186547524401f},
};

// The position in this list decides the number of the variable: entry i is registered as 128 + i,
// which makes WINDOW_XSIZE 128, FPS 134 and TUROSCRIPT_INFO 138. Inserting a name in the middle
// shifts the numbers after it, and it can also move the place where WINDOW_ZSIZE is slipped in,
// which is tied to index 1.
const char* const k_var_names[] = {
    "WINDOW_XSIZE",       "WINDOW_YSIZE", "WINDOW_SAFE_AREA_X", "WINDOW_SAFE_AREA_Y",
    "WINDOW_SAFE_AREA_W", "WINDOW_SAFE_AREA_H", "FPS",          "PPI",
    "UI_SCALE",           "UI_FONT_SCALE", "TUROSCRIPT_INFO",
};

// Taken from the array size, so it follows the table when rows are added. It counts the
// WINDOW_ZSIZE row too, although add_ints skips that row. The split index k_ints_before_floats is
// written by hand and does not follow.
const int k_ints_num = (int)(sizeof(k_ints) / sizeof(k_ints[0]));
const int k_floats_num = (int)(sizeof(k_floats) / sizeof(k_floats[0]));
const int k_vars_num = (int)(sizeof(k_var_names) / sizeof(k_var_names[0]));

// Single entry point to the symbol table for the whole file. The caller fills either the integer
// or the float and passes 0 for the other, with type telling which one counts; keywords pass 0 for
// both.
bool add(tur_symtab* t, const char* name, int32_t type, int32_t i, float f)
{
    // A null result is the only sign of failure, and it is turned into false here so that callers
    // can stop at once. The second and third arguments are the same for each name registered.
    return tur_symtab_lookup(name, -1, 1, type, i, nullptr, t, f) != nullptr;
}

// Decides which number an integer constant is registered with. INT_MAX has container -1 and gives
// its own 2147483647, while CURRENT_PATH has container 4 and gives whatever number the caller put
// in current_path.
int32_t container_value(const int_const& k, const tur_vocab_containers* c)
{
    // This test has to come first: ordinary constants must keep their value even when no
    // containers were passed, and a negative container must never reach the array index below.
    if (k.container < 0) return k.value;
    // Without containers the names are still registered, with -1 in place of a container number. A
    // script that mentions EVT or OS_NAME then finds the symbol, but with no container behind it.
    if (!c) return -1;
    // The order here is the meaning of the container field in k_ints: 0 is EVT, 1 OS_NAME, 2
    // ARCH_NAME, 3 LANG_NAME, 4 CURRENT_PATH, 5 USER_PATH and 6 TEMP_PATH. Reordering this list
    // without changing those rows would bind names to the wrong containers.
    const int32_t v[7] = {c->evt, c->os_name, c->arch_name, c->lang_name, c->current_path, c->user_path, c->temp_path};
    return v[k.container];
}

// Registers the rows of k_ints from index from up to, but not including, to. Two calls that meet
// at the same index therefore cover the table with no gap and no repeat. Returns false at the
// first name that cannot be added, leaving the rest of the range undone.
bool add_ints(tur_symtab* t, int from, int to, const tur_vocab_containers* c)
{
    for (int i = from; i < to; i++) {
        // This row stays in the table so that tur_vocab_int_consts lists it, but
        // tur_vocab_register adds the name itself among the window variables. Without the skip it
        // would be handed to the symbol table twice, first from here.
        if (strcmp(k_ints[i].name, "WINDOW_ZSIZE") == 0) continue;
        if (!add(t, k_ints[i].name, TUR_SYM_INT, container_value(k_ints[i], c), 0)) return false;
    }
    return true;
}

}  // namespace

// Fills the table in this order: keywords, built-in functions, two function aliases, the first
// part of the integers, the floats, the remaining integers, then the variables. Returns 0 when all
// names went in and -1 on a null table or the first failed add. Names added before a failure are
// not taken out again here, so the caller should treat a table that got -1 as incomplete. The
// containers argument may be null.
int tur_vocab_register(tur_symtab* globals, const tur_vocab_containers* containers)
{
    if (!globals) return -1;
    for (const keyword& k : k_keywords)
        if (!add(globals, k.name, k.type, 0, 0)) return -1;
    // The loop index is stored as the value of the symbol, and that ties a script's call to its
    // built-in. The code that carries out built-ins has to use the same numbering as
    // tur_builtin_names.
    for (int i = 0; i < TUR_BUILTIN_NAMES; i++)
        if (!add(globals, tur_builtin_names[i], TUR_SYM_BUILTIN, i, 0)) return -1;
    // Second names for num_to_str and str_to_num, which sit at indices 26 and 27 of
    // tur_builtin_names. These numbers are literals, so if an entry is inserted or removed before
    // those two, they must be changed by hand or the aliases will point at other functions. The
    // aliases are not in the array, so code that lists the array does not see them.
    if (!add(globals, "num2str", TUR_SYM_BUILTIN, 26, 0) || !add(globals, "str2num", TUR_SYM_BUILTIN, 27, 0))
        return -1;
    // Covers indices 0 to 212, ending with THREAD_FLAG_AUTO_DESTROY. When a row is added to k_ints
    // before OP_MIN, k_ints_before_floats must grow by one to keep the floats in the same place.
    if (!add_ints(globals, 0, k_ints_before_floats, containers)) return -1;
    for (const float_const& f : k_floats)
        if (!add(globals, f.name, TUR_SYM_FLOAT, 0, f.value)) return -1;
    // Resumes at index 213, OP_MIN, exactly where the first call stopped. Because both calls share
    // the same bound, a wrong split would only move the floats and would not lose an integer.
    if (!add_ints(globals, k_ints_before_floats, k_ints_num, containers)) return -1;
    // The variables come last and get consecutive numbers in list order. What is stored is the
    // number of the variable, not its current value, which is not known at this point.
    for (int i = 0; i < k_vars_num; i++) {
        if (!add(globals, k_var_names[i], TUR_SYM_VAR, 128 + i, 0)) return -1;
        // Index 1 is WINDOW_YSIZE, so this places WINDOW_ZSIZE right after it and before
        // WINDOW_SAFE_AREA_X. It is a constant, not a variable, and takes no number from the
        // sequence: WINDOW_SAFE_AREA_X still gets 130. The 65536 repeats the value in k_ints, and
        // the two must be kept equal so that the listing and the registered symbol agree.
        if (i == 1 && !add(globals, "WINDOW_ZSIZE", TUR_SYM_INT, 65536, 0)) return -1;
    }
    return 0;
}

// Lists the integer constants as name and value pairs for callers that have no symbol table.
// Values come straight from k_ints, so EVT, OS_NAME and the other container names show -1,
// whatever a compilation registered for them. WINDOW_ZSIZE is included, at its table position. The
// count may be null if the caller does not want it.
const tur_vocab_const* tur_vocab_int_consts(int* count)
{
    // Static, so the returned pointer stays valid after the call and the caller must not free it.
    // Its length is computed from k_ints and grows with that table.
    static tur_vocab_const list[sizeof(k_ints) / sizeof(k_ints[0])];
    // Refilled on each call with the same contents, so an earlier pointer still shows the same
    // data. Only name and value are copied; the container index is left out.
    for (int i = 0; i < k_ints_num; i++) list[i] = {k_ints[i].name, k_ints[i].value};
    if (count) *count = k_ints_num;
    return list;
}

// Gives the names of the float constants without their values. Since k_floats keeps each name next
// to its number, the names have to be gathered into a plain array of pointers first. That array is
// static and owned by this function, and the strings are the literals from the table.
const char* const* tur_vocab_float_names(int* count)
{
    static const char* names[sizeof(k_floats) / sizeof(k_floats[0])];
    for (int i = 0; i < k_floats_num; i++) names[i] = k_floats[i].name;
    if (count) *count = k_floats_num;
    return names;
}

// Returns k_var_names directly, with no copy, because it already is a plain array of names. The
// order is the registration order, so the name at position i belongs to variable 128 + i.
// WINDOW_ZSIZE does not appear here; it is listed with the integer constants. There is no end
// marker in the array, so a caller that walks it needs the count.
const char* const* tur_vocab_var_names(int* count)
{
    if (count) *count = k_vars_num;
    return k_var_names;
}
