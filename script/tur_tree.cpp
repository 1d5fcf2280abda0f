// Syntax tree of the compiler: nodes, the tree-building production actions
// (loops, break and continue, labels, functions, compound assignment) and
// the constant-folding pass that runs between parsing and generation.
#include "script/tur_tree.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/smem.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"

// Nodes ---------------------------------------------------------------------

tur_ast_node* tur_comp_new_node(int32_t kind) {
    tur_ast_node* n = (tur_ast_node*)smem_alloc(sizeof(tur_ast_node));
    if (!n) return nullptr;
    // A zeroed record is already a valid empty node: children null, count, capacity and depth 0,
    // start 0 meaning no code yet. Append, free and clone all work on it without further setup.
    memset(n, 0, sizeof(*n));
    n->kind = kind;
    return n;
}

// Depth is updated on this node alone, not on its ancestors, so trees are built bottom-up: finish
// a child before appending it. A leaf child (depth 0) gives its parent depth 1; a null child takes
// a slot but leaves depth as it was.
int tur_comp_node_append(tur_ast_node* node, tur_ast_node* child) {
    if (!node) return -1;
    if (node->count >= node->capacity) {
        // Doubling keeps a long statement list linear.
        uint32_t cap = node->capacity ? node->capacity * 2 : 8;
        tur_ast_node** c = (tur_ast_node**)smem_resize(node->children, cap * sizeof(tur_ast_node*));
        // The old array is still in place when the resize fails, so the node stays whole and can
        // be freed normally.
        if (!c) return -1;
        node->children = c;
        node->capacity = cap;
    }
    node->children[node->count++] = child;
    if (child && child->depth + 1 > node->depth) node->depth = child->depth + 1;
    return 0;
}

// Takes over the node: a tree of depth 10000 passes, one of 10001 is freed and reported, so the
// caller must go on with the returned pointer only.
tur_ast_node* tur_comp_check_depth(tur_comp* comp, tur_ast_node* node) {
    if (node && node->depth > TUR_TREE_DEPTH_MAX) {
        tur_comp_errorf(comp, "expression is nested too deeply (more than %d levels)", TUR_TREE_DEPTH_MAX);
        tur_comp_free_tree(node);
        return nullptr;
    }
    return node;
}

// Follows children only, never value.node. Jump targets and function bodies are borrowed links,
// often to an ancestor or sibling, and freeing through them would release a node twice.
void tur_comp_free_tree(tur_ast_node* node) {
    if (!node) return;
    for (uint32_t i = 0; i < node->count; i++) tur_comp_free_tree(node->children[i]);
    smem_free(node->children);
    smem_free(node);
}

// Empties a node in place, turning it into a plain empty list. The node keeps its address, so the
// parent's slot and any jump that names it as target stay valid; the folding code depends on this.
void tur_comp_clear_nodes(tur_ast_node* node) {
    if (!node) return;
    for (uint32_t i = 0; i < node->count; i++) tur_comp_free_tree(node->children[i]);
    smem_free(node->children);
    node->children = nullptr;
    node->count = node->capacity = 0;
    node->kind = TUR_NODE_LIST;
    node->flags = 0;
    node->value.node = nullptr;
    node->depth = 0;
}

