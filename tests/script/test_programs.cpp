// Whole programs compiled and run on the VM, one table row per feature; the
// expected values are worked out by hand from the language rules and read
// back from the program's global variables after the run.
#include <climits>
#include <limits>

#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

// Gives each row of the table a program of its own: the source is compiled, run to its end and
// then asked for the globals the row lists. A row stands for one rule of the language and carries
// its source and wanted values together, so a new rule needs a new row and no new code. A compile
// or run that fails ends the test at that row, while a wrong value is recorded and the checks go
// on. The environment is registered by this initializer, before main starts the tests; nothing
// reads the pointer, hence the attribute.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// Rows fill this by position, name first and cell second, so the order of the two fields is part
// of the table's format.
struct Want {
    // Name of a global, without a $: a row that tests locals copies them out first, as in z = $y.
    // A name the program never sets is expected to read as integer 0; the comments row relies on
    // this for y and q, which occur only in commented text. A misspelt name paired with ci(0)
    // would therefore pass unnoticed, so prefer nonzero values where a row allows it.
    const char* var;
    // Written with ci for an integer result and cf for a float one, following the operator and not
    // the look of the number: 64 / 4 / 2 is cf(8) although it is whole, while 100 div 7 div 2 goes
    // 14, then 7, and is ci(7). Integers wrap to 32 bits, so 1073741824 * 2 + 1 is wanted as
    // -2147483647. Elements wrap to their own type: 300 stored in a string element reads back as
    // 300 - 256 = 44.
    tur_vm_cell value;
};

// Also filled by position. A row must be complete in itself, since no variable or function is
// carried over from the row above it.
struct Case {
    // Printed with a failure as the only sign of which row it came from, so keep it distinct and
    // let it name the rule under test.
    const char* what;
    // The C++ compiler handles escapes before the script compiler sees the text: \\n reaches the
    // script as a backslash and an n inside a literal, while \n is a real line break between
    // tokens. Statements need no separator, and an expression runs on for as long as the next
    // token can continue it, even over a line break: a = b, a new line, then (c) is the call b(c),
    // which gives 10 for c = 5.
    const char* src;
    // May be empty: the row then checks only that the source compiles and runs, as the one for a
    // local assigned after its use does.
    std::vector<Want> want;
};

// Wanted for 1 / a with a = 0, because / works in floats. The integer operators in the same row
// have finite answers for a zero divisor: 5 div 0 is 0 and 5 % 0 is 5. It has to be declared above
// the table, whose initializer reads it.
const float kInf = std::numeric_limits<float>::infinity();

