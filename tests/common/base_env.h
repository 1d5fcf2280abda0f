// Global test environment for programs that use the engine base directly:
// starts the clock, the memory manager and the file layer, and checks at the
// end that every managed block was freed.
#pragma once
#include <gtest/gtest.h>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"

namespace ktest {

class BaseEnv : public ::testing::Environment {
public:
    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
    }
    void TearDown() override {
        sfs_global_deinit();
        // Every test closed what it opened: nothing stays behind.
        EXPECT_EQ(smem_get_usage(), 0u);
        smem_global_deinit();
    }
};

}  // namespace ktest
