// The lexer on its own: token streams for the literal and word rules that
// differ from C, modes, line counting, and escape decoding.
#include <cmath>

#include "script/tur_vocab.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

// Short source strings go through the lexer, and the (token, value) pairs it returns are compared
// with expected lists. Most tests use lex(), which points the fixture's compiler state at a string
// and collects tokens until the lexer returns zero or less. Only the text position and line are
// reset between calls. Names, flags, modes and locals stay in the compiler state and its VM, so
// later expectations in a test can depend on earlier calls. One test goes through the parser to
// see a lexer error fail it, and the escape decoder is tested without the fixture.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

struct Tok {
    int32_t token;
    int32_t value;  // int value, or the float's bits
    bool operator==(const Tok& o) const { return token == o.token && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.token << ", " << t.value << "}";
}

// The bits are copied rather than converted, so a float token matches only when the lexer's result
// is bit for bit the same.
Tok F(float f) {
    Tok t{TK_FLOAT, 0};
    memcpy(&t.value, &f, 4);
    return t;
}

// A compiler state with its vocabulary, as the driver sets it up.
class Lexer : public ::testing::Test {
protected:
    tur_vm* vm = nullptr;
    tur_comp comp = {};
    std::string text;

    void SetUp() override {
        vm = new tur_vm();
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
        // The cells below this number are reserved, so the first new name of two or more
        // characters lands exactly here. The count must be set before the resize, which works from
        // it.
        vm->vars_num = TUR_FIRST_USER_VAR;
        tur_vm_resize_vars(vm);
        comp.vm = vm;
        // -1 means no scope is open. Opening one below makes it scope 0, which the tests read as
        // scopes[0].
        comp.scope = -1;
        comp.jump_width = 1;
        ASSERT_EQ(tur_symtab_new(7, &comp.globals), 0);
        ASSERT_EQ(tur_vocab_register(&comp.globals, nullptr), 0);
        ASSERT_EQ(tur_comp_open_scope(&comp), 0);
        ASSERT_EQ(tur_comp_grow_var_flags(&comp), 0);
        comp.file_name = smem_strdup("lex.turo");
    }
    // Scopes are closed while their array, the symbol table and the VM still exist. The VM goes
    // last because the compiler state points to it.
    void TearDown() override {
        while (comp.scope >= 0) tur_comp_check_locals(&comp, nullptr);
        smem_free(comp.scopes);
        tur_symtab_free(&comp.globals);
        smem_free(comp.var_flags);
        smem_free(comp.file_name);
        tur_vm_deinit(vm);
        delete vm;
    }
    void start(const std::string& s) {
        // The compiler state keeps only a pointer into the text, and callers pass temporaries, so
        // the fixture holds its own copy.
        text = s;
        comp.source = text.data();
        comp.size = (int32_t)text.size();
        comp.position = 0;
        comp.line = 0;
    }
    std::vector<Tok> lex(const std::string& s) {
        start(s);
        std::vector<Tok> out;
        // The bound keeps a lexer that stops advancing from hanging the test.
        for (int i = 0; i < 1000; i++) {
            tur_comp_value v;
            v.i = 0;
            int32_t t = tur_comp_lex(&v, &comp);
            // An error ends the list just as the end of the text does, so a test that expects an
            // error must look at load_error too.
            if (t <= 0) break;
            out.push_back({t, v.i});
        }
        return out;
    }
    // The text is taken by the container's size, not up to a zero byte, so zero bytes inside it
    // show up in comparisons.
    std::string container_text(int32_t n) {
        tur_container* c = tur_vm_get_container(n, vm);
        if (!c) return "<none>";
        return std::string((const char*)c->data, (size_t)c->size);
    }
};

TEST_F(Lexer, WordsNumbersAndProperties) {
    EXPECT_EQ(lex("x=1;y=2"), lex("x=1 y=2"));
    std::vector<Tok> t = lex("ab.cd");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (Tok{TK_VAR, 139}));
    EXPECT_EQ(t[1].token, TK_PROP);
    EXPECT_EQ(t[1].value, 140);
    // The property's cell holds its bucket in a 53-bucket table.
    EXPECT_TRUE(same(vm->vars[140], ci((int32_t)tur_symtab_hash("cd", 53))));
    // A property is a variable of its own whose name keeps the dot, so it can't collide with a
    // plain variable cd.
    EXPECT_STREQ(vm->var_names[140], ".cd");
    EXPECT_EQ(comp.var_flags[140], TUR_VFLAG_USED | TUR_VFLAG_ASSIGNED);
    EXPECT_EQ(comp.var_flags[139], TUR_VFLAG_USED);

