// Camera video for scripts: the video record and the camera driver's
// operations. This platform has no camera: every operation of the default
// driver answers -1 and does nothing; a driver is plugged in with
// tur_video_set_driver.
#pragma once
#include <cstdint>

#include "script/tur_vm.h"

struct tur_video {
    // Driver area: the current frame's size and orientation (quarter turns)
    // and the driver's own frame-grab state.
    int32_t frame_width;
    int32_t frame_height;
    int32_t frame_orientation;
    int32_t grab_state;
    void* driver_data;
    int32_t container;
    tur_vm* vm;
    int32_t callback;  // code offset, or -1
    tur_vm_cell user_data;
    uint8_t in_callback;
};

struct tur_video_prop {
    int32_t id;
    int64_t value;
};

struct tur_video_driver {
    int (*open)(tur_video* v);
    int (*close)(tur_video* v);
    int (*start)(tur_video* v);
    int (*stop)(tur_video* v);
    int (*set_props)(tur_video* v, tur_video_prop* props, int count);
    int (*get_props)(tur_video* v, tur_video_prop* props, int count);
    // Copies the current frame (frame_width x frame_height pixels of
    // bytes_per_pixel bytes) into dest.
    int (*grab)(tur_video* v, void* dest, int bytes_per_pixel);
};

// null restores the default driver.
void tur_video_set_driver(const tur_video_driver* driver);
// Called by the driver for every frame: runs the script's frame function.
void tur_vm_video_frame_callback(tur_video* v);

#define VIDEO_PROP_ORIENTATION 7
