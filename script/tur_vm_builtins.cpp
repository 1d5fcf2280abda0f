// The built-in handler table, indexed by built-in number. Entries stay null
// until the built-in's own code is linked in; the interpreter treats a null
// entry as a call that logs an error and gives integer 0.
#include "script/tur_vm.h"

tur_builtin_fn tur_builtin_handlers[TUR_BUILTINS] = {};
