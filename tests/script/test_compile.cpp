// The compile driver and code generator: compile errors with their exact
// text and line, loading source and compiled-code files, includes, the
// generated word sequences, and constant folding giving the same bits as
// the interpreter.
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "base/slog.h"
#include "script/tur_vocab.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// The engine log goes to a file in the sandbox, so warnings can be read back.
class LogEnv : public ::testing::Environment {
public:
    void SetUp() override { slog_global_init(ktest::sandbox_path("compile.log").c_str()); }
    void TearDown() override { slog_global_deinit(); }
};
[[maybe_unused]] const auto* g_log_env = ktest::add_environment(__FILE__, new LogEnv);

// Copies the text into a string and releases the log's buffer, so callers own nothing. A null
// result becomes an empty string.
std::string log_tail() {
    char* t = slog_get_tail(nullptr, 1 << 16);
    std::string s = t ? t : "";
    smem_free(t);
    return s;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Builds one report exactly as the VM stores it, without a final newline. A program with two
// errors is therefore written as two calls joined by "\n".
std::string err(int line, const char* file, const std::string& msg) {
    return "ERROR (line " + std::to_string(line) + ")\nin " + file + ":\n" + msg;
}

// Error reports ---------------------------------------------------------------

struct ErrCase {
    const char* src;
    // 0 for success, 8 for errors in general, and 9 when a local of the main program is read
    // without having been assigned. The same mistake inside a function gives 8.
    int32_t rc;
    std::string text;  // the VM's load error text
};

const ErrCase kErrors[] = {
    {"x = = 1", 8, err(1, "test.turo", "syntax error")},
    {"x = 1\ny = 2\nz = )", 8, err(3, "test.turo", "syntax error")},
    {"a + = 1", 8, err(1, "test.turo", "syntax error")},
    {"if a { } else if b { }", 8, err(1, "test.turo", "syntax error")},
    {"M_PI = 3", 8, err(1, "test.turo", "syntax error")},
    {"while = 3", 8, err(1, "test.turo", "syntax error")},
    {"x = 1 + 2\n", 0, ""},
    {"x = (1 + 2\n\n", 8, err(3, "test.turo", "syntax error")},
    {"x = \"never closed\n\n", 8, err(3, "test.turo", "syntax error")},
    {"x = 1 2", 8, err(1, "test.turo", "syntax error")},
    {"ret x", 8, err(1, "test.turo", "syntax error")},
    {"x = {1}", 8, err(1, "test.turo", "syntax error")},
    {"f = { ret(1) } x = { ret(2) }(1)", 8, err(1, "test.turo", "syntax error")},
    {"x = (f)(1)", 8, err(1, "test.turo", "syntax error")},
    {"fn f($a, $a) { }", 8,
     err(1, "test.turo", "parameter $a is already defined") + "\n" + err(1, "test.turo", "syntax error")},
    {"lab: x = 1\nlab:", 8, err(2, "test.turo", "label lab is already defined")},
    {"fn f() { }\nf:", 8, err(2, "test.turo", "label f is already defined as function")},
    {"fn f() { }\n\nfn f() { }", 8, err(3, "test.turo", "function f is already defined")},
    {"lab:\nfn lab() { }", 8, err(2, "test.turo", "function lab is already defined as label")},
    {"x = 1\nbreak", 8, err(2, "test.turo", "operator 'break' can't be used outside of a loop")},
    {"continue", 8, err(1, "test.turo", "operator 'continue' can't be used outside of a loop")},
    {"while 1 { while 1 {\nbreak3 } }", 8, err(2, "test.turo", "wrong level number 3 for 'break' operator")},
    {"while 1 { breakall }", 0, ""},
    {"fn f() {\n  x = $a\n}", 8, err(3, "test.turo", "local variable $a is not initialized")},
    {"fn f() {\n  $b = $a + $c\n}", 8,
     err(3, "test.turo", "local variable $a is not initialized") + "\n" +
         err(3, "test.turo", "local variable $c is not initialized")},
    // The line is the one of the function's closing brace, whatever follows.
    {"fn f() {\n  x = $a\n}\n\n\ny = 1", 8, err(3, "test.turo", "local variable $a is not initialized")},
    // After a syntax error the scopes left open are still closed and checked.
    {"fn f() {\n x = $a x = )\n}\n", 8,
     err(2, "test.turo", "syntax error") + "\n" +
         err(2, "test.turo", "local variable $a is not initialized")},
    {"$x = $y\n", 9, err(2, "test.turo", "local variable $y is not initialized")},
    {"$x + 1", 9, err(1, "test.turo", "local variable $x is not initialized")},
    {"include \"nope.turo\"\n", 8, err(1, "test.turo", "nope.turo not found")},
    {"x = $[1, 2]", 8, ""},
    // A loop outside a function is not the function's to leave.
    {"while 1 { f = {\n break } }", 8, err(2, "test.turo", "operator 'break' can't jump out of a function")},
    {"for (i = 0; i < 3; i + 1) { fn g() { continue } }", 8,
     err(1, "test.turo", "operator 'continue' can't jump out of a function")},
    {"while 1 { f = { while 1 { break2 } } }", 8,
     err(1, "test.turo", "wrong level number 2 for 'break' operator")},
    {"while 1 { f = { while 1 { while 1 { break2 } } } }", 0, ""},
};

TEST(CompileErrors, Table) {
    for (const ErrCase& c : kErrors) {
        SCOPED_TRACE(c.src);
        // Prog compiles in its constructor, so the result code and error text can be read at once.
        // Nothing in this table is run.
        Prog p(c.src);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.error(), c.text);
    }
}

