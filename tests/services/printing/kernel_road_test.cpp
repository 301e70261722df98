// Built into the program whose kernels are the portable forms only: the
// pinned bytes beside it prove nothing if the linker took the library's
// vector forms instead.
#include "services/printing/dotimage/kernels.hpp"

#include <gtest/gtest.h>

TEST(KernelRoad, ThisProgramRunsThePortableForms) {
    EXPECT_STREQ(tessal::services::printing::dotimage::internal::kernel_road(), "scalar");
}
