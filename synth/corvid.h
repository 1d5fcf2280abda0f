// The song engine: one song made of a module net, patterns placed on a
// timeline, the transport and the queues through which other threads reach
// the thread that renders it. Engine functions take the engine last.
#pragma once
#include <atomic>
#include <cstdint>

#include "synth/corvid_effects.h"
#include "synth/corvid_host.h"
#include "synth/psynth.h"

struct kestrel_sound;
struct sring;

// Engine flags (corvid_init).
#define CORVID_FLAG_DEFAULT_PATTERN 0x1
#define CORVID_FLAG_NET_2 0x2
#define CORVID_FLAG_NOT_READY 0x4
#define CORVID_FLAG_NO_VISUAL 0x20
#define CORVID_FLAG_NO_MIDI 0x40
#define CORVID_FLAG_NO_LIVE_NOTES 0x100
#define CORVID_FLAG_NO_BUFFERS 0x200
#define CORVID_FLAG_KEEP_ORDER 0x400
#define CORVID_FLAG_DYNAMIC_STATES 0x800
#define CORVID_FLAG_OFFLINE 0x1000
#define CORVID_FLAG_BIG_EVENT_RING 0x2000
#define CORVID_FLAG_ROW_MODE 0x8000
#define CORVID_FLAG_PORTA_SKIP_TICK0 0x10000
#define CORVID_FLAG_VOLSLIDE_SKIP_TICK0 0x20000
#define CORVID_FLAG_KEEP_LIVE_TRACK 0x40000
#define CORVID_FLAG_NO_JUMPS 0x100000

#define CORVID_BASE_VERSION 0x02010300u
#define CORVID_MAX_STATES 64
#define CORVID_TRACKS 32
#define CORVID_LIVE_PATTERN 0xFFFF
// Most cells a pattern may hold: its byte size fits in 31 bits, so every
// cell index and byte count fits in an int (and the pattern in one block
// of a project file).
#define CORVID_MAX_PATTERN_CELLS (INT32_MAX / 8)

// Note commands (byte 0 of a cell).
enum {
    NOTECMD_NOTE_OFF = 128,
    NOTECMD_ALL_NOTES_OFF = 129,
    NOTECMD_CLEAN_SYNTHS = 130,
    NOTECMD_STOP = 131,
    NOTECMD_PLAY = 132,
    NOTECMD_SET_PITCH = 133,
    NOTECMD_PREV_TRACK = 134,
    NOTECMD_STOP_PATTERN_LOOP = 135,
    NOTECMD_SET_POSITION = 136,
    NOTECMD_PLAY_FROM_LINE = 137,
    NOTECMD_CLEAN_MODULE = 140,
    NOTECMD_SET_NEG_POSITION = 141,
};

// One pattern cell; also the payload of user events and of pattern data in
// project files (8 bytes, little-endian).
struct corvid_cell {
    uint8_t note;      // 0 none, 1..127 a note, 128.. a note command
    uint8_t vel;       // 0 none, else 1..129
    uint16_t mod;      // module + 1, 0 none
    uint16_t ctl;      // low byte effect, high byte controller + 1
    uint16_t ctl_val;  // value of the controller or effect
};
static_assert(sizeof(corvid_cell) == 8, "cells are 8 bytes in files and events");

struct corvid_pattern {
    corvid_cell* cells;  // cell (line, track) at line * alloc_tracks + track
    int alloc_tracks;
    int alloc_lines;
    int id;
    int tracks;
    int lines;
    int ysize;
    uint32_t flags;  // 0x2: in row mode the notes are not released at the end
    char* name;
    uint16_t icon[16];
    uint8_t fg_color[3];
    uint8_t bg_color[3];
};

#define CORVID_PATTERN_FLAG_NO_NOTES_OFF 0x2

#define CORVID_INFO_CLONE 0x1
#define CORVID_INFO_MUTE 0x8
#define CORVID_INFO_SOLO 0x10
#define CORVID_INFO_LOADER_MARK 0x40000000u
#define CORVID_INFO_SELECTED 0x80000000u

struct corvid_pattern_info {
    uint32_t flags;
    int parent;
    int x;
    int y;
    int state;
    uint32_t sounding;  // bit t: track t has a note started by this pattern
};