TEST(CompileErrors, DeepNestingFailsCleanly) {
    // Twice the limit of 10000 levels named in the tree error, and enough to overflow the parser's
    // stack when the nesting is in the grammar itself. The inputs may stay unclosed because the
    // overflow comes before the end of the text is reached.
    const int n = 20000;
    struct {
        std::string src;
        std::string msg;
    } cases[] = {
        {"x = " + std::string(n, '(') + "1" + std::string(n, ')'), "yacc stack overflow"},
        {"x = " + std::string(n, '-') + "1", "yacc stack overflow"},
        {[&] {
             std::string s;
             for (int i = 0; i < n; i++) s += "x = {";
             return s;
         }(),
         "yacc stack overflow"},
    };
    for (auto& c : cases) {
        Prog p(c.src);
        EXPECT_EQ(p.rc, 8);
        EXPECT_EQ(p.error(), err(1, "test.turo", c.msg));
    }
    // Left-associative chains need no parser stack but make deep trees.
    std::string chain = "x = 1";
    for (int i = 0; i < n; i++) chain += " + 1";
    Prog p(chain);
    EXPECT_EQ(p.rc, 8);
    EXPECT_EQ(p.error(), err(1, "test.turo", "expression is nested too deeply (more than 10000 levels)"));
    // Loop bodies count towards the depth too.
    std::string loops;
    // Neither part is too deep alone: 1000 loops and 9500 additions are each under 10000, and
    // together they exceed it. The test would pass wrongly to a successful compile if the two were
    // counted apart.
    for (int i = 0; i < 1000; i++) loops += "while 1 { ";
    loops += "x = 1";
    for (int i = 0; i < 9500; i++) loops += " + 1";
    for (int i = 0; i < 1000; i++) loops += " }";
    Prog l(loops);
    EXPECT_EQ(l.rc, 8);
    EXPECT_EQ(l.error(), err(1, "test.turo", "expression is nested too deeply (more than 10000 levels)"));
    // Nested blocks within the parser's limit compile and run.
    std::string ifs;
    // Makes 2000 nested blocks, half of them function literals. The literals are stored but not
    // called, so the innermost assignment doesn't run; y = 2 at the end shows that the outermost
    // jump lands behind the whole nest.
    for (int i = 0; i < 1000; i++) ifs += "if 1 { f = { ";
    ifs += "x = 1";
    for (int i = 0; i < 1000; i++) ifs += " } }";
    ifs += " y = 2";
    Prog nested(ifs);
    ASSERT_EQ(nested.rc, 0) << nested.error().substr(0, 200);
    ASSERT_TRUE(nested.run());
    EXPECT_TRUE(same(nested.get("y"), ci(2)));
    std::string too_deep;
    for (int i = 0; i < n; i++) too_deep += "if 1 { ";
    Prog deep(too_deep);
    EXPECT_EQ(deep.rc, 8);
    EXPECT_EQ(deep.error(), err(1, "test.turo", "yacc stack overflow"));

    std::string ok = "x = 0";
    // Half the tree limit, as the counterpart to the refused chain. The value 5000 shows that no
    // term was lost at this depth.
    for (int i = 0; i < 5000; i++) ok += " + 1";
    Prog q(ok);
    ASSERT_EQ(q.rc, 0);
    ASSERT_TRUE(q.run());
    EXPECT_TRUE(same(q.get("x"), ci(5000)));
}

TEST(CompileErrors, UninitializedGlobalsAreWarnedOnly) {
    // The log is shared with the tests that ran earlier, so the text present before the compile is
    // cut off. This works while the new tail still begins with the old one; if it doesn't, the
    // whole tail is searched.
    std::string before = log_tail();
    // b and c_only_read are read without a plain assignment and must be warned about; "c_only_read
    // + 1" as a statement changes the variable but needs its old value. The other names get their
    // value from an assignment, a label or a function definition, or are a property, and must stay
    // silent.
    Prog p("a = b + c_only_read\nc_only_read + 1\nlab: go lab2 lab2:\nfn f() { }\ns = \"x\" s.prop = 1\n");
    ASSERT_EQ(p.rc, 0);
    std::string log = log_tail();
    if (log.compare(0, before.size(), before) == 0) log = log.substr(before.size());
    EXPECT_NE(log.find("Variable b is not initialized. Default value = 0.\n"), std::string::npos);
    EXPECT_NE(log.find("Variable c_only_read is not initialized. Default value = 0.\n"), std::string::npos);
    EXPECT_EQ(log.find("Variable a is"), std::string::npos);
    EXPECT_EQ(log.find("Variable lab"), std::string::npos);
    EXPECT_EQ(log.find("Variable f "), std::string::npos);
    EXPECT_EQ(log.find("Variable .prop"), std::string::npos);
}

