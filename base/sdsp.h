// Floating-point denormal mode of engine threads.
#pragma once

// The process-wide setting: -1 (default) leaves a thread's mode alone,
// 1 computes denormals, any other value flushes them to zero.
void sdsp_denorm_set(int mode);
int sdsp_denorm_get();
// Applies the setting to the calling thread.
void sdsp_denorm_apply();