// Track flags.
#define CORVID_TRACK_SLIDE 0x1
#define CORVID_TRACK_VIBRATO 0x2
#define CORVID_TRACK_ARPEGGIO 0x4
#define CORVID_TRACK_RETRIGGER 0x8
#define CORVID_TRACK_CUT 0x10
#define CORVID_TRACK_ZERO_VEL 0x20
#define CORVID_TRACK_DELAY 0x40
#define CORVID_TRACK_RERUN 0x80
#define CORVID_TRACK_NOTE_STARTED 0x100
#define CORVID_TRACK_SEND_PITCH 0x200
#define CORVID_TRACK_SEND_VEL 0x400

struct corvid_track {
    int base_pitch;
    int note_pitch;
    int pitch;
    int slide_target;
    uint16_t slide_speed;
    uint16_t flags;
    uint16_t velocity;
    int16_t velocity_slide;
    uint16_t arpeggio;
    uint8_t vibrato_depth;
    uint8_t vibrato_speed;
    int vibrato_phase;
    uint8_t countdown;
    uint8_t retrigger_period;
};

struct corvid_play_state {
    corvid_track tracks[CORVID_TRACKS];
    uint32_t notes;
    int16_t note_module[CORVID_TRACKS];
    uint8_t used;
    uint8_t track_count;
};

// A cell sent to a live track from any thread (16 bytes in the ring).
struct corvid_user_event {
    corvid_cell cell;
    uint8_t track;  // 0..31; larger numbers are dropped
    uint8_t pad[3];
    uint32_t time;  // stime_ticks when due; 0 = at once
};
static_assert(sizeof(corvid_user_event) == 16, "user events are 16 bytes");

struct corvid_render_request {
    int in_type;  // 1 int16, 2 float
    const void* in_buffer;
    int in_channels;
    int out_type;
    void* out_buffer;
    int frames;
    int out_channels;
    int in_latency;
    int out_latency;
    uint32_t out_time;
    uint8_t silent;  // result: 1 when nothing audible was rendered
};

struct corvid_module_event {
    uint16_t mod;
    psynth_event evt;
};

// Live event flags.
#define CORVID_LIVE_NOTE_ON 0x1
#define CORVID_LIVE_KEEP 0x2
#define CORVID_LIVE_EXTRA 0x8
#define CORVID_LIVE_SRC_MIDI 0x60
#define CORVID_LIVE_KIND_PITCH 0x100

struct corvid_live_note {
    uint32_t note;
    uint8_t velocity;  // 0..128
    uint16_t mod;
    uint32_t flags;
    uint32_t time;
};

#define CORVID_LIVE_SLOTS 64
struct corvid_live_slot {
    uint32_t note;
    uint16_t mod;
    uint32_t flags;
    int8_t track;
    uint8_t active;
};

struct corvid_live_notes {
    int cursor;
    corvid_live_slot slots[CORVID_LIVE_SLOTS];
    int slots_used;
    int velocity_scale;  // 128 = 1.0
};

#define CORVID_MIDI_PORTS 5
struct corvid_midi_in {
    int ports[CORVID_MIDI_PORTS];
    uint8_t channels[CORVID_MIDI_PORTS];
    uint8_t status[CORVID_MIDI_PORTS];
    uint8_t last_ctl[CORVID_MIDI_PORTS];
    uint16_t rpn[CORVID_MIDI_PORTS];
    uint16_t nrpn[CORVID_MIDI_PORTS];
    int16_t data_entry[CORVID_MIDI_PORTS];
    uint8_t no_velocity;
    int octave_offset;
    int sync_port;  // -1 any, 0..4 one port, 256 none
    // Message being collected per port.
    uint8_t msg[CORVID_MIDI_PORTS][12];
    uint8_t msg_len[CORVID_MIDI_PORTS];
};

// Song flags (MIDI synchronisation).
#define CORVID_SONG_FLAG_SYNC_TRANSPORT 0x1
#define CORVID_SONG_FLAG_SYNC_CLOCK 0x2
#define CORVID_SONG_FLAG_SYNC_SPP 0x4
#define CORVID_SONG_FLAG_SYSEX_TRANSPORT 0x8
#define CORVID_SONG_FLAG_SYSEX_TEMPO 0x10
#define CORVID_SONG_FLAG_SYSEX_POSITION 0x20

