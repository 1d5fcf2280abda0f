// Least stand-in for a part of the window manager that comes later: the
// file dialog's state. It is replaced by its own file when that part is
// built.
#include "wm/wm.h"

void fdialog_state_deinit(window_manager*) {}
