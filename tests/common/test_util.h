// Small helpers shared by the unit tests: sandbox folders and the path of the
// source tree, so tests never touch the real home folder.
#pragma once
#include <string>

namespace ktest {
// Root of this test executable's sandbox (emptied when the executable starts).
std::string sandbox_dir();
// A file or folder inside the sandbox.
std::string sandbox_path(const std::string& name);
// The source tree's root, for fixtures under tests/.
std::string source_dir();
// The build folder (the application binary, downloaded fixtures).
std::string binary_dir();
// Debian's own python3, which has numpy; empty when it is missing.
std::string system_python();
}  // namespace ktest
