// The built-in handler table, indexed by built-in number. Each family of
// built-ins fills its own entries when the program starts; entries of
// built-ins not linked in stay null, which the interpreter treats as a call
// that logs an error and gives integer 0.
#include "base/smem.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_vm.h"

tur_builtin_fn tur_builtin_handlers[TUR_BUILTINS] = {};

tur_bi_text::tur_bi_text(int32_t number, tur_vm* vm, bool own) {
    s = tur_vm_container_to_cstring(number, &must_free, vm);
    if (own && s && !must_free) {
        s = smem_strdup(s);
        must_free = s != nullptr;
    }
}

tur_bi_text::~tur_bi_text() {
    if (must_free) smem_free(s);
}

namespace {

struct table_filler {
    table_filler() {
        tur_bi_register_containers(tur_builtin_handlers);
        tur_bi_register_math(tur_builtin_handlers);
        tur_bi_register_strings(tur_builtin_handlers);
        tur_bi_register_files(tur_builtin_handlers);
        tur_bi_register_draw(tur_builtin_handlers);
        tur_bi_register_text(tur_builtin_handlers);
        tur_bi_register_effects(tur_builtin_handlers);
        tur_bi_register_cv(tur_builtin_handlers);
        tur_bi_register_cv_modules(tur_builtin_handlers);
        tur_bi_register_cv_patterns(tur_builtin_handlers);
        tur_bi_register_time(tur_builtin_handlers);
        tur_bi_register_audio(tur_builtin_handlers);
        tur_bi_register_gl(tur_builtin_handlers);
        tur_bi_register_anim(tur_builtin_handlers);
        tur_bi_register_system(tur_builtin_handlers);
        tur_bi_register_video(tur_builtin_handlers);
        tur_bi_register_data_ops(tur_builtin_handlers);
        tur_bi_register_data_gen(tur_builtin_handlers);
        tur_bi_register_data_filter(tur_builtin_handlers);
    }
};
const table_filler g_filler;

}  // namespace
