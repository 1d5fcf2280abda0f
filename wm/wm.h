// The whole window manager: its core record and loop, drawing, the colour
// theme and metrics, the video devices, widgets and ready-made dialogs.
// Files that need one section include that section's header instead.
#pragma once
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/video.h"
#include "wm/widgets.h"
