/*
 * Calls slog_printf once, so the test binary must link the logger.
 */
#include <gtest/gtest.h>
#include "base/slog.h"
TEST(Build, LogLinks) { slog_printf("hello %d\n", 1); SUCCEED(); }