// Loading files -----------------------------------------------------------------

class Load : public ::testing::Test {
protected:
    // A new VM for each test, so an error text, base path or variable from one load can't reach
    // the next test.
    tur_vm* vm = nullptr;
    void SetUp() override {
        vm = new tur_vm();
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    }
    void TearDown() override {
        tur_vm_deinit(vm);
        delete vm;
    }
    // Variables with one-character names are numbered by their character code, so var('x') is x. A
    // number beyond the table gives a marker value that no test expects, so the comparison fails
    // without reading outside the array.
    tur_vm_cell var(uint64_t n) { return n < vm->vars_num ? vm->vars[n] : ci(0x7EADBEEF); }
    void run() { ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0); }
};

TEST_F(Load, MissingAndEmptyFiles) {
    EXPECT_EQ(tur_load(ktest::sandbox_path("none.turo").c_str(), vm), 4);
    EXPECT_NE(log_tail().find("not found (or it's empty)\n"), std::string::npos);
    std::string empty = ktest::sandbox_path("empty.turo");
    write_file(empty, "");
    EXPECT_EQ(tur_load(empty.c_str(), vm), 4);
}

TEST_F(Load, SourceResultsAreMappedToHundreds) {
    std::string bad = ktest::sandbox_path("bad.turo");
    write_file(bad, "x = )");
    // The compile result 8 comes back as 8 * 100 + 3. The hundreds carry the compiler's code, so a
    // caller can still tell 803 from the 903 of an unassigned main local.
    EXPECT_EQ(tur_load(bad.c_str(), vm), 803);
    EXPECT_EQ(std::string(vm->load_error), err(1, bad.c_str(), "syntax error"));
}

TEST_F(Load, UnassignedMainLocalGives903) {
    std::string f = ktest::sandbox_path("loc.turo");
    write_file(f, "$x = $y");
    EXPECT_EQ(tur_load(f.c_str(), vm), 903);
}

TEST_F(Load, ByteOrderMarkIsSkippedAndLinesStay) {
    std::string f = ktest::sandbox_path("bom.turo");
    write_file(f, "\xEF\xBB\xBFx = 1\ny = )");
    EXPECT_EQ(tur_load(f.c_str(), vm), 803);
    EXPECT_EQ(std::string(vm->load_error), err(2, f.c_str(), "syntax error"));
}

TEST_F(Load, ShortFileIsSource) {
    std::string f = ktest::sandbox_path("short.turo");
    // Three bytes are fewer than the eight of the compiled-code signature, so telling the two
    // kinds of file apart must also work on a file too short to hold one.
    write_file(f, "x=1");
    ASSERT_EQ(tur_load(f.c_str(), vm), 0);
    run();
    EXPECT_TRUE(same(var('x'), ci(1)));
    // The base path is the file's folder.
    EXPECT_EQ(std::string(vm->base_path), ktest::sandbox_path(""));
}

TEST_F(Load, CompiledCodeFileRoundTrip) {
    std::string code = ktest::sandbox_path("prog.turocode");
    {
        // The block destroys the compiling VM before the file is loaded, so the results can come
        // only from what was saved.
        Prog p("fn sq($v) { ret($v * $v) } x = sq(12) s = \"hello\" y = s[1]");
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(tur_vm_save_code(code.c_str(), p.vm), 0);
    }
    ASSERT_EQ(tur_load(code.c_str(), vm), 0);
    run();
    EXPECT_TRUE(same(var('x'), ci(144)));
    EXPECT_TRUE(same(var('y'), ci('e')));

    std::string bad = ktest::sandbox_path("bad.turocode");
    // The explicit length 12 keeps the zero byte inside the string; without it the text would end
    // after TUROCODE. The four bytes are the version, lowest first: 0x03080700, newer than the
    // engine accepts. The zeros behind it fill the start of the header.
    write_file(bad, std::string("TUROCODE\x00\x07\x08\x03", 12) + std::string(8, '\0'));
    tur_vm* v2 = new tur_vm();
    ASSERT_EQ(tur_vm_init(v2, nullptr), 0);
    EXPECT_EQ(tur_load(bad.c_str(), v2), 205);
    tur_vm_deinit(v2);
    delete v2;
}

