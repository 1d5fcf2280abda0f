// Inside the SDL layer: the view record and its event handling.
#pragma once
#include <SDL.h>

#include "platform/view_input.h"

struct kestrel_bridge;

struct sdl_view {
    SDL_Window* window;
    SDL_GLContext context;
    kestrel_bridge* ks;  // null until view_set_kestrel
    int low_res;         // the resolution marker asked for a content scale of 1
    float scale;         // drawable pixels per window unit
    view_input input;
};

// Input and geometry events of the view's window; 1 when handled.
int sdl_view_handle_event(sdl_view* view, const SDL_Event* e);
