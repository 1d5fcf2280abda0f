// The synth built-ins' call wrapper, shared by their three files.
#pragma once
#include "script/builtins/tur_bi.h"
#include "script/tur_vm_cv.h"

// The handlers write their result cell; the interpreter reads nothing back.
// Each call holds the instance named by its first parameter while it runs,
// so that another thread's cv_remove can't free it meanwhile; K says what
// else it holds (tur_vm_cv_call).
template <void (*F)(TUR_BI_PARAMS), int K = TUR_VM_CV_READ>
int tur_bi_cv_handler(TUR_BI_PARAMS) {
    tur_vm_cv_call call(n > 0 ? bi_int(thread->stack[sp]) : -1, vm, K);
    F(num, n, sp, thread, vm);
    return 0;
}
