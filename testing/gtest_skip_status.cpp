// Linked into every GoogleTest program: a program whose every case skipped
// (none passed, none failed) ends with status 77, which CTest counts as
// skipped (SKIP_RETURN_CODE), not as passed. Every other outcome keeps
// GoogleTest's own status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

constexpr int kAllSkipped = 77;

class SkipStatus : public testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.skipped_test_count() > 0 && unit.successful_test_count() == 0 && unit.failed_test_count() == 0) {
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(kAllSkipped);
    }
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipStatus);
  return true;
}();

}  // namespace