TEST_F(Load, IncludesBesideTheFileThenIncludeFolders) {
    std::string a = ktest::sandbox_path("a/");
    std::string inc = ktest::sandbox_path("inc");
    ASSERT_EQ(sfs_mkdir(ktest::sandbox_path("a").c_str(), 0755), 0);
    ASSERT_EQ(sfs_mkdir(inc.c_str(), 0755), 0);
    // lib.turo lies beside main.turo, while other.turo exists only in the include folder and in
    // turn includes a file from there. z = 40 + 2 needs both of the first two, and w needs the
    // nested one.
    write_file(a + "main.turo", "include \"lib.turo\"\ninclude \"other.turo\"\nz = add(x, y)");
    // The marker is a string literal of its own because a hex escape takes as many hex digits as
    // follow: joined to "fn", the f would become part of the last escape.
    write_file(a + "lib.turo",
               "\xEF\xBB\xBF"
               "fn add($p, $q) { ret($p + $q) }\nx = 40");
    write_file(inc + "/other.turo", "include \"deeper.turo\" y = 2");
    write_file(inc + "/deeper.turo", "w = 7");
    char* dirs[1] = {smem_strdup(inc.c_str())};
    vm->include_dirs = (char**)smem_alloc(sizeof(char*));
    vm->include_dirs[0] = dirs[0];
    vm->include_dirs_num = 1;
    ASSERT_EQ(tur_load((a + "main.turo").c_str(), vm), 0) << vm->load_error;
    run();
    EXPECT_TRUE(same(var('z'), ci(42)));
    EXPECT_TRUE(same(var('w'), ci(7)));
    // The test allocated the folder list and releases it here. Pointer and count are reset so that
    // the teardown doesn't find a list that is already freed.
    smem_free(vm->include_dirs[0]);
    smem_free(vm->include_dirs);
    vm->include_dirs = nullptr;
    vm->include_dirs_num = 0;
}

TEST_F(Load, IncludeErrors) {
    std::string d = ktest::sandbox_path("b/");
    ASSERT_EQ(sfs_mkdir(ktest::sandbox_path("b").c_str(), 0755), 0);
    // An error inside an included file names that file and its own line.
    write_file(d + "main.turo", "x = 1\ninclude \"broken.turo\"\n");
    write_file(d + "broken.turo", "y = 1\n\nz = )\n");
    EXPECT_EQ(tur_load((d + "main.turo").c_str(), vm), 803);
    EXPECT_EQ(std::string(vm->load_error), err(3, (d + "broken.turo").c_str(), "syntax error"));

    // Not found anywhere: the message names the last path tried.
    tur_vm* v = new tur_vm();
    ASSERT_EQ(tur_vm_init(v, nullptr), 0);
    v->include_dirs = (char**)smem_alloc(2 * sizeof(char*));
    // One folder ends with a slash and the other doesn't. The expected message has exactly one
    // slash between "two" and the name, so a missing one is added.
    v->include_dirs[0] = smem_strdup("/nonexistent/one/");
    v->include_dirs[1] = smem_strdup("/nonexistent/two");
    v->include_dirs_num = 2;
    write_file(d + "miss.turo", "\ninclude \"gone.turo\"");
    EXPECT_EQ(tur_load((d + "miss.turo").c_str(), v), 803);
    EXPECT_EQ(std::string(v->load_error),
              err(2, (d + "miss.turo").c_str(), "/nonexistent/two/gone.turo not found"));
    smem_free(v->include_dirs[0]);
    smem_free(v->include_dirs[1]);
    smem_free(v->include_dirs);
    v->include_dirs = nullptr;
    v->include_dirs_num = 0;
    tur_vm_deinit(v);
    delete v;
}

TEST_F(Load, IncludeCycleStopsAtTheDepthLimit) {
    std::string d = ktest::sandbox_path("c/");
    ASSERT_EQ(sfs_mkdir(ktest::sandbox_path("c").c_str(), 0755), 0);
    write_file(d + "self.turo", "x + 1 include \"self.turo\"");
    // Exactly one report is expected. The innermost level fails, and the levels that included it
    // must not each add an error of their own on the way out.
    EXPECT_EQ(tur_load((d + "self.turo").c_str(), vm), 803);
    EXPECT_EQ(std::string(vm->load_error), err(1, (d + "self.turo").c_str(),
                                               d + "self.turo: too many nested includes (more than " +
                                                   std::to_string(TUR_INCLUDE_DEPTH_MAX) + ")"));
}

// Generated code ---------------------------------------------------------------------

uint32_t W(uint32_t op, int32_t operand = 0) {
    return tur_insn_make(op, operand);
}

