/* openmpt_dump: what libopenmpt reads from a tracker module, as text, for
 * the import tests to compare against: the order list, the patterns with
 * every non-empty cell (note, instrument, effect letter and parameter as
 * the format writes them), the time at which each row starts as libopenmpt
 * plays the song (first visits only), and the song's duration.
 *
 * Usage: openmpt_dump <file> */
#include <libopenmpt/libopenmpt.h>
#include <libopenmpt/libopenmpt_stream_callbacks_file.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: openmpt_dump <file>\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    openmpt_module* m = openmpt_module_create2(openmpt_stream_get_file_callbacks(), f, NULL, NULL, NULL, NULL,
                                               NULL, NULL, NULL);
    fclose(f);
    if (!m) {
        fprintf(stderr, "libopenmpt can't read %s\n", argv[1]);
        return 1;
    }
    const int orders = openmpt_module_get_num_orders(m);
    const int patterns = openmpt_module_get_num_patterns(m);
    const int channels = openmpt_module_get_num_channels(m);
    printf("orders %d\n", orders);
    for (int o = 0; o < orders; o++) {
        int p = openmpt_module_get_order_pattern(m, o);
        printf("o %d %d\n", o, p < patterns ? p : -1);
    }
    printf("patterns %d channels %d\n", patterns, channels);
    for (int p = 0; p < patterns; p++) {
        const int rows = openmpt_module_get_pattern_num_rows(m, p);
        printf("p %d %d\n", p, rows);
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < channels; c++) {
                int note =
                    openmpt_module_get_pattern_row_channel_command(m, p, r, c, OPENMPT_MODULE_COMMAND_NOTE);
                int ins = openmpt_module_get_pattern_row_channel_command(m, p, r, c,
                                                                         OPENMPT_MODULE_COMMAND_INSTRUMENT);
                const char* eff = openmpt_module_format_pattern_row_channel_command(
                    m, p, r, c, OPENMPT_MODULE_COMMAND_EFFECT);
                const char* par = openmpt_module_format_pattern_row_channel_command(
                    m, p, r, c, OPENMPT_MODULE_COMMAND_PARAMETER);
                const int has_eff = eff && eff[0] && eff[0] != '.' && eff[0] != ' ';
                if (note || ins || has_eff)
                    printf("c %d %d %d %d %d %c %s\n", p, r, c, note, ins, has_eff ? eff[0] : '.',
                           has_eff && par && par[0] ? par : "00");
                openmpt_free_string(eff);
                openmpt_free_string(par);
            }
        }
    }
    /* Row start times from libopenmpt's own playback, rendered in steps of
     * 32 frames: the first step after which a row plays starts it. */
    const int rate = 44100;
    float buf[2 * 32];
    long long frames = 0;
    int last_o = -1, last_r = -1;
    for (;;) {
        int o = openmpt_module_get_current_order(m), r = openmpt_module_get_current_row(m);
        if (o != last_o || r != last_r) printf("t %d %d %.6f\n", o, r, (double)frames / rate);
        last_o = o;
        last_r = r;
        size_t n = openmpt_module_read_interleaved_float_stereo(m, rate, 32, buf);
        if (n == 0) break;
        frames += (long long)n;
    }
    printf("duration %.6f\n", openmpt_module_get_duration_seconds(m));
    openmpt_module_destroy(m);
    return 0;
}