// Events the render thread queues for itself (MIDI transport); the user
// event ring's write lock is for the other threads.
#define CORVID_SELF_EVENTS 32

struct corvid_engine {
    void* host_object;
    kestrel_sound* sound;
    std::atomic<int> ready;
    uint32_t flags;
    uint32_t song_flags;
    int sample_rate;
    std::atomic<int> block_offset;
    corvid_host_callback host_callback;
    void* host_user;
    std::atomic<int> sync_mark;
    uint32_t base_version;
    corvid_midi_in* midi_in;
    uint8_t import_speed;
    uint8_t import_flags;
    std::atomic<int> playing;
    std::atomic<int> loop_pattern;
    std::atomic<int> next_loop_pattern;
    int restart_line;
    uint8_t autostop;
    uint8_t midi_clock_run;
    int midi_clock_count;
    int midi_clock_block;
    uint32_t tick_phase;
    std::atomic<int> line;
    int tick;
    uint8_t jump_pending;
    uint8_t jump_mode;
    // Set while corvid_render_one_frame renders (its own field: the flags
    // are read by threads that save or ask about the song meanwhile).
    uint8_t one_frame;
    int jump_line;
    uint16_t sent_bpm;
    uint8_t sent_speed;
    uint16_t bpm;
    uint8_t speed;
    uint8_t tgrid;
    uint8_t tgrid2;
    char* name;
    int* order;
    int order_count;
    int current[CORVID_MAX_STATES];
    int order_cursor;
    int length_lines;
    int64_t length_frames;
    corvid_play_state* states;
    int state_count;
    uint32_t row_mute[2];
    uint8_t solo_present;
    corvid_pattern** patterns;
    corvid_pattern_info* pattern_info;
    int pattern_slots;
    int next_pattern_id;
    int cur_pattern, cur_track, cur_pattern_line;
    psynth_net* net;
    int selected_module;
    int last_generator;
    int view_scale, view_zoom;
    int view_x, view_y;
    int layer_mask, cur_layer;
    corvid_play_state live_state;
    corvid_pattern_info live_info;
    int live_tracks;
    sring* events;
    corvid_live_notes* live_notes;
    corvid_module_event* module_events;
    uint32_t module_event_count;
    int pitch_offset;
    int velocity_scale;
    uint32_t random_state;
    // The last 4 rendered blocks, written by the audio thread, read by
    // corvid_get_current_line from any thread. A slot's sequence is odd while
    // its block is being rendered into it; the fields are written and read
    // as relaxed atomics (std::atomic_ref).
    uint8_t hist_level_left[4][64];
    uint8_t hist_level_right[4][64];
    int hist_position[4][64];
    int hist_count[4];
    uint32_t hist_time[4];
    std::atomic<uint32_t> hist_seq[4];
    std::atomic<int> hist_slot;
    // Render-thread queue of user events (MIDI transport, sysex tempo).
    corvid_user_event self_events[CORVID_SELF_EVENTS];
    int self_event_count;
};

// Engine.
void corvid_init(uint32_t flags, int sample_rate, void* host_object, kestrel_sound* sound,
                 corvid_host_callback host_callback, void* host_user, corvid_engine* engine);
void corvid_close(corvid_engine* engine);
void corvid_set_name(corvid_engine* engine, const char* name);
// Frames per tick in 1/256 frame at the net's rate and the engine's BPM.
uint32_t corvid_frames_per_tick(corvid_engine* engine);
int corvid_host_call(int code, corvid_engine* engine);

// Patterns.
int corvid_get_free_pattern_slot(corvid_engine* engine);
int corvid_new_pattern(int lines, int tracks, int x, int y, uint32_t icon_seed, corvid_engine* engine);
void corvid_new_pattern_at(int slot, int lines, int tracks, int x, int y, uint32_t icon_seed,
                           corvid_engine* engine);