namespace {

// One copied node; neither pointer is owned by the pair.
struct clone_pair {
    const tur_ast_node* from;
    tur_ast_node* to;
};

// Original to copy, sorted by the original's address before lookups so a
// large copied tree with many jumps stays n log n.
struct clone_map {
    clone_pair* pairs;
    uint32_t num, cap;
    // Set on the first allocation that fails. Copying may run on after that, but
    // tur_comp_clone_tree then discards the whole result.
    bool failed;
};

void map_add(clone_map* m, const tur_ast_node* from, tur_ast_node* to) {
    if (m->num >= m->cap) {
        uint32_t cap = m->cap ? m->cap * 2 : 16;
        clone_pair* p = (clone_pair*)smem_resize(m->pairs, cap * sizeof(clone_pair));
        if (!p) {
            m->failed = true;
            return;
        }
        m->pairs = p;
        m->cap = cap;
    }
    m->pairs[m->num++] = {from, to};
}

// Compares rather than subtracts, since an address difference may not fit in an int.
int pair_cmp(const void* a, const void* b) {
    uintptr_t x = (uintptr_t)((const clone_pair*)a)->from, y = (uintptr_t)((const clone_pair*)b)->from;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Lower-bound search, valid only once the pairs are sorted by pair_cmp. It gives null for a node
// that was not copied, which is how a target outside the tree is recognised.
tur_ast_node* map_find(const clone_map* m, const tur_ast_node* from) {
    uint32_t lo = 0, hi = m->num;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if ((uintptr_t)m->pairs[mid].from < (uintptr_t)from)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m->num && m->pairs[lo].from == from ? m->pairs[lo].to : nullptr;
}

// Tells whether the value union holds a node pointer. Other kinds keep a number there, which must
// not be looked up as an address; a list holds a pointer only when it is a function's link to its
// body.
bool points_to_node(const tur_ast_node* n) {
    return n->kind == TUR_NODE_JUMP_START || n->kind == TUR_NODE_JUMP_END ||
           (n->kind == TUR_NODE_LIST && n->value.node);
}

// Copies the nodes and records each pair, but leaves value.node pointing into the original.
// Targets may lie ahead of the node being copied, so they can be redirected only after the whole
// tree exists. The start and end addresses are not copied and stay 0.
tur_ast_node* clone_rec(const tur_ast_node* node, clone_map* m) {
    if (!node) return nullptr;
    tur_ast_node* n = tur_comp_new_node(node->kind);
    if (!n) {
        m->failed = true;
        return nullptr;
    }
    n->flags = node->flags;
    n->value = node->value;
    n->depth = node->depth;
    map_add(m, node, n);
    if (node->count) {
        n->children = (tur_ast_node**)smem_alloc(node->count * sizeof(tur_ast_node*));
        if (!n->children) {
            m->failed = true;
            return n;
        }
        // The array is exactly full, so a later append to a copy grows it, for example from 2 to 4
        // when tur_comp_act_set_ref adds the value.
        n->capacity = node->count;
        for (uint32_t i = 0; i < node->count; i++) {
            n->children[i] = clone_rec(node->children[i], m);
            // Count rises one slot at a time, so it never covers an entry that has not been
            // written yet.
            n->count = i + 1;
        }
    }
    return n;
}

// Second pass over the copy: a link to a copied node moves to its twin, while a link that leaves
// the tree, such as a break out of an enclosing loop, keeps its target.
void remap(tur_ast_node* n, const clone_map* m) {
    if (!n) return;
    if (points_to_node(n)) {
        tur_ast_node* t = map_find(m, n->value.node);
        if (t) n->value.node = t;
    }
    for (uint32_t i = 0; i < n->count; i++) remap(n->children[i], m);
}

}  // namespace

// Jumps and function addresses that point inside the copied tree point
// inside the copy, so a loop in a twice-evaluated expression leaves its own
// code, not the original's.
tur_ast_node* tur_comp_clone_tree(const tur_ast_node* node) {
    if (!node) return nullptr;
    clone_map m = {};
    tur_ast_node* n = clone_rec(node, &m);
    if (!m.failed) {
        qsort(m.pairs, m.num, sizeof(clone_pair), pair_cmp);
        remap(n, &m);
    }
    smem_free(m.pairs);
    if (m.failed) {
        // The partial copy can be freed like any tree, because its links into the original are not
        // followed.
        tur_comp_free_tree(n);
        return nullptr;
    }
    return n;
}

// Folding -----------------------------------------------------------------------

static inline int32_t f2i(float f) {
    // Casting NaN or an out-of-range float to int is undefined in C++, so these cases are settled
    // first. 2147483648.0f is exactly 2^31 and the next float below it is 2147483520, so whatever
    // passes both tests fits. The cast drops the fraction: -2.9 gives -2.
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

// Accepts null, which is what a removed or omitted child looks like. The const_ helpers below do
// not, so this test comes before them.
static inline bool is_const(const tur_ast_node* n) {
    return n && (n->kind == TUR_NODE_INT || n->kind == TUR_NODE_FLOAT);
}
static inline int32_t const_int(const tur_ast_node* n) {
    return n->kind == TUR_NODE_FLOAT ? f2i(n->value.f) : n->value.i;
}
static inline float const_float(const tur_ast_node* n) {
    // Integers beyond 2^24 may be rounded here: 16777217 becomes 16777216.0f.
    return n->kind == TUR_NODE_FLOAT ? n->value.f : (float)n->value.i;
}
// Tests the float itself, not its integer part, so 0.5 counts as true although const_int gives 0
// for it.
static inline bool const_true(const tur_ast_node* n) {
    return n->kind == TUR_NODE_FLOAT ? n->value.f != 0.0f : n->value.i != 0;
}

// Integer arithmetic with a defined result for every input. Add, subtract and multiply go through
// uint32_t so that overflow wraps: INT32_MAX + 1 gives INT32_MIN instead of undefined behaviour.
static int32_t int_op(int32_t op, int32_t a, int32_t b) {
    switch (op) {
        case TUR_OP_SUB:
            return (int32_t)((uint32_t)a - (uint32_t)b);
        case TUR_OP_ADD:
            return (int32_t)((uint32_t)a + (uint32_t)b);
        case TUR_OP_MUL:
            return (int32_t)((uint32_t)a * (uint32_t)b);
        case TUR_OP_IDIV:
            if (b == 0) return 0;
            // The true quotient, 2^31, does not fit in int32_t and the division could trap, so the
            // wrapped value is returned. The remainder by -1 is special-cased below for the same
            // reason.
            if (a == INT32_MIN && b == -1) return INT32_MIN;
            return a / b;
        case TUR_OP_MOD:
            // A zero divisor leaves the dividend as remainder, while the division above gives 0.
            if (b == 0) return a;
            if (b == -1) return 0;
            return a % b;
        case TUR_OP_AND:
            return a & b;
        case TUR_OP_OR:
            return a | b;
        case TUR_OP_XOR:
            return a ^ b;
        case TUR_OP_ANDAND:
            return a != 0 && b != 0;
        case TUR_OP_OROR:
            return a != 0 || b != 0;
        case TUR_OP_EQ:
            return a == b;
        case TUR_OP_NEQ:
            return a != b;
        case TUR_OP_LESS:
            return a < b;
        case TUR_OP_LEQ:
            return a <= b;
        case TUR_OP_GREATER:
            return a > b;
        case TUR_OP_GEQ:
            return a >= b;
        case TUR_OP_LSHIFT:
            // Only the low five bits of the count are used, so a shift by 33 shifts by 1 and a
            // negative count stays defined.
            return (int32_t)((uint32_t)a << (b & 31));
        case TUR_OP_RSHIFT:
            return a >> (b & 31);
        // TUR_OP_DIV is the one operator without a case; fold_binary turns it into a float before
        // reaching here.
        default:
            return 0;
    }
}

// Rewrites the node in place as a constant and frees its children. The value arrives by copy, so
// it may be computed from those children in the call, but pointers to them are dead afterwards.
// The kind is set after clearing, which resets it to a list.
static void make_int(tur_ast_node* n, int32_t v) {
    tur_comp_clear_nodes(n);
    n->kind = TUR_NODE_INT;
    n->value.i = v;
}

static void make_float(tur_ast_node* n, float v) {
    tur_comp_clear_nodes(n);
    n->kind = TUR_NODE_FLOAT;
    n->value.f = v;
}

// Replaces an operator over two constants by its result. The operator picks the result type first:
// these seven work on integers even for float operands (7.9 AND 3 is 7 AND 3, giving 3), and
// TUR_OP_DIV gives a float even for integers (7 / 2 is 3.5). The rest stay integer only when both
// operands are.
static void fold_binary(tur_ast_node* n) {
    if (n->count != 2 || !is_const(n->children[0]) || !is_const(n->children[1])) return;
    const tur_ast_node* a = n->children[0];
    const tur_ast_node* b = n->children[1];
    // Inverse of tur_comp_act_binary: kind 24 is 21 + 3, so TUR_OP_IDIV.
    int32_t op = n->kind - TUR_NODE_BINARY;
    switch (op) {
        case TUR_OP_IDIV:
        case TUR_OP_MOD:
        case TUR_OP_AND:
        case TUR_OP_OR:
        case TUR_OP_XOR:
        case TUR_OP_LSHIFT:
        case TUR_OP_RSHIFT:
            make_int(n, int_op(op, const_int(a), const_int(b)));
            return;
        case TUR_OP_DIV:
            make_float(n, const_float(a) / const_float(b));
            return;
        default:
            break;
    }
    if (a->kind == TUR_NODE_INT && b->kind == TUR_NODE_INT) {
        make_int(n, int_op(op, a->value.i, b->value.i));
        return;
    }
    // At least one operand is a float here, so both are compared or combined as floats. Arithmetic
    // yields a float node, while comparisons and logic yield an integer 0 or 1.
    float x = const_float(a), y = const_float(b);
    switch (op) {
        case TUR_OP_SUB:
            make_float(n, x - y);
            return;
        case TUR_OP_ADD:
            make_float(n, x + y);
            return;
        case TUR_OP_MUL:
            make_float(n, x * y);
            return;
        case TUR_OP_ANDAND:
            make_int(n, x != 0.0f && y != 0.0f);
            return;
        case TUR_OP_OROR:
            make_int(n, x != 0.0f || y != 0.0f);
            return;
        case TUR_OP_EQ:
            make_int(n, x == y);
            return;
        case TUR_OP_NEQ:
            make_int(n, x != y);
            return;
        case TUR_OP_LESS:
            make_int(n, x < y);
            return;
        case TUR_OP_LEQ:
            make_int(n, x <= y);
            return;
        case TUR_OP_GREATER:
            make_int(n, x > y);
            return;
        case TUR_OP_GEQ:
            make_int(n, x >= y);
            return;
        default:
            return;
    }
}

static void fold_unary(tur_ast_node* n) {
    if (n->count != 1 || !is_const(n->children[0])) return;
    const tur_ast_node* a = n->children[0];
    bool fl = a->kind == TUR_NODE_FLOAT;
    // Both readings of the value are taken before make_int or make_float frees the operand; only
    // the one matching its kind is used below.
    int32_t i = a->value.i;
    float f = a->value.f;
    switch (n->kind) {
        case TUR_NODE_NEG:
            if (fl)
                make_float(n, -f);
            else
                make_int(n, (int32_t)(0u - (uint32_t)i));
            return;
        case TUR_NODE_LOGICAL_NOT:
            if (fl)
                make_float(n, f2i(f) == 0 ? 1.0f : 0.0f);
            else
                make_int(n, i == 0);
            return;
        case TUR_NODE_NOT:
            if (fl)
                make_float(n, (float)~f2i(f));
            else
                make_int(n, ~i);
            return;
        default:
            return;
    }
}

// Leaves a null in the slot and keeps count, so the children after it keep the fixed positions
// that the node kinds rely on.
static void remove_child(tur_ast_node* n, uint32_t i) {
    if (i < n->count) {
        tur_comp_free_tree(n->children[i]);
        n->children[i] = nullptr;
    }
}

// Folds bottom-up, so constants travel towards the root: in (1 + 2) * 3 the inner node becomes 3
// before the product is looked at, giving 9. Nodes are rewritten in place, keeping the address of
// every node that remains. Run it once per tree, since the call case below reverses arguments each
// time.
void tur_comp_fold(tur_ast_node* n) {
    if (!n) return;
    for (uint32_t i = 0; i < n->count; i++) tur_comp_fold(n->children[i]);
    if (n->kind >= TUR_NODE_BINARY && n->kind <= TUR_NODE_BINARY_LAST) {
        fold_binary(n);
        return;
    }
    switch (n->kind) {
        case TUR_NODE_NEG:
        case TUR_NODE_LOGICAL_NOT:
        case TUR_NODE_NOT:
            fold_unary(n);
            return;
        case TUR_NODE_IF:
            if (n->count == 2 && is_const(n->children[0])) {
                bool t = const_true(n->children[0]);
                remove_child(n, 0);
                if (!t)
                    remove_child(n, 1);
                else if (n->children[1])
                    n->children[1]->flags = 0;
            }
            return;
        case TUR_NODE_IF_ELSE:
            if (n->count == 3 && is_const(n->children[0])) {
                bool t = const_true(n->children[0]);
                remove_child(n, 0);
                remove_child(n, t ? 2 : 1);
                tur_ast_node* kept = n->children[t ? 1 : 2];
                // The kept branch runs unconditionally: a then block drops its conditional jump,
                // an else block the jump that would skip it.
                if (kept) kept->flags = 0;
            }
            return;
        case TUR_NODE_LOOP:
            if (n->count == 6 && is_const(n->children[1])) {
                if (const_true(n->children[1])) {
                    // Condition and exit jump are emptied, not freed, because the back jump and
                    // possibly a continue still point at the condition node. Their empty lists
                    // keep the address as a target while the loop no longer tests anything.
                    tur_comp_clear_nodes(n->children[1]);
                    tur_comp_clear_nodes(n->children[2]);
                } else {
                    // A condition false from the start leaves only init, child 0, which runs
                    // before the first test.
                    for (uint32_t i = 1; i < 6; i++) remove_child(n, i);
                }
            }
            return;
        case TUR_NODE_BUILTIN:
        case TUR_NODE_BUILTIN_VOID:
        case TUR_NODE_CALL:
        case TUR_NODE_CALL_VOID:
            if (n->count > 0 && n->children[0]) {
                tur_ast_node* args = n->children[0];
                // Reverses the argument list in place: x, y, z becomes z, y, x. Writing the test
                // as i + 1 < j keeps the unsigned arithmetic from wrapping on an empty list.
                for (uint32_t i = 0, j = args->count; i + 1 < j; i++, j--) {
                    tur_ast_node* t = args->children[i];
                    args->children[i] = args->children[j - 1];
                    args->children[j - 1] = t;
                }
            }
            return;
        default:
            return;
    }
}

// Production actions ------------------------------------------------------------

tur_ast_node* tur_comp_act_leaf(int32_t kind, int32_t value) {
    tur_ast_node* n = tur_comp_new_node(kind);
    if (n) n->value.i = value;
    return n;
}

tur_ast_node* tur_comp_act_float(float value) {
    tur_ast_node* n = tur_comp_new_node(TUR_NODE_FLOAT);
    if (n) n->value.f = value;
    return n;
}

// Takes ownership of a whatever happens: on failure it is freed here, so callers must not touch it
// again. The other node-building actions follow this rule for their operands. A null operand is
// stored as an empty slot.
tur_ast_node* tur_comp_act_node1(int32_t kind, int32_t value, tur_ast_node* a) {
    tur_ast_node* n = tur_comp_act_leaf(kind, value);
    if (!n || tur_comp_node_append(n, a) != 0) {
        tur_comp_free_tree(n);
        tur_comp_free_tree(a);
        return nullptr;
    }
    return n;
}

tur_ast_node* tur_comp_act_node2(int32_t kind, int32_t value, tur_ast_node* a, tur_ast_node* b) {
    tur_ast_node* n = tur_comp_act_node1(kind, value, a);
    if (!n) {
        // The inner call has already freed a, so only b is left to release.
        tur_comp_free_tree(b);
        return nullptr;
    }
    if (tur_comp_node_append(n, b) != 0) {
        tur_comp_free_tree(n);
        tur_comp_free_tree(b);
        return nullptr;
    }
    return n;
}

tur_ast_node* tur_comp_act_unary(int32_t kind, tur_ast_node* a) {
    return tur_comp_act_node1(kind, 0, a);
}

tur_ast_node* tur_comp_act_binary(int32_t op, tur_ast_node* a, tur_ast_node* b) {
    // Operator codes 0 to 18 map to kinds 21 to 39, the range that tur_comp_fold recognises as
    // binary.
    return tur_comp_act_node2(TUR_NODE_BINARY + op, 0, a, b);
}

// Labels and functions share one flag byte per variable, so a name can be one or the other and be
// defined once. The flags are tested before they are set, otherwise the first definition would
// already count as a duplicate.
tur_ast_node* tur_comp_act_label(tur_comp* comp, int32_t var) {
    uint8_t* f = tur_comp_var_flag(comp, var);
    const char* name = tur_vm_get_var_name(comp->vm, (uint64_t)var);
    if (!name) name = "";
    if (f && (*f & TUR_VFLAG_LABEL)) {
        tur_comp_errorf(comp, "label %s is already defined", name);
        return nullptr;
    }
    if (f && (*f & TUR_VFLAG_FN)) {
        tur_comp_errorf(comp, "label %s is already defined as function", name);
        return nullptr;
    }
    if (f) *f |= TUR_VFLAG_LABEL | TUR_VFLAG_ASSIGNED;
    return tur_comp_act_leaf(TUR_NODE_LABEL, var);
}

tur_ast_node* tur_comp_act_set_var(tur_comp* comp, int32_t var, tur_ast_node* value) {
    uint8_t* f = tur_comp_var_flag(comp, var);
    if (f) *f |= TUR_VFLAG_ASSIGNED;
    return tur_comp_act_node1(TUR_NODE_SET_VAR, var, value);
}

tur_ast_node* tur_comp_act_set_local(tur_comp* comp, int32_t num, tur_ast_node* value) {
    if (num < 0 && comp->scope >= 0) {
        tur_comp_scope* sc = &comp->scopes[comp->scope];
        // Maps local numbers from -3 downwards to flag slots: -3 gives 0, -4 gives 1. Numbers -1
        // and -2 come out negative and are not recorded. The 64-bit type keeps the subtraction
        // from overflowing for very low numbers.
        int64_t index = -3 - (int64_t)num;
        if (index >= 0 && (uint64_t)index < sc->capacity && sc->local_flags)
            sc->local_flags[index] |= TUR_LFLAG_ASSIGNED;
    }
    return tur_comp_act_node1(TUR_NODE_SET_LOCAL, num, value);
}

// ref = value: the read node of ref becomes the matching store.
tur_ast_node* tur_comp_act_set_ref(tur_ast_node* ref, tur_ast_node* value) {
    if (!ref || tur_comp_node_append(ref, value) != 0) {
        tur_comp_free_tree(ref);
        tur_comp_free_tree(value);
        return nullptr;
    }
    // Whatever is not a property read becomes an element store, so ref must be one of those two
    // read nodes. Its object and index stay in place and the new value follows as last child.
    ref->kind = ref->kind == TUR_NODE_GET_PROP ? TUR_NODE_SET_PROP : TUR_NODE_SET_ELEM;
    return ref;
}

// ref op value: the object (and index) run twice, once to read, once to store.
tur_ast_node* tur_comp_act_modify_ref(tur_ast_node* ref, int32_t op, tur_ast_node* value) {
    // The copy has to be made first, since tur_comp_act_binary takes ref over and frees it on
    // failure. For a[i] += v the result is an element store on the copied a and i, whose value is
    // the sum of the original read and v.
    tur_ast_node* store = tur_comp_clone_tree(ref);
    tur_ast_node* bin = tur_comp_act_binary(op, ref, value);
    if (!bin || !store) {
        tur_comp_free_tree(bin);
        tur_comp_free_tree(store);
        return nullptr;
    }
    return tur_comp_act_set_ref(store, bin);
}

// Builds set(num, get(num) op value). A variable has no object or index to evaluate, so two nodes
// with the same number do instead of a cloned tree.
tur_ast_node* tur_comp_act_modify_var(int32_t get_kind, int32_t set_kind, int32_t num, int32_t op,
                                      tur_ast_node* value) {
    tur_ast_node* read = tur_comp_act_leaf(get_kind, num);
    if (!read) {
        tur_comp_free_tree(value);
        return nullptr;
    }
    tur_ast_node* bin = tur_comp_act_binary(op, read, value);
    if (!bin) return nullptr;
    return tur_comp_act_node1(set_kind, num, bin);
}

// The jump belongs to the block, not to the if node: the flag makes the block start with a
// jump-if-false to its own end. Condition and block sit at children 0 and 1, where folding expects
// them.
tur_ast_node* tur_comp_act_if(tur_ast_node* cond, tur_ast_node* block) {
    if (block) block->flags |= TUR_NODE_FLAG_IF_FALSE;
    return tur_comp_act_node2(TUR_NODE_IF, 0, cond, block);
}

tur_ast_node* tur_comp_act_if_else(tur_ast_node* cond, tur_ast_node* then_block, tur_ast_node* else_block) {
    // The else block begins with a jump over itself, taken when the then block has finished. The
    // then block's false jump must land beyond that jump, or the else branch would be skipped too;
    // hence the extra jump width.
    if (then_block) then_block->flags |= TUR_NODE_FLAG_IF_FALSE | TUR_NODE_FLAG_FURTHER;
    if (else_block) else_block->flags |= TUR_NODE_FLAG_SKIP;
    tur_ast_node* n = tur_comp_act_node2(TUR_NODE_IF_ELSE, 0, cond, then_block);
    if (!n || tur_comp_node_append(n, else_block) != 0) {
        tur_comp_free_tree(n);
        tur_comp_free_tree(else_block);
        return nullptr;
    }
    return n;
}

// Children: init, condition, exit jump, body (set on close), step, back jump.
tur_ast_node* tur_comp_act_loop_open(tur_comp* comp, tur_ast_node* init, tur_ast_node* cond,
                                     tur_ast_node* step) {
    tur_ast_node* loop = tur_comp_new_node(TUR_NODE_LOOP);
    tur_ast_node* exit_jump = tur_comp_new_node(TUR_NODE_JUMP_END);
    tur_ast_node* back = tur_comp_new_node(TUR_NODE_JUMP_START);
    bool ok = loop && exit_jump && back;
    if (ok) {
        exit_jump->flags = TUR_NODE_FLAG_COND;
        // The exit jump aims at the end of the back jump, the first address after the loop, and
        // the back jump at the start of the condition. Both links are set before the local
        // pointers are nulled below.
        exit_jump->value.node = back;
        back->value.node = cond;
        ok = tur_comp_node_append(loop, init) == 0;
        // Each pointer is nulled once the loop owns it, so the frees at the end release only what
        // was not handed over.
        if (ok) init = nullptr;
        ok = ok && tur_comp_node_append(loop, cond) == 0;
        if (ok) cond = nullptr;
        ok = ok && tur_comp_node_append(loop, exit_jump) == 0;
        if (ok) exit_jump = nullptr;
        // The empty slot reserves position 3 for the body, fixing step at 4 and the back jump at
        // 5. Break and continue read those positions while the body is still being parsed.
        ok = ok && tur_comp_node_append(loop, nullptr) == 0;
        ok = ok && tur_comp_node_append(loop, step) == 0;
        if (ok) step = nullptr;
        ok = ok && tur_comp_node_append(loop, back) == 0;
        if (ok) back = nullptr;
        // Registering the loop comes last, when its children are all in place for the jumps that
        // will look it up.
        ok = ok && tur_comp_push_loop(comp, loop) == 0;
    }
    tur_comp_free_tree(init);
    tur_comp_free_tree(cond);
    tur_comp_free_tree(step);
    tur_comp_free_tree(exit_jump);
    tur_comp_free_tree(back);
    if (!ok) {
        tur_comp_free_tree(loop);
        return nullptr;
    }
    return loop;
}

tur_ast_node* tur_comp_act_loop_close(tur_comp* comp, tur_ast_node* loop, tur_ast_node* body) {
    // The loop is popped even when it is unusable, so that later breaks do not see it.
    if (comp->loops_num > 0) comp->loops_num--;
    if (!loop || loop->count != 6) {
        tur_comp_free_tree(body);
        return loop;
    }
    loop->children[3] = body;
    // The body goes into its slot without an append, so the depth is raised by hand: a body of
    // depth 4 makes the loop at least 5. Without this the nesting check would miss it.
    if (body && body->depth + 1 > loop->depth) loop->depth = body->depth + 1;
    return loop;
}

tur_ast_node* tur_comp_act_break(tur_comp* comp, int32_t level) {
    // Loops below loop_base enclose the function now being parsed; those from base up are its own.
    uint32_t base = comp->scope >= 0 ? comp->scopes[comp->scope].loop_base : 0;
    if (comp->loops_num == 0) {
        tur_comp_error(comp, "operator 'break' can't be used outside of a loop");
        return nullptr;
    }
    // A loop around the function that holds this break is not this code's to leave.
    if (comp->loops_num <= base) {
        tur_comp_error(comp, "operator 'break' can't jump out of a function");
        return nullptr;
    }
    uint32_t n = comp->loops_num - base;
    tur_ast_node* loop;
    if (level < 0) {
        // A negative level leaves all of the function's loops at once by picking its outermost
        // one.
        loop = comp->loops[base];
    } else {
        if ((uint32_t)level > n) {
            tur_comp_errorf(comp, "wrong level number %d for 'break' operator", level);
            return nullptr;
        }
        // Levels count outwards from the innermost loop. With 5 open loops and base 2, level 1
        // picks loops[4] and level 3 picks loops[2].
        loop = comp->loops[comp->loops_num - (uint32_t)level];
    }
    tur_ast_node* j = tur_comp_new_node(TUR_NODE_JUMP_END);
    // The target is the end of the back jump, the same place the loop's own exit jump goes to.
    if (j) j->value.node = loop->children[5];
    return j;
}

tur_ast_node* tur_comp_act_continue(tur_comp* comp) {
    uint32_t base = comp->scope >= 0 ? comp->scopes[comp->scope].loop_base : 0;
    if (comp->loops_num == 0) {
        tur_comp_error(comp, "operator 'continue' can't be used outside of a loop");
        return nullptr;
    }
    if (comp->loops_num <= base) {
        tur_comp_error(comp, "operator 'continue' can't jump out of a function");
        return nullptr;
    }
    tur_ast_node* loop = comp->loops[comp->loops_num - 1];
    tur_ast_node* j = tur_comp_new_node(TUR_NODE_JUMP_START);
    // Goes to the step if there is one, so that a counting loop still advances, and otherwise
    // straight to the condition. Either node keeps its address through folding.
    if (j) j->value.node = loop->children[4] ? loop->children[4] : loop->children[1];
    return j;
}

// First of three calls for a named function: this one, then tur_comp_act_params_close after the
// parameter list, then tur_comp_act_fn with the body. param_mode is on only between the first two.
int tur_comp_act_fn_open(tur_comp* comp) {
    if (tur_comp_open_scope(comp) != 0) return -1;
    comp->param_mode = 1;
    return 0;
}

int tur_comp_act_params_close(tur_comp* comp, int32_t var) {
    comp->param_mode = 0;
    uint8_t* f = tur_comp_var_flag(comp, var);
    const char* name = tur_vm_get_var_name(comp->vm, (uint64_t)var);
    if (!name) name = "";
    if (f && (*f & TUR_VFLAG_FN)) {
        tur_comp_errorf(comp, "function %s is already defined", name);
        // The scope opened for this function still goes through tur_comp_check_locals, here with
        // no body, because tur_comp_act_fn does so only on the successful path.
        tur_comp_check_locals(comp, nullptr);
        return -1;
    }
    if (f && (*f & TUR_VFLAG_LABEL)) {
        tur_comp_errorf(comp, "function %s is already defined as label", name);
        tur_comp_check_locals(comp, nullptr);
        return -1;
    }
    // The name is marked before the body is parsed, so a label of the same name inside the body is
    // refused.
    if (f) *f |= TUR_VFLAG_FN | TUR_VFLAG_ASSIGNED;
    return 0;
}

tur_ast_node* tur_comp_act_fn(tur_comp* comp, int32_t var, tur_ast_node* body) {
    body = tur_comp_check_locals(comp, body);
    if (!body) return nullptr;
    // Running into a definition must not execute it, so the block starts with a jump over itself.
    body->flags |= TUR_NODE_FLAG_SKIP;
    // Appended after the body's statements, so a function that reaches its end without a return
    // gives 0.
    tur_ast_node* ret = tur_comp_act_leaf(TUR_NODE_RET_INT, 0);
    tur_ast_node* list = tur_comp_new_node(TUR_NODE_LIST);
    tur_ast_node* addr = list ? tur_comp_act_node1(TUR_NODE_FN_ADDR, var, list) : nullptr;
    if (!ret || !addr || tur_comp_node_append(body, ret) != 0) {
        tur_comp_free_tree(ret);
        tur_comp_free_tree(addr);
        if (!addr) tur_comp_free_tree(list);
        tur_comp_free_tree(body);
        return nullptr;
    }
    // The list links back to the body that contains it. The link is borrowed, and cloning
    // redirects it to the copied body, so a copied function refers to its own code.
    list->value.node = body;
    if (tur_comp_node_append(body, addr) != 0) {
        tur_comp_free_tree(addr);
        tur_comp_free_tree(body);
        return nullptr;
    }
    return body;
}

int tur_comp_act_func_open(tur_comp* comp) {
    return tur_comp_open_scope(comp);
}

// Counterpart of tur_comp_act_fn for a function used as a value: there is no variable to store
// into, so instead of an address node the block carries the flag that pushes its address.
tur_ast_node* tur_comp_act_func(tur_comp* comp, tur_ast_node* body) {
    body = tur_comp_check_locals(comp, body);
    if (!body) return nullptr;
    body->flags |= TUR_NODE_FLAG_FN_VALUE | TUR_NODE_FLAG_SKIP;
    tur_ast_node* ret = tur_comp_act_leaf(TUR_NODE_RET_INT, 0);
    if (!ret || tur_comp_node_append(body, ret) != 0) {
        tur_comp_free_tree(ret);
        tur_comp_free_tree(body);
        return nullptr;
    }
    return body;
}

tur_ast_node* tur_comp_act_call(int32_t kind, tur_ast_node* args, tur_ast_node* callee) {
    // Arguments are child 0 and the callee child 1; the folding pass reverses whatever list it
    // finds at child 0.
    return tur_comp_act_node2(kind, 0, args, callee);
}

tur_ast_node* tur_comp_act_arg(tur_ast_node* index) {
    // A list cannot serve as an argument index; it is freed here, so the caller gives up ownership
    // in this case as well.
    if (!index || index->kind == TUR_NODE_LIST) {
        tur_comp_free_tree(index);
        return nullptr;
    }
    return tur_comp_act_node1(TUR_NODE_ARG, 0, index);
}