// Operands are picked so that a wrong reading gives a different number; keep that when editing a
// row. For 1 | 2 ^ 3 & 1, equal levels taken from the left give 3, then 0, then 0, where C's
// precedence would give 3. With a = 10, the statement a - 3 - 2 takes the whole expression 3 - 2
// first and leaves 9; applied step by step it would leave 5. The heapsort row fills its array with
// 4, 6, 16, 15, 10, 2, 13, 0, so after sorting elements 0, 3 and 7 are 0, 6 and 16.
const Case kCases[] = {
    // Operators and their precedence levels.
    {"precedence of * over +", "x = 1 + 2 * 3 y = (1 + 2) * 3", {{"x", ci(7)}, {"y", ci(9)}}},
    {"left associativity",
     "x = 2 - 1 - 1 y = 64 / 4 / 2 z = 100 div 7 div 2",
     {{"x", ci(0)}, {"y", cf(8)}, {"z", ci(7)}}},
    {"bit ops above comparisons", "x = 6 & 3 == 3 y = 2 == 2 & 3", {{"x", ci(0)}, {"y", ci(1)}}},
    {"&& and || bind equally", "x = 1 || 0 && 0 y = 0 && 0 || 1", {{"x", ci(0)}, {"y", ci(1)}}},
    {"shift below +", "x = 1 << 1 + 1 y = 256 >> 2 + 2", {{"x", ci(4)}, {"y", ci(16)}}},
    {"comparison over shift", "x = 1 << 2 == 4 y = 3 < 1 << 2", {{"x", ci(1)}, {"y", ci(1)}}},
    {"levels bind their operators equally, left to right",
     "x = 1 | 2 ^ 3 & 1 y = 7 % 4 * 3 z = 20 div 3 * 3 w = 1 != 2 >= 1 v = 256 >> 1 + 1 << 1 u = 1 - 2 * 3 % "
     "4",
     {{"x", ci(0)}, {"y", ci(9)}, {"z", ci(18)}, {"w", ci(1)}, {"v", ci(128)}, {"u", ci(-1)}}},
    {"unary binds tightest",
     "a = 5 x = -a * 2 y = !a + 1 z = ~a & 255",
     {{"x", ci(-10)}, {"y", ci(1)}, {"z", ci(250)}}},
    {"runtime operators",
     "a = 7 b = 2 c = 2.5 "
     "r1 = a - b r2 = a + b r3 = a * b r4 = a div b r5 = a / b r6 = a % b "
     "r7 = a & b r8 = a | b r9 = a ^ b r10 = a && b r11 = 0 || b r12 = a == b "
     "r13 = a != b r14 = a < b r15 = a <= b r16 = a > b r17 = a >= b r18 = a << b "
     "r19 = -a >> b r20 = a * c r21 = a - c r22 = c div 1",
     {{"r1", ci(5)},     {"r2", ci(9)},  {"r3", ci(14)},  {"r4", ci(3)},   {"r5", cf(3.5f)},
      {"r6", ci(1)},     {"r7", ci(2)},  {"r8", ci(7)},   {"r9", ci(5)},   {"r10", ci(1)},
      {"r11", ci(1)},    {"r12", ci(0)}, {"r13", ci(1)},  {"r14", ci(0)},  {"r15", ci(0)},
      {"r16", ci(1)},    {"r17", ci(1)}, {"r18", ci(28)}, {"r19", ci(-2)}, {"r20", cf(17.5f)},
      {"r21", cf(4.5f)}, {"r22", ci(2)}}},
    {"division edge cases at run time",
     "a = 0 b = -1 m = -2147483648 x = 5 div a y = 5 % a z = m div b w = 1 / a",
     {{"x", ci(0)}, {"y", ci(5)}, {"z", ci(INT_MIN)}, {"w", cf(kInf)}}},
    // Compound assignment: target, operator, value; no "=".
    {"compound assignment to globals",
     "a = 10 a + 5 b = 10 b * 2 + 1 c = 7 c div 2 d = 1 d << 4 e = 5 e == 5",
     {{"a", ci(15)}, {"b", ci(30)}, {"c", ci(3)}, {"d", ci(16)}, {"e", ci(1)}}},
    {"compound takes the whole expression", "a = 10 a - 3 - 2", {{"a", ci(9)}}},
    {"every compound operator",
     "v1 = 9 v1 - 2 v2 = 9 v2 + 2 v3 = 9 v3 * 2 v4 = 9 v4 div 2 v5 = 9 v5 / 2 v6 = 9 v6 % 2 "
     "v7 = 9 v7 & 3 v8 = 9 v8 | 4 v9 = 9 v9 ^ 1 v10 = 9 v10 && 0 v11 = 0 v11 || 9 "
     "v12 = 9 v12 == 9 v13 = 9 v13 != 9 v14 = 9 v14 < 10 v15 = 9 v15 <= 8 v16 = 9 v16 > 8 "
     "v17 = 9 v17 >= 10 v18 = 9 v18 << 1 v19 = 9 v19 >> 1",
     {{"v1", ci(7)},
      {"v2", ci(11)},
      {"v3", ci(18)},
      {"v4", ci(4)},
      {"v5", cf(4.5f)},
      {"v6", ci(1)},
      {"v7", ci(1)},
      {"v8", ci(13)},
      {"v9", ci(8)},
      {"v10", ci(0)},
      {"v11", ci(1)},
      {"v12", ci(1)},
      {"v13", ci(0)},
      {"v14", ci(1)},
      {"v15", ci(0)},
      {"v16", ci(1)},
      {"v17", ci(0)},
      {"v18", ci(18)},
      {"v19", ci(4)}}},
    {"compound assignment to an element and a property",
     "s = \"abcd\" s[1] + 1 i = 0 s[i + 2] * 2 x = s[1] y = s[2] s.n = 4 s.n * 3 s.n - 2 z = s.n",
     {{"x", ci('c')}, {"y", ci((int8_t)('c' * 2))}, {"z", ci(10)}}},
    {"compound assignment to parameters and locals",
     "fn f($a) { $a * 3 $t = 1 $t + $a ret($t) } x = f(4)",
     {{"x", ci(13)}}},
    // Literals, including the odd ones.
    {"integer literals",
     "a = 0x10 b = 0b101 c = 0x d = 1e5 e = 0xffffffff f = 4294967297",
     {{"a", ci(16)}, {"b", ci(5)}, {"c", ci(72)}, {"d", ci(635)}, {"e", ci(-1)}, {"f", ci(1)}}},
    {"float literals",
     "a = 1.5 b = .5 c = 1.5e2 d = 2. e = 1.5.3",
     {{"a", cf(1.5f)}, {"b", cf(0.5f)}, {"c", cf(150)}, {"d", cf(2)}, {"e", cf(1.5f)}}},
    {"colour literals",
     "a = #FF0000 b = #00FF00 c = # d = #123456 e = #abc",
     {{"a", ci(255)}, {"b", ci(65280)}, {"c", ci(0)}, {"d", ci(0x563412)}, {"e", ci(0xbc0a00)}}},
    {"character literals",
     "a = 'A' b = 'ab' c = '' d = '\\n' e = '\\u00e9' f = 'abcdef'",
     {{"a", ci(65)},
      {"b", ci(97 + 98 * 256)},
      {"c", ci(0)},
      {"d", ci(10)},
      {"e", ci(0xC3 + 0xA9 * 256)},
      {"f", ci(0x64636261)}}},
    {"string literal escapes",
     "s = \"a\\tb\\x41\\101\\0101\\12\" n0 = s[0] n1 = s[1] n2 = s[2] n3 = s[3] n4 = s[4] n5 = s[5] n6 = "
     "s[6]",
     {{"n0", ci('a')},
      {"n1", ci(9)},
      {"n2", ci('b')},
      {"n3", ci('A')},
      {"n4", ci(1)},
      {"n5", ci(65)},
      {"n6", ci(2)}}},
    {"vocabulary constants",
     "a = RED b = BLUE c = M_PI div 1 d = M_PI / 1 e = CV_MODULE_OUTPUTS_MASK f = TUROSCRIPT_VERSION",
     {{"a", ci(255)},
      {"b", ci(16711680)},
      {"c", ci(3)},
      {"d", cf(3.14159265f)},
      {"e", ci(-16777216)},
      {"f", ci(0x03080600)}}},
    {"a name not in the vocabulary is a new variable", "PI = 3 x = PI * 2", {{"PI", ci(3)}, {"x", ci(6)}}},
    {"predefined variables",
     "a = WINDOW_XSIZE b = UI_SCALE WINDOW_YSIZE = 7 c = WINDOW_YSIZE",
     {{"a", ci(16)}, {"b", cf(1.0f)}, {"c", ci(7)}}},
    {"a call continues on the next line", "fn b($v) { ret($v * 2) } c = 5 a = b\n(c)", {{"a", ci(10)}}},
    {"semicolons and line breaks", "x=1;y=2\nz = x\n+ y", {{"x", ci(1)}, {"y", ci(2)}, {"z", ci(3)}}},
    {"comments",
     "x = 1 // y = 2\n/* z = 3\n */ w = 4 #! q = 5\nv = 6",
     {{"x", ci(1)}, {"w", ci(4)}, {"v", ci(6)}, {"y", ci(0)}, {"q", ci(0)}}},
    // Conditions.
    {"if and else",
     "a = 3 if a > 2 { x = 1 } else { x = 2 } if a < 2 { y = 1 } else { y = 2 } if 0 { z = 1 } w = 0 if 1 { "
     "w = 9 }",
     {{"x", ci(1)}, {"y", ci(2)}, {"w", ci(9)}}},
    {"nested if-else chains",
     "fn f($v) { if $v < 0 { ret(-1) } else { if $v == 0 { ret(0) } else { ret(1) } } } "
     "a = f(-5) b = f(0) c = f(7)",
     {{"a", ci(-1)}, {"b", ci(0)}, {"c", ci(1)}}},
    // Loops with every break form.
    {"while loop", "i = 0 s = 0 while i < 10 { s + i i + 1 }", {{"i", ci(10)}, {"s", ci(45)}}},
    {"for loop with step", "s = 0 for (i = 0; i < 5; i + 1) { s + i }", {{"i", ci(5)}, {"s", ci(10)}}},
    {"for header with several statements",
     "for (i = 0 j = 10; i < j; i + 1 j - 1) { } ",
     {{"i", ci(5)}, {"j", ci(5)}}},
    {"break leaves the inner loop",
     "n = 0 i = 0 while i < 3 { j = 0 while 1 { if j == 2 { break } j + 1 n + 1 } i + 1 }",
     {{"n", ci(6)}, {"i", ci(3)}}},
    {"break2 leaves both loops",
     "n = 0 i = 0 while i < 3 { j = 0 while j < 3 { if i == 1 { break2 } n + 1 j + 1 } i + 1 } m = 1",
     {{"n", ci(3)}, {"i", ci(1)}, {"m", ci(1)}}},
    {"break3 and break4",
     "n = 0 while 1 { while 1 { while 1 { n + 1 break3 } } } "
     "while 1 { while 1 { while 1 { while 1 { n + 10 break4 } } } }",
     {{"n", ci(11)}}},
    {"breakall leaves every loop",
     "n = 0 while 1 { while 1 { while 1 { n + 1 breakall } n + 100 } n + 100 } m = 5",
     {{"n", ci(1)}, {"m", ci(5)}}},
    {"continue in for runs the step",
     "s = 0 for (i = 0; i < 6; i + 1) { if i % 2 { continue } s + i }",
     {{"s", ci(6)}, {"i", ci(6)}}},
    {"continue in while tests the condition",
     "s = 0 i = 0 while i < 6 { i + 1 if i % 2 { continue } s + i }",
     {{"s", ci(12)}}},
    {"endless loop left by break", "i = 0 while 1 { i + 1 if i == 100 { break } }", {{"i", ci(100)}}},
    {"for with false condition runs its init", "for (i = 7; 0; i + 1) { i = 100 }", {{"i", ci(7)}}},
    // Labels and go.
    {"go forwards and backwards",
     "n = 0 go skip n = 100 skip: n + 1 if n < 5 { go skip } m = n",
     {{"m", ci(5)}}},
    {"go to a computed address", "a = L2 go a x = 1 L2: y = 2", {{"x", ci(0)}, {"y", ci(2)}}},
    // Functions.
    {"function called before its definition",
     "x = add(2, 3) fn add($a, $b) { ret($a + $b) }",
     {{"x", ci(5)}}},
    {"recursion",
     "fn fib($n) { if $n < 2 { ret($n) } ret(fib($n - 1) + fib($n - 2)) } x = fib(15)",
     {{"x", ci(610)}}},
    {"ret without a value returns 0", "fn f() { ret x = 5 } y = f()", {{"y", ci(0)}, {"x", ci(0)}}},
    {"function without ret returns 0", "fn f() { g = 3 } y = f() + 1", {{"y", ci(1)}, {"g", ci(3)}}},
    {"call result dropped", "fn f() { g + 1 ret(99) } g = 0 f() f() f()", {{"g", ci(3)}}},
    {"argument order", "fn f($a, $b, $c) { ret($a * 100 + $b * 10 + $c) } x = f(1, 2, 3)", {{"x", ci(123)}}},
    {"missing arguments read 0", "fn f($a, $b) { ret($[1]) } x = f(5)", {{"x", ci(0)}}},
    {"$ arguments by index", "fn f() { ret($[0] * 10 + $[1 + 0] + $[5]) } x = f(4, 2)", {{"x", ci(42)}}},
    {"$1 and named parameters share a cell", "fn f($a) { $1 = 9 ret($a) } x = f(1)", {{"x", ci(9)}}},
    {"argument count at $0", "fn f() { ret($0) } x = f(1, 2, 3) y = f()", {{"x", ci(3)}, {"y", ci(0)}}},
    {"locals",
     "fn f($n) { $s = 0 $i = 0 while $i < $n { $s + $i $i + 1 } ret($s) } x = f(5)",
     {{"x", ci(10)}}},
    {"locals of the main program", "$x = 4 $y = $x * 2 z = $y", {{"z", ci(8)}}},
    {"local assigned after its use passes", "fn f() { if 0 { $q = 1 } ret($q + 0) } ", {}},
    {"locals are per function",
     "fn f() { $a = 1 ret($a) } fn g() { $b = 2 $a = 3 ret($a + $b) } x = f() y = g()",
     {{"x", ci(1)}, {"y", ci(5)}}},
    {"function literal", "f = { ret($1 * 2) } x = f(21)", {{"x", ci(42)}}},
    {"function literal with locals and a loop",
     "f = { $s = 0 for ($i = 0; $i < $1; $i + 1) { $s + $i } ret($s) } x = f(4)",
     {{"x", ci(6)}}},
    {"function value in a variable", "fn f() { ret(7) } t = f x = t()", {{"x", ci(7)}}},
    {"calling a non-function gives 0", "a = 5 x = a(1, 2) + 1", {{"x", ci(1)}}},
    {"property of a call result runs the call twice",
     "s = \"ab\" n = 0 fn f() { n + 1 ret(s) } f().p = 1 f().p + 1 x = s.p",
     {{"x", ci(2)}, {"n", ci(3)}}},
    {"properties keep their type",
     "s = \"ab\" s.f = 1.5 s.i = 3 a = s.f b = s.i c = s.missing",
     {{"a", cf(1.5f)}, {"b", ci(3)}, {"c", ci(0)}}},
    {"2-D element access",
     "s = \"abcdef\" x = s[1, 0] y = s[5, 0] s[0, 0] = 'z' z = s[0]",
     {{"x", ci('b')}, {"y", ci('f')}, {"z", ci('z')}}},
    {"element writes wrap to the element type",
     "s = \"a\" s[0] = 300 x = s[0] s[0] = 1.9 y = s[0]",
     {{"x", ci(44)}, {"y", ci(1)}}},
    // Element reads compared, stored and copied, and index arithmetic, as a
    // sort writes them: the interpreter runs these as single steps with one
    // container lookup, so the odd operands must give what the words give.
    {"heapsort on globals with a $ parameter function",
     "a = new(8, 1, INT32) x = 7 for (i = 0; i < 8; i + 1) { x = (x * 5 + 3) % 17 a[i] = x } "
     "fn sift($a, $start, $stop) { $root = $start while $root * 2 + 1 <= $stop { $child = $root * 2 + 1 "
     "if $child + 1 <= $stop { if $a[$child] < $a[$child + 1] { $child + 1 } } "
     "if $a[$root] < $a[$child] { $t = $a[$root] $a[$root] = $a[$child] $a[$child] = $t $root = $child } "
     "else { ret } } } "
     "for (s = 3; s >= 0; s - 1) { sift(a, s, 7) } "
     "for (e = 7; e >= 1; e - 1) { t = a[0] a[0] = a[e] a[e] = t sift(a, 0, e - 1) } "
     "bad = 0 i = 1 j = 0 "
     "while i < 8 { if a[i] < a[j] { bad + 1 } if a[j + 1] < a[j] { bad + 1 } i + 1 j + 1 } "
     "r0 = a[0] r3 = a[3] r7 = a[7]",
     {{"bad", ci(0)}, {"r0", ci(0)}, {"r3", ci(6)}, {"r7", ci(16)}}},
    {"elements compared: outside, negative, float indexes, other element types, no container",
     "a = new(4, 1, INT32) a[0] = 5 a[1] = -3 a[2] = 2 a[3] = 7 s = \"ab\" "
     "fn lt($a, $i, $j) { if $a[$i] < $a[$j] { ret(1) } ret(0) } "
     "fn lt1($a, $i, $j) { if $a[$i] < $a[$j + 1] { ret(1) } ret(0) } "
     "r1 = lt(a, 1, 0) r2 = lt(a, 3, 3) r3 = lt(a, 1, 9) r4 = lt(a, 0, -1) "
     "r5 = lt(a, 0, 3.2) r13 = lt(a, 3.7, 0) "
     "r6 = lt1(a, 1, 1) r7 = lt1(a, 0, 3) r8 = lt1(a, 1, 0.5) r9 = lt(s, 0, 1) r10 = lt(s, 1, 0) "
     "r11 = lt(-1, 0, 1) r12 = lt1(a, 2, -2) "
     "i = 9 j = 1 if a[i] < a[j] { g1 = 1 } else { g1 = 2 } if a[j] < a[i - 6] { g2 = 1 } else { g2 = 2 }",
     {{"r1", ci(1)},
      {"r2", ci(0)},
      {"r3", ci(1)},
      {"r4", ci(0)},
      {"r5", ci(1)},
      {"r6", ci(1)},
      {"r7", ci(0)},
      {"r8", ci(0)},
      {"r9", ci(1)},
      {"r10", ci(0)},
      {"r11", ci(0)},
      {"r12", ci(0)},
      {"r13", ci(0)},
      {"g1", ci(2)},
      {"g2", ci(1)}}},
    {"elements stored and copied: float values and indexes, outside, other element types",
     "a = new(3, 1, INT32) b = new(3, 1, INT32) b[2] = 5 s = \"xyz\" "
     "fn put($a, $i, $v) { $a[$i] = $v } fn cp($a, $i, $b, $j) { $a[$i] = $b[$j] } "
     "put(a, 0, 2.9) put(a, 1.5, -4) put(a, 3, 9) put(a, -1, 9) put(s, 2, 300) "
     "cp(b, 0, a, 1) cp(b, 1, b, 0) cp(b, 2, a, 7) cp(s, 0, a, 0) cp(a, 2, s, 1) cp(b, 5, a, 0) "
     "c = new(2, 1, INT32) i = 1 j = 0 c[i] = a[j] "
     "a0 = a[0] a1 = a[1] a2 = a[2] b0 = b[0] b1 = b[1] b2 = b[2] s0 = s[0] s2 = s[2] c1 = c[1]",
     {{"a0", ci(2)},
      {"a1", ci(-4)},
      {"a2", ci('y')},
      {"b0", ci(-4)},
      {"b1", ci(-4)},
      {"b2", ci(0)},
      {"s0", ci(2)},
      {"s2", ci(44)},
      {"c1", ci(2)}}},
    {"index arithmetic compared and stored: floats and wrapping",
     "fn f($x, $n) { if $x * 2 + 1 <= $n { ret(1) } ret(0) } "
     "fn g($x, $n) { if $x + 1 <= $n { ret(1) } ret(0) } "
     "fn h($x) { $j = $x * 2 + 1 ret($j) } "
     "r1 = f(3, 7) r2 = f(3, 6) r3 = f(1.5, 4) r4 = g(2147483647, -2147483648) r5 = g(2, 2.5) "
     "r6 = h(5) r7 = h(1.25) r8 = h(1073741824) "
     "x = 3 n = 7 if x * 2 + 1 <= n { q1 = 1 } else { q1 = 2 } q2 = x * 2 - 1",
     {{"r1", ci(1)},
      {"r2", ci(0)},
      {"r3", ci(1)},
      {"r4", ci(1)},
      {"r5", ci(0)},
      {"r6", ci(11)},
      {"r7", cf(3.5f)},
      {"r8", ci(-2147483647)},
      {"q1", ci(1)},
      {"q2", ci(5)}}},
    {"halt stops the program", "x = 1 halt x = 2", {{"x", ci(1)}}},
    {"ret in the main program", "x = 1 ret x = 2", {{"x", ci(1)}}},
};

