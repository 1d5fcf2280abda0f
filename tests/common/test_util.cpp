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

std::string source_dir() {
  const char* s = getenv("KESTREL_SOURCE_DIR");
  return s && *s ? s : ".";
}

std::string system_python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "";
}

}  // namespace ktest