    EXPECT_EQ(lex("1.5"), (std::vector<Tok>{F(1.5f)}));
    EXPECT_EQ(lex(".5"), (std::vector<Tok>{F(0.5f)}));
    EXPECT_EQ(lex("a.b.c").size(), 3u);
    EXPECT_EQ(lex("x.5"), (std::vector<Tok>{{TK_VAR, 'x'}, F(0.5f)}));
    // Without a dot a number is an integer, and a letter inside it counts as its character code
    // minus 48: 1e5 gives 1 * 100 + (101 - 48) * 10 + 5 = 635. A bare 0x falls under the same
    // rule, 120 - 48 = 72.
    EXPECT_EQ(lex("1.5e2 1e5 0x10 0b101 0x 0xFFFFFFFF 0b"), (std::vector<Tok>{F(150),
                                                                              {TK_INT, 635},
                                                                              {TK_INT, 16},
                                                                              {TK_INT, 5},
                                                                              {TK_INT, 72},
                                                                              {TK_INT, -1},
                                                                              {TK_INT, 98 - 48}}));
    // Too large for a double: infinity, as the C conversion gives.
    EXPECT_EQ(lex("1.0e999 .5e400"), (std::vector<Tok>{F(HUGE_VALF), F(HUGE_VALF)}));
    // Red ends up in the lowest byte, so #FF0000 is 255. With seven digits the last six count:
    // #1234567 has red 0x23, green 0x45 and blue 0x67, giving 0x674523.
    EXPECT_EQ(lex("#FF0000 #00FF00 # #0000ff #1234567"),
              (std::vector<Tok>{
                  {TK_INT, 255}, {TK_INT, 65280}, {TK_INT, 0}, {TK_INT, 0xFF0000}, {TK_INT, 0x674523}}));
    // The last byte of the text still closes a name.
    std::vector<Tok> zz = lex("zz");
    EXPECT_EQ(zz, (std::vector<Tok>{{TK_VAR, (int32_t)vm->vars_num - 1}}));
    EXPECT_EQ(lex("a"), (std::vector<Tok>{{TK_VAR, 'a'}}));
    EXPECT_EQ(comp.var_flags['a'], TUR_VFLAG_USED);
    // The x after $12 is swallowed with the number and makes no token of its own.
    EXPECT_EQ(lex("$ $2 $12x"), (std::vector<Tok>{{TK_DOLLAR, 0}, {TK_LOCAL, 2}, {TK_LOCAL, 12}}));
    // A lone "." is the one-character variable 46.
    EXPECT_EQ(lex(". x"), (std::vector<Tok>{{TK_VAR, '.'}, {TK_VAR, 'x'}}));
    // Names are cut to 256 bytes.
    std::string longname(300, 'q');
    std::vector<Tok> l = lex(longname + " " + longname.substr(0, 256));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], l[1]);
}

TEST_F(Lexer, KeywordsBuiltinsAndConstants) {
    // A break's value is the number of levels to leave, with -1 for breakall. go and goto share
    // one token.
    EXPECT_EQ(
        lex("while for break break2 break3 break4 breakall continue if else go goto ret div fn include halt"),
        (std::vector<Tok>{{TK_WHILE, 0},
                          {TK_FOR, 0},
                          {TK_BREAK, 1},
                          {TK_BREAK, 2},
                          {TK_BREAK, 3},
                          {TK_BREAK, 4},
                          {TK_BREAK, -1},
                          {TK_CONTINUE, 0},
                          {TK_IF, 0},
                          {TK_ELSE, 0},
                          {TK_GO, 0},
                          {TK_GO, 0},
                          {TK_RET, 0},
                          {TK_DIV, 0},
                          {TK_FN, 0},
                          {TK_INCLUDE, 0},
                          {TK_HALT, 0}}));
    EXPECT_EQ(lex("new num2str str2num num_to_str wm_video_capture_encode"),
              (std::vector<Tok>{
                  {TK_BUILTIN, 0}, {TK_BUILTIN, 26}, {TK_BUILTIN, 27}, {TK_BUILTIN, 26}, {TK_BUILTIN, 349}}));
    // Constants arrive as plain numbers, but WINDOW_XSIZE and TUROSCRIPT_INFO are variables.
    // Keywords are case-sensitive, so While is an ordinary name and takes the first user variable.
    EXPECT_EQ(lex("RED BLUE CV_MODULE_OUTPUTS_MASK WINDOW_ZSIZE M_PI WINDOW_XSIZE TUROSCRIPT_INFO While"),
              (std::vector<Tok>{{TK_INT, 255},
                                {TK_INT, 16711680},
                                {TK_INT, -16777216},
                                {TK_INT, 65536},
                                F(3.14159265f),
                                {TK_VAR, 128},
                                {TK_VAR, 138},
                                {TK_VAR, TUR_FIRST_USER_VAR}}));
}

