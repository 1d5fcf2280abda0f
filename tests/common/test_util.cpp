// Sandbox and path helpers of the unit tests.
#include "tests/common/test_util.h"

#include <cstdlib>
#include <unistd.h>

namespace ktest {

std::string sandbox_dir() {
  const char* s = getenv("KESTREL_TEST_SANDBOX");
  if (s && *s) return s;
  return "/tmp/kestrel-test-" + std::to_string(getpid());
}

std::string sandbox_path(const std::string& name) { return sandbox_dir() + "/" + name; }

// The build configures both paths; ctest's environment may point elsewhere
// (a copied tree), but a test program run by hand from any folder still
// finds its fixtures.
std::string source_dir() {
  const char* s = getenv("KESTREL_SOURCE_DIR");
  return s && *s ? s : KESTREL_TEST_SOURCE_DIR;
}

std::string binary_dir() {
  const char* s = getenv("KESTREL_BINARY_DIR");
  return s && *s ? s : KESTREL_TEST_BINARY_DIR;
}

std::string system_python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "";
}

}  // namespace ktest
