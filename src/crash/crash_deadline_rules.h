#pragma once
// When the crash deadline passes while a dump is being written: the
// writing's time is not counted, up to a limit, so a dump is not cut off half
// written and a writer that hangs is still cut off.

#include <cstdint>

namespace Vextra {

constexpr uint64_t kLongestUncountedWritingMs = 60000;

// The part of a dump's writing, from writing_since_ms to now_ms, that the
// deadline does not count. crash path: arithmetic only.
uint64_t UncountedWritingMs(uint64_t writing_since_ms, uint64_t now_ms);

// The deadline in force at now_ms: deadline_ms, moved on by the uncounted
// part of a writing in progress. crash path: arithmetic only.
uint64_t CrashDeadlineInForceMs(uint64_t deadline_ms, bool writing, uint64_t writing_since_ms, uint64_t now_ms);

}  // namespace Vextra