int corvid_clone_pattern(int source, int x, int y, corvid_engine* engine);
int corvid_reserve_pattern_slot(int parent, int x, int y, corvid_engine* engine);
void corvid_remove_pattern(int slot, corvid_engine* engine);
// Places a slot's pattern at line x, height y on the timeline. Removing
// and moving keep the play order in step and end the notes the pattern
// sounds, so a playing song may be edited (with the render kept out).
void corvid_move_pattern(int slot, int x, int y, corvid_engine* engine);
// Takes a slot off the list of patterns sounding at the current line; its
// notes get a note-off at the start of the next render. For edits made
// while the render is kept out.
void corvid_unlist_pattern(int slot, corvid_engine* engine);
void corvid_set_pattern_flags(int slot, uint32_t pattern_bits, uint32_t info_bits, int set,
                              corvid_engine* engine);
void corvid_set_pattern_name(int slot, const char* name, corvid_engine* engine);
int corvid_find_pattern(const char* name, corvid_engine* engine);
void corvid_pattern_set_number_of_channels(int slot, int tracks, corvid_engine* engine);
int corvid_pattern_set_number_of_lines(int slot, int lines, int rescale, corvid_engine* engine);
void corvid_update_solo(corvid_engine* engine);
int corvid_rotate_track(int slot, int track, int first_line, int line_count, int shift, int source_end,
                        corvid_engine* engine);
void corvid_sort_patterns(corvid_engine* engine);
int corvid_count_overlaps(corvid_engine* engine);
void corvid_select_patterns(int from, corvid_engine* engine);
void corvid_init_play_state(corvid_play_state* state);
void corvid_make_pattern_icon(uint16_t* icon, uint32_t seed);
// The pattern of a slot (clones give the shared one), or null.
corvid_pattern* corvid_get_pattern(int slot, corvid_engine* engine);
// Cell (line, track) of a slot's pattern, or null outside it.
corvid_cell* corvid_get_cell(int slot, int line, int track, corvid_engine* engine);

// Cells and effects.
void corvid_handle_cell(int offset, const corvid_cell* cell, psynth_net* net, int pattern, int track,
                        corvid_engine* engine);
void corvid_track_tick(int offset, psynth_net* net, int pattern, int track, corvid_engine* engine);
void corvid_all_notes_off(int offset, corvid_engine* engine);
// Entry i of the 256-entry half-sine table (0..255).
int corvid_half_sine(int i);

// Render and queues.
void corvid_send_event(const corvid_user_event* event, corvid_engine* engine);
// Queued user events addressed to a module that goes are dropped, so that
// they never reach the next module in its slot. With the render kept out.
void corvid_drop_module_events(uint32_t mod, corvid_engine* engine);
void corvid_add_module_event(uint32_t mod, const psynth_event* event, corvid_engine* engine);
int corvid_render(corvid_render_request* request, corvid_engine* engine);
int corvid_render_one_frame(corvid_engine* engine);
int corvid_get_current_line(int type, uint32_t time, corvid_engine* engine);

// Transport.
void corvid_set_position(int line, corvid_engine* engine);
void corvid_play(int line, int set_line, int pattern, corvid_engine* engine);
int corvid_stop(corvid_engine* engine);
void corvid_request_stop(corvid_engine* engine);
void corvid_play_from_line(int line, int pattern, corvid_engine* engine);

// Time map and song length.
struct corvid_time_map_entry {
    uint16_t bpm;
    uint8_t speed;
    uint8_t zero;
};
int corvid_get_length_lines(corvid_engine* engine);
int64_t corvid_get_time_map(corvid_time_map_entry* map, int* frame_map, int first_line, int count,
                            corvid_engine* engine);
int64_t corvid_get_length_frames(int first_line, int count, corvid_engine* engine);

// MIDI input and live notes.
void corvid_midi_in_open(corvid_engine* engine);
void corvid_midi_in_close(corvid_engine* engine);
void corvid_midi_in_read(int offset, uint32_t time, uint32_t latency, corvid_engine* engine);
// Parses raw bytes from one port as the render does (running status kept).
void corvid_midi_in_bytes(int port, const uint8_t* data, uint32_t size, uint32_t time, int offset,
                          corvid_engine* engine);
void corvid_live_event(int offset, const corvid_live_note* event, int mod, corvid_engine* engine);
int corvid_find_live_note(const corvid_live_note* event, int release, corvid_live_notes* table);
int corvid_alloc_live_track(corvid_engine* engine);
corvid_live_notes* corvid_live_notes_new();
void corvid_live_notes_reset(corvid_live_notes* table);