// One test covers the whole table, so an ASSERT that fails returns from here and leaves the later
// rows unchecked. Mend the first broken row before judging the ones below it.
TEST(Programs, Table) {
    for (const Case& c : kCases) {
        // The trace lasts until the end of this pass of the loop, so it is attached to the
        // compile, run and value checks of this row and is gone before the next one begins.
        SCOPED_TRACE(c.what);
        // Built anew inside the loop because rows reuse short names: the semicolons row sets y to
        // 2, and the comments row right after it wants y to be 0.
        Prog p(c.src);
        // Has to come before the run, as a source that did not compile leaves nothing meaningful
        // to execute. The error text is fetched only when the check fails.
        ASSERT_EQ(p.rc, 0) << p.error();
        // Stopping early counts as success too: the rows with halt or ret in the main program must
        // pass here and still show x = 1, with the later x = 2 not reached.
        ASSERT_TRUE(p.run());
        for (const Want& w : c.want) {
            // Read only after the run, so it is the final value that counts: a loop counter shows
            // the value that ended its loop, such as i = 5 after i < 5 fails.
            tur_vm_cell got = p.get(w.var);
            // EXPECT and not ASSERT, so that one run reports each wrong variable of the row; a row
            // such as the one for runtime operators has 22 of them, and the pattern of failures
            // helps to find the cause. The comparison has to hold for infinity as well, where a
            // difference checked against a tolerance would not do, since infinity minus infinity
            // is NaN.
            EXPECT_TRUE(same(got, w.value)) << w.var << ": got " << show(got) << ", want " << show(w.value);
        }
    }
}

}  // namespace
