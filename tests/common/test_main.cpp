// Test entry point: gives each test executable an empty sandbox and points the
// engine's virtual disks into it before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/test_util.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string root = ktest::sandbox_dir();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  struct { const char* var; const char* sub; } dirs[] = {
      {"KESTREL_DOCS_DIR", "docs"},       {"KESTREL_CONFIG_DIR", "config"},
      {"KESTREL_TEMP_DIR", "temp"},       {"XDG_DATA_HOME", "xdg_data"},
      {"XDG_CONFIG_HOME", "xdg_config"},  {"XDG_RUNTIME_DIR", "xdg_runtime"},
      {"HOME", "home"},
  };
  for (auto& d : dirs) {
    std::string p = root + "/" + d.sub;
    fs::create_directories(p, ec);
    setenv(d.var, p.c_str(), 1);
  }
  // Headless by default: same code paths, no screen and no sound card.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
