/*
 * Moves a crash deadline on by the time a dump has been writing, capped at
 * kLongestUncountedWritingMs, so only an unfinished writer is cut off.
 */
#include "crash/crash_deadline_rules.h"

namespace Vextra {

uint64_t UncountedWritingMs(uint64_t writing_since_ms, uint64_t now_ms) {
  // A now_ms at or before the start counts as zero, so the unsigned subtraction never wraps.
  const uint64_t writing = now_ms > writing_since_ms ? now_ms - writing_since_ms : 0;
  // For example, writing since 1000 with now at 90000 gives 89000, capped to 60000.
  return writing < kLongestUncountedWritingMs ? writing : kLongestUncountedWritingMs;
}

uint64_t CrashDeadlineInForceMs(uint64_t deadline_ms, bool writing, uint64_t writing_since_ms, uint64_t now_ms) {
  return writing ? deadline_ms + UncountedWritingMs(writing_since_ms, now_ms) : deadline_ms;
}

}  // namespace Vextra