TEST_F(Lexer, OperatorsAndSeparators) {
    EXPECT_EQ(lex("|| && | ^ & == != <= >= << >> < > = ! ? @ \\ ` % ( ) * + , - / : [ ] { } ~"),
              (std::vector<Tok>{{TK_OROR, 0},   {TK_ANDAND, 0}, {TK_OR, 0},  {TK_XOR, 0}, {TK_AND, 0},
                                {TK_EQ, 0},     {TK_NEQ, 0},    {TK_LEQ, 0}, {TK_GEQ, 0}, {TK_LSHIFT, 0},
                                {TK_RSHIFT, 0}, {'<', 0},       {'>', 0},    {'=', 0},    {'!', 0},
                                {'%', 0},       {'(', 0},       {')', 0},    {'*', 0},    {'+', 0},
                                {',', 0},       {'-', 0},       {'/', 0},    {':', 0},    {'[', 0},
                                {']', 0},       {'{', 0},       {'}', 0},    {'~', 0}}));
    EXPECT_EQ(lex("a/"), (std::vector<Tok>{{TK_VAR, 'a'}, {'/', 0}}));
    comp.semicolon_mode = 1;
    EXPECT_EQ(lex(";"), (std::vector<Tok>{{';', 0}}));
    comp.semicolon_mode = 0;
    EXPECT_EQ(lex(";;"), (std::vector<Tok>{}));
}

TEST_F(Lexer, CommentsAndLines) {
    EXPECT_EQ(lex("#! comment\nx"), (std::vector<Tok>{{TK_VAR, 'x'}}));
    // Only a ! right after the # starts a comment. Here abc is read as 000abc, so green is 0x0A
    // and blue 0xBC.
    EXPECT_EQ(lex("#abc!"), (std::vector<Tok>{{TK_INT, 0xBC0A00}, {'!', 0}}));
    EXPECT_EQ(lex("x // y\r z"), (std::vector<Tok>{{TK_VAR, 'x'}, {TK_VAR, 'z'}}));
    EXPECT_EQ(lex("x /* never closed"), (std::vector<Tok>{{TK_VAR, 'x'}}));
    // Every byte 10 counts, in code, comments and literals.
    start("a\n\"x\ny\"\n/*\n*/ // c\n'\n'\nb");
    tur_comp_value v;
    int n = 0;
    while (tur_comp_lex(&v, &comp) > 0) n++;
    EXPECT_EQ(n, 4);
    // The seven are one after a, one inside the string, one after it, one inside the block
    // comment, one ending the // comment, one inside the quotes and one after them.
    EXPECT_EQ(comp.line, 7u);
}

TEST_F(Lexer, Literals) {
    std::vector<Tok> t = lex("\"a\\tb\" \"\" \"\\u00e9\" 'A' 'ab' '' '\\u00e9' 'abcdef' \"say \\\"hi\\\"\"");
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(container_text(t[0].value), "a\tb");
    // An empty string literal still gets a container, holding a single zero byte.
    EXPECT_EQ(container_text(t[1].value), std::string(1, '\0'));
    EXPECT_EQ(container_text(t[2].value), "\xC3\xA9");
    EXPECT_EQ(container_text(t[8].value), "say \"hi\"");
    tur_container* c = tur_vm_get_container(t[0].value, vm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, TUR_INT8);
    EXPECT_TRUE(c->flags & CFLAG_SYSTEM);
    EXPECT_EQ(t[3], (Tok{TK_INT, 65}));
    // Characters are packed from the lowest byte up. Four fill the integer, so the e and f of
    // 'abcdef' below are lost.
    EXPECT_EQ(t[4], (Tok{TK_INT, 97 + 98 * 256}));
    EXPECT_EQ(t[5], (Tok{TK_INT, 0}));
    EXPECT_EQ(t[6], (Tok{TK_INT, 0xC3 + 0xA9 * 256}));
    EXPECT_EQ(t[7], (Tok{TK_INT, 0x64636261}));
    // A quote drops the word being collected; a literal open at the end is dropped.
    EXPECT_EQ(lex("abc'A'").size(), 1u);
    EXPECT_EQ(lex("x \"open"), (std::vector<Tok>{{TK_VAR, 'x'}}));
}

