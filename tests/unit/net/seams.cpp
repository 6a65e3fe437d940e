// The tests build their records without app_init: the seams through which
// a lower layer calls a higher one are bound once for every test, as the
// start-up binds them.
#include "app/app.h"

#include <gtest/gtest.h>

namespace {

struct seams : ::testing::Environment {
    void SetUp() override { app_bind_seams(); }
};

::testing::Environment *const bound = ::testing::AddGlobalTestEnvironment(new seams);

} // namespace