TEST(Codegen, WordSequences) {
    // Word 0 is a halt and the program's own code starts at word 1, so an empty program is these
    // two words. The final return of 0 is added behind the last statement.
    const uint32_t H = W(OPCODE_HALT), R = W(OPCODE_RET_INT_INLINE, 0);
    // Jump operands count from the jump's own word. In "while 1 { x = 1 }" the jump is word 3 and
    // -2 leads back to word 1. In the nested loops, break at word 5 jumps 2 ahead to word 7, just
    // past the inner back jump at word 6. A skipped function works alike: the jump at word 1 with
    // operand 7 lands on word 8.
    struct {
        const char* src;
        // Small integers sit inside the instruction. The range is symmetric: 33554431 and its
        // negative fit, while 33554432 and -33554432 take a second word. Arguments are pushed last
        // to first, so f(1, 2, 3) pushes 3, 2, 1. An unused result is dropped with INC_SP after a
        // script call, but builtins have a separate void call and need no such word. Constant
        // conditions leave no test behind: "if 0" produces nothing, and "while 1" keeps just the
        // back jump.
        std::vector<uint32_t> words;
    } cases[] = {
        {"", {H, R}},
        {"if 1 { halt }", {H, H, R}},
        {"if 0 { x = 1 }", {H, R}},
        {"a = 5", {H, W(OPCODE_PUSH_INT_INLINE, 5), W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"a = 33554431", {H, W(OPCODE_PUSH_INT_INLINE, 33554431), W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"a = -33554431", {H, W(OPCODE_PUSH_INT_INLINE, -33554431), W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"a = 33554432", {H, W(OPCODE_PUSH_INT), 33554432u, W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"a = -33554432", {H, W(OPCODE_PUSH_INT), (uint32_t)-33554432, W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"a = 1.5", {H, W(OPCODE_PUSH_FLOAT), 0x3FC00000u, W(OPCODE_SAVE_TO_VAR, 'a'), R}},
        {"f(1, 2, 3)",
         {H, W(OPCODE_PUSH_INT_INLINE, 3), W(OPCODE_PUSH_INT_INLINE, 2), W(OPCODE_PUSH_INT_INLINE, 1),
          W(OPCODE_PUSH_VAR, 'f'), W(OPCODE_CALL, 3), W(OPCODE_INC_SP, 1), R}},
        {"x = f()", {H, W(OPCODE_PUSH_VAR, 'f'), W(OPCODE_CALL, 0), W(OPCODE_SAVE_TO_VAR, 'x'), R}},
        {"get_color(1, 2)",
         {H, W(OPCODE_PUSH_INT_INLINE, 2), W(OPCODE_PUSH_INT_INLINE, 1),
          tur_insn_make_builtin(OPCODE_CALL_BUILTIN_VOID, 82, 2), R}},
        {"x = num2str(7)",
         {H, W(OPCODE_PUSH_INT_INLINE, 7), tur_insn_make_builtin(OPCODE_CALL_BUILTIN, 26, 1),
          W(OPCODE_SAVE_TO_VAR, 'x'), R}},
        {"while 1 { x = 1 }",
         {H, W(OPCODE_PUSH_INT_INLINE, 1), W(OPCODE_SAVE_TO_VAR, 'x'), W(OPCODE_JMP, -2), R}},
        {"for (i = 0; 0; i + 1) { }", {H, W(OPCODE_PUSH_INT_INLINE, 0), W(OPCODE_SAVE_TO_VAR, 'i'), R}},
        // break lands right after the inner loop's back jump.
        {"while a { while b { break } }",
         {H, W(OPCODE_PUSH_VAR, 'a'), W(OPCODE_JMP_IF_FALSE, 6), W(OPCODE_PUSH_VAR, 'b'),
          W(OPCODE_JMP_IF_FALSE, 3), W(OPCODE_JMP, 2), W(OPCODE_JMP, -3), W(OPCODE_JMP, -6), R}},
        {"if a { x = 1 } else { x = 2 }",
         {H, W(OPCODE_PUSH_VAR, 'a'), W(OPCODE_JMP_IF_FALSE, 4), W(OPCODE_PUSH_INT_INLINE, 1),
          W(OPCODE_SAVE_TO_VAR, 'x'), W(OPCODE_JMP, 3), W(OPCODE_PUSH_INT_INLINE, 2),
          W(OPCODE_SAVE_TO_VAR, 'x'), R}},
        {"fn f() { }", {H, W(OPCODE_JMP, 2), R, R}},
        {"fn f($a) { $b = $a ret($b) }",
         {H, W(OPCODE_JMP, 7), W(OPCODE_INC_SP, -1), W(OPCODE_PUSH_LOCAL, 1), W(OPCODE_SAVE_TO_LOCAL, -3),
          W(OPCODE_PUSH_LOCAL, -3), W(OPCODE_RET), R, R}},
        {"x = $[2]", {H, W(OPCODE_PUSH_INT_INLINE, 2), W(OPCODE_PUSH_ARG), W(OPCODE_SAVE_TO_VAR, 'x'), R}},
        {"s[1, 2] = 3",
         {H, W(OPCODE_PUSH_VAR, 's'), W(OPCODE_PUSH_INT_INLINE, 1), W(OPCODE_PUSH_INT_INLINE, 2),
          W(OPCODE_PUSH_INT_INLINE, 3), W(OPCODE_SAVE_TO_MEM2D), R}},
        {"x = s[1]",
         {H, W(OPCODE_PUSH_VAR, 's'), W(OPCODE_PUSH_INT_INLINE, 1), W(OPCODE_GET_MEM),
          W(OPCODE_SAVE_TO_VAR, 'x'), R}},
        {"go 5", {H, W(OPCODE_PUSH_INT_INLINE, 5), W(OPCODE_GO), R}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.src);
        Prog p(c.src);
        ASSERT_EQ(p.rc, 0) << p.error();
        // The whole word list is compared, so an additional or missing instruction fails as well
        // as a wrong operand.
        EXPECT_EQ(p.code(), c.words);
    }
}

TEST(Codegen, FunctionsAndLabelsHoldTheirAddressesBeforeTheRun) {
    // The words are: 0 halt, 1-2 x = f, 3 the jump over f, 4 f's body, 5-6 y = 1, 7 the jump over
    // the literal, 8-10 its body, 11-12 the push of its address, and then the store to g.
    Prog p("x = f\nfn f() { }\nlab: y = 1\n g = { ret(1) }");
    ASSERT_EQ(p.rc, 0);
    // f: jump at 3 (after PUSH_VAR f, SAVE x), entered one word later.
    EXPECT_TRUE(same(p.get("f"), ci(tur_code_value(4))));
    // lab: the statement after the jump over f and f's RET_INT_INLINE.
    EXPECT_TRUE(same(p.get("lab"), ci(tur_code_value(5))));
    // f and lab are checked before this call because their variables are filled at compile time. x
    // and g get their values from executed code and can be checked only after it.
    ASSERT_TRUE(p.run());
    EXPECT_TRUE(same(p.get("x"), ci(tur_code_value(4))));
    // The literal's value pushed by the program: its entry, after the jump at 7.
    EXPECT_TRUE(same(p.get("g"), ci(tur_code_value(8))));
    std::vector<uint32_t> c = p.code();
    // Guards the two indexes below. The address takes the two-word form of the push although a
    // number as small as 8 would fit inline.
    ASSERT_GT(c.size(), 13u);
    EXPECT_EQ(c[11], (uint32_t)OPCODE_PUSH_INT);
    EXPECT_EQ(c[12], (uint32_t)tur_code_value(8));
}

// Folding --------------------------------------------------------------------------

// Constant expressions the language can write, with the value they stand for.
const char* const kOperands[] = {
    "0",           "1",           "-1",         "7",    "-7",  "2",    "31",  "33",           "2147483647",
    "-2147483648", "65536",       "0.0",        "-0.0", "0.5", "-2.5", "7.9", "3000000000.0", "-3000000000.0",
    "(0.0 / 0.0)", "(1.0 / 0.0)", "16777217.0",
};
// Each operator is combined with every ordered pair of operands. These include both ends of the
// 32-bit range, zero divisors, shift counts beyond 31, infinity and NaN, where folding and running
// are likeliest to part ways.
const char* const kBinary[] = {"-",  "+",  "*",  "div", "/",  "%", "&",  "|",  "^", "&&",
                               "||", "==", "!=", "<",   "<=", ">", ">=", "<<", ">>"};
const char* const kUnary[] = {"-", "!", "~"};

TEST(Folding, EveryOperatorGivesTheSameBitsFoldedAndRun) {
    // Counts finished comparisons. A failed ASSERT inside the lambda leaves just the lambda, not
    // the test, so the loops go on and a case that stopped early shows up as a lower total.
    int checked = 0;
    // The first program has the operands written out and can be folded. The second puts them into
    // p and q first, so the interpreter has to do the work: "x = 7 % 2" against "p = 7 q = 2 x = p
    // % q".
    auto compare = [&](const std::string& folded_src, const std::string& run_src) {
        Prog f(folded_src);
        Prog r(run_src);
        ASSERT_EQ(f.rc, 0) << folded_src;
        ASSERT_EQ(r.rc, 0) << run_src;
        // The folded program stores a constant: PUSH, SAVE_TO_VAR, nothing else.
        uint32_t op = f.code()[1] & TUR_OPCODE_MASK;
        ASSERT_TRUE(op == OPCODE_PUSH_INT_INLINE || op == OPCODE_PUSH_INT || op == OPCODE_PUSH_FLOAT)
            << folded_src;
        ASSERT_TRUE(f.run());
        ASSERT_TRUE(r.run());
        tur_vm_cell a = f.get("x"), b = r.get("x");
        EXPECT_TRUE(same(a, b)) << folded_src << ": folded " << show(a) << ", run " << show(b);
        checked++;
    };
    for (const char* a : kOperands) {
        for (const char* op : kBinary)
            for (const char* b : kOperands)
                compare(std::string("x = ") + a + " " + op + " " + b,
                        std::string("p = ") + a + " q = " + b + " x = p " + op + " q");
        for (const char* op : kUnary)
            compare(std::string("x = ") + op + a, std::string("p = ") + a + " x = " + op + "p");
    }
    // 21 operands, 19 binary and 3 unary operators: 8379 pairs and 63 single cases, 8442 in all.
    // Adding to one of the tables means changing this sum.
    EXPECT_EQ(checked, 21 * 19 * 21 + 21 * 3);
}

TEST(Folding, EdgeCasesOfTheRules) {
    struct {
        const char* src;
        // The cell's type is part of the expectation. "/" gives a float even for two integers and
        // "div" gives an integer even for floats; comparisons give an integer. "!" and "~" drop
        // the fraction first but return a float: 2.7 becomes 2, ~2 is -3, and the result is -3.0.
        // The remainder by 0 gives back the left operand.
        tur_vm_cell want;
    } cases[] = {
        {"x = 7 / 2", cf(3.5f)},
        {"x = 7 div 2", ci(3)},
        {"x = 7.9 div 2", ci(3)},
        {"x = 5 % 0", ci(5)},
        {"x = 1 < 2.5", ci(1)},
        {"x = M_PI div 1", ci(3)},
        {"x = M_PI / 1", cf(3.14159265f)},
        {"x = -(0.0)", cf(-0.0f)},
        {"x = !0.5", cf(1.0f)},
        {"x = ~2.7", cf(-3.0f)},
        {"x = 1 / 0", cf(std::numeric_limits<float>::infinity())},
    };
    for (auto& c : cases) {
        Prog p(c.src);
        ASSERT_EQ(p.rc, 0);
        ASSERT_TRUE(p.run());
        EXPECT_TRUE(same(p.get("x"), c.want)) << c.src << ": " << show(p.get("x"));
    }
}

// Vocabulary --------------------------------------------------------------------------

TEST(Vocabulary, CountsAndNumbers) {
    int n = 0;
    const tur_vocab_const* ints = tur_vocab_int_consts(&n);
    EXPECT_EQ(n, 344);
    int floats = 0;
    tur_vocab_float_names(&floats);
    EXPECT_EQ(floats, 9);
    // A builtin's number is its position in this table, and generated code contains that number,
    // as with 26 for num2str above. Moving an entry would make saved code files call a different
    // function, so the first entry and two others are pinned.
    EXPECT_STREQ(tur_builtin_names[0], "new");
    EXPECT_STREQ(tur_builtin_names[26], "num_to_str");
    EXPECT_STREQ(tur_builtin_names[349], "wm_video_capture_encode");
    // No vocabulary name has one character, and none repeats.
    std::set<std::string> names;
    for (int i = 0; i < n; i++) {
        EXPECT_GT(strlen(ints[i].name), 1u);
        EXPECT_TRUE(names.insert(ints[i].name).second) << ints[i].name;
    }
    for (int i = 0; i < TUR_BUILTIN_NAMES; i++) EXPECT_TRUE(names.insert(tur_builtin_names[i]).second);
}

TEST(Vocabulary, ContainerConstantsNameTheCompiledContainers) {
    // The label goto_ok starts with the keyword go, so the scanner must take the longest name and
    // not split it. It is also used before it is defined, and the jump goes through a variable.
    Prog p("e = EVT o = OS_NAME t = TEMP_PATH k = goto_ok go k goto_ok: x = 1");
    ASSERT_EQ(p.rc, 0);
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.get("e").i, p.vm->event_container);
    EXPECT_EQ(p.get("o").i, p.vm->sys_containers[TUR_SYS_OS_NAME]);
    EXPECT_EQ(p.get("t").i, p.vm->sys_containers[TUR_SYS_TEMP_PATH]);
    EXPECT_TRUE(same(p.get("x"), ci(1)));
    // Default screen, font and event containers.
    tur_container* screen = tur_vm_get_container(p.vm->screen, p.vm);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->xsize, 16);
    EXPECT_EQ(screen->ysize, 16);
    EXPECT_TRUE(screen->flags & CFLAG_SYSTEM);
    tur_container* font = tur_vm_get_container(p.vm->fonts[0].container, p.vm);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->xsize, 128);
    EXPECT_EQ(font->ysize, 48);
    EXPECT_EQ(font->flags & (CFLAG_SYSTEM | CFLAG_KEY), CFLAG_SYSTEM | CFLAG_KEY);
    // Characters 32 to 127 are 96 glyphs. At 8 x 8 pixels, 16 to a row, they fill exactly the 128
    // x 48 container checked above.
    EXPECT_EQ(p.vm->fonts[0].first_char, 32);
    EXPECT_EQ(p.vm->fonts[0].last_char, 127);
    EXPECT_EQ(p.vm->fonts[1].container, -1);
    // One white pixel per set bit of the bitmap, black (the key colour) elsewhere.
    int bits = 0, white = 0, other = 0;
    for (uint8_t b : tur_comp_font8x8) bits += __builtin_popcount(b);
    for (uint64_t i = 0; i < font->size; i++) {
        uint32_t px = ((uint32_t*)font->data)[i];
        white += px == 0xFFFFFF;
        other += px != 0xFFFFFF && px != 0;
    }
    // Keeps the next comparison meaningful: with an empty bitmap both counts would be 0 and would
    // agree. The bound is an average of more than four set bits for each of the 96 glyphs.
    EXPECT_GT(bits, 96 * 4);
    EXPECT_EQ(white, bits);
    EXPECT_EQ(other, 0);
    tur_container* evt = tur_vm_get_container(p.vm->event_container, p.vm);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->xsize, 16);
    EXPECT_EQ(evt->type, TUR_INT32);
}

}  // namespace