TEST_F(Lexer, ParametersAndLocals) {
    comp.param_mode = 1;
    EXPECT_EQ(lex("$a $b"), (std::vector<Tok>{{TK_LOCAL, 1}, {TK_LOCAL, 2}}));
    EXPECT_EQ(lex("$a"), (std::vector<Tok>{}));  // already a parameter: error, end of input
    EXPECT_STREQ(vm->load_error, "ERROR (line 1)\nin lex.turo:\nparameter $a is already defined");
    comp.param_mode = 0;
    // Locals count down from -3 in order of first appearance, so local n has its name and flags at
    // index -3 - n: $y is -4, index 1. A name that is already a parameter keeps its positive
    // number.
    EXPECT_EQ(lex("$x $a $y $x"),
              (std::vector<Tok>{{TK_LOCAL, -3}, {TK_LOCAL, 1}, {TK_LOCAL, -4}, {TK_LOCAL, -3}}));
    EXPECT_EQ(comp.scopes[0].local_count, 2);
    EXPECT_STREQ(comp.scopes[0].local_names[1], "$y");
    EXPECT_EQ(comp.scopes[0].local_flags[1], TUR_LFLAG_USED);
    // The text only used these locals, so they are marked assigned by hand before TearDown passes
    // the scope to tur_comp_check_locals.
    comp.scopes[0].local_flags[0] |= TUR_LFLAG_ASSIGNED;
    comp.scopes[0].local_flags[1] |= TUR_LFLAG_ASSIGNED;
}

// A name whose symbol cannot serve (here one left behind by a failed
// creation) is reported and ends the input; a program complete up to there
// must still fail.
TEST_F(Lexer, AnErrorEndsTheInputAndFailsTheParse) {
    ASSERT_NE(tur_symtab_lookup("gone", -1, 1, TUR_SYM_REMOVED, 0, nullptr, &comp.globals, 0), nullptr);
    comp.root = tur_comp_new_node(TUR_NODE_BLOCK);
    start("x = 1 gone = 2");
    EXPECT_EQ(tur_comp_parse(&comp), 1);
    EXPECT_STREQ(vm->load_error,
                 "ERROR (line 1)\nin lex.turo:\ncan't create a new symbol for global variable");
    // TearDown does not free the tree, so the test that made the root has to.
    tur_comp_free_tree(comp.root);
    comp.root = nullptr;
}

struct Esc {
    const char* in;
    std::string out;
};

TEST(Unescape, Table) {
    // In a numeric escape the first digit only opens it and the octal digits after it give the
    // value: \0101 is octal 101, or 65, while \12 is just 2. In \18 no octal digit follows, so a
    // zero byte is written and the 8 stays as text.
    const Esc cases[] = {
        {"\\n\\r\\t\\b\\e\\f\\v\\a", "\n\r\t\b\x1b\f\v\a"},
        {"\\0", std::string(1, '\0')},
        {"\\012", "\n"},
        {"\\033", "\x1b"},
        {"\\0101", "A"},
        {"\\12", "\x02"},
        {"\\18", std::string(1, '\0') + "8"},
        {"\\x41\\x4", "A\x04"},
        {"\\x123",
         "\x12"
         "3"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\U0001F600", "\xF0\x9F\x98\x80"},
        {"\\u0000x", "x"},
        {"\\q\\\\\\\"\\'", "q\\\"'"},
        {"a\\", "a\\"},
    };
    for (const Esc& e : cases) {
        char out[64];
        size_t n = tur_comp_unescape(out, sizeof(out), e.in, strlen(e.in));
        EXPECT_EQ(std::string(out, n), e.out) << e.in;
    }
    // The output size limits what is written; a UTF-8 form that does not fit is left out.
    char small[2];
    EXPECT_EQ(tur_comp_unescape(small, 2, "abc", 3), 2u);
    // The a takes one of the two bytes, and the three-byte form of U+20AC can't fit in the other.
    EXPECT_EQ(tur_comp_unescape(small, 2, "a\\u20AC", 7), 1u);
    // In place, even when an escape writes more bytes than it reads.
    char buf[8] = {'\\', 'U', (char)0xC3, 0, 0, 0, 0, 0};
    size_t n = tur_comp_unescape(buf, 3, buf, 3);
    EXPECT_EQ(n, 0u);  // the 4-byte form does not fit in 3 bytes
    char buf2[16] = "x\\u00e9y";
    // Eight bytes shrink to four, since the six-character escape becomes two bytes, and the y
    // after it must be read before it is overwritten.
    n = tur_comp_unescape(buf2, 8, buf2, 8);
    EXPECT_EQ(std::string(buf2, n), "x\xC3\xA9y");
}

}  // namespace
