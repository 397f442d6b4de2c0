// The crash deadline while a dump is written: the writing's time moves the
// deadline on, up to a limit past which a hanging writer is cut off.

#include <gtest/gtest.h>

#include "crash/crash_deadline_rules.h"

namespace {

using Vextra::CrashDeadlineInForceMs;
using Vextra::kLongestUncountedWritingMs;

TEST(CrashDeadlineRules, ADumpsWritingMovesTheDeadlineOnUpToItsLimit) {
  constexpr uint64_t kDeadline = 1'000'000 + 10'000;  // 10 s after a fault at 1,000,000 ms
  static constexpr struct {
    const char* what;
    bool writing;
    uint64_t since, now, in_force;
  } kCases[] = {
      {"no dump being written", false, 0, 1'004'000, kDeadline},
      {"writing just began", true, 1'002'000, 1'002'000, kDeadline},
      {"writing for 12 s", true, 1'002'000, 1'014'000, kDeadline + 12'000},
      {"writing for exactly the limit", true, 1'002'000, 1'002'000 + kLongestUncountedWritingMs,
       kDeadline + kLongestUncountedWritingMs},
      {"a writer that hangs", true, 1'002'000, 1'002'000 + 10 * kLongestUncountedWritingMs,
       kDeadline + kLongestUncountedWritingMs},
      {"a clock read before the writing's start", true, 1'002'000, 1'001'990, kDeadline},
      {"writing began after the deadline had passed", true, kDeadline + 5'000, kDeadline + 5'000, kDeadline},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(CrashDeadlineInForceMs(kDeadline, row.writing, row.since, row.now), row.in_force);
  }
}

}  // namespace