namespace {

// A compound assignment evaluates its target twice, so the target is
// copied; jumps inside the copy (a loop in a function literal) must land in
// the copy, not in the original.
TEST(Tree, CloneKeepsJumpsInsideTheCopy) {
    // Builds by hand the loop shape that codegen expects: condition in child 1, exit jump in 2,
    // body in 3 and back jump in 5, with 0 and 4 empty. Jump targets are plain pointers to other
    // nodes, so a copy that merely duplicated them would still jump into the original tree.
    tur_ast_node* loop = tur_comp_new_node(TUR_NODE_LOOP);
    tur_ast_node* cond = tur_comp_act_leaf(TUR_NODE_INT, 1);
    tur_ast_node* exit_jump = tur_comp_new_node(TUR_NODE_JUMP_END);
    tur_ast_node* body = tur_comp_new_node(TUR_NODE_BLOCK);
    tur_ast_node* brk = tur_comp_new_node(TUR_NODE_JUMP_END);
    tur_ast_node* back = tur_comp_new_node(TUR_NODE_JUMP_START);
    tur_ast_node* outside = tur_comp_new_node(TUR_NODE_BLOCK);
    tur_ast_node* out_jump = tur_comp_new_node(TUR_NODE_JUMP_START);
    // A JUMP_END lands behind its target node. Aiming it at the back jump therefore leaves the
    // loop, and both the exit test and break use that.
    exit_jump->value.node = back;
    brk->value.node = back;
    back->value.node = cond;
    out_jump->value.node = outside;  // a target outside the copied tree stays
    ASSERT_EQ(tur_comp_node_append(body, brk), 0);
    ASSERT_EQ(tur_comp_node_append(body, out_jump), 0);
    for (tur_ast_node* c : {(tur_ast_node*)nullptr, cond, exit_jump, body, (tur_ast_node*)nullptr, back})
        ASSERT_EQ(tur_comp_node_append(loop, c), 0);
    tur_ast_node* copy = tur_comp_clone_tree(loop);
    ASSERT_NE(copy, nullptr);
    // Must hold before the children are indexed below. The empty children count too, since
    // positions carry the meaning.
    ASSERT_EQ(copy->count, 6u);
    EXPECT_EQ(copy->children[0], nullptr);
    EXPECT_NE(copy->children[5], back);
    // Children 2 and 5 show the two directions: the exit jump points forward to a node copied
    // after it, and the back jump points to one copied before. The targets can't all be translated
    // while copying in a single pass, because some copies don't exist yet.
    EXPECT_EQ(copy->children[2]->value.node, copy->children[5]);
    EXPECT_EQ(copy->children[3]->children[0]->value.node, copy->children[5]);
    EXPECT_EQ(copy->children[5]->value.node, copy->children[1]);
    EXPECT_EQ(copy->children[3]->children[1]->value.node, outside);
    EXPECT_EQ(copy->depth, loop->depth);
    // Appended nodes belong to their parent, so freeing a root releases its tree. The outside node
    // is merely pointed at by a jump and has to be freed by itself. The copy goes first, and the
    // original must still be intact afterwards.
    tur_comp_free_tree(copy);
    tur_comp_free_tree(loop);
    tur_comp_free_tree(outside);
}

TEST(Tree, CompoundAssignmentWithALoopInTheTarget) {
    // The statement reads s.p, adds 1 and stores it, and needs the target h(...) once for reading
    // and once for storing. Each call runs the literal's loop until $i is 3 and adds that to n,
    // giving 3 + 3 = 6. A break that landed in the other copy would upset this count, while s.p
    // goes from 0 to 1.
    Prog p(
        "s = \"ab\" n = 0 fn h($f) { n = n + $f() ret(s) }\n"
        "h({ $i = 0 while 1 { $i + 1 if $i == 3 { break } } ret($i) }).p + 1\n"
        "x = s.p");
    ASSERT_EQ(p.rc, 0) << p.error();
    ASSERT_TRUE(p.run());
    EXPECT_TRUE(same(p.get("x"), ci(1)));
    EXPECT_TRUE(same(p.get("n"), ci(6)));  // the target ran twice, each time its own loop
}

}  // namespace
