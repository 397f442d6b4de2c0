#pragma once
// The crash deadline: from a crash to the end of the process, however the
// crash path fares (a lock held by a stopped thread, a server that never
// answers, a corrupt heap, a dump writer that hangs). A thread made at
// installation sleeps until a crash arms it, then until the deadline; if the
// crash path is still running then, it ends the process as the crash would
// have ended it: by the signal's default action on Linux, with the
// exception's code on Windows.

#include <cstdint>

namespace Vextra {

// Starts the watchdog thread, once per process (again in a child made by
// fork, which has none). False when the thread could not be made.
bool StartCrashWatchdog();
// Forgets the parent's watchdog in a child made by fork; StartCrashWatchdog
// then makes the child's own. (No fork on Windows: nothing to forget.)
void ForgetCrashWatchdogInChild();

// A crash entered the crash path on this thread: the first to enter sets the
// deadline, seconds from now, for every crashing thread, and how the process
// ends when it passes (`end_with`: the signal on Linux, the exception code on
// Windows). Calls nest; each is paired with LeaveCrashDeadline.
// crash path: atomics, the monotonic clock and one wake-up of the watchdog
// (sem_post, SetEvent); no lock, no allocation.
void EnterCrashDeadline(uint32_t end_with, uint32_t seconds);
// The thread left the crash path (the host's own handling takes over and
// may go on): once none is inside, the deadline no longer applies.
// crash path: one atomic operation.
void LeaveCrashDeadline();

// Windows: the dump's writing, which the deadline does not count there. A
// dump is what a crash report is for and is never cut off half written, and
// the system's writer takes seconds for a large process (far longer under
// Wine). The writing's time, up to a minute (a writer that hangs is still
// cut off), is added to the deadline when it ends. Linux's
// own writer takes well under a second, and its time counts: no-ops there.
// crash path: atomics and the monotonic clock.
void PauseCrashDeadline();
void ResumeCrashDeadline();

// The watchdog's thread id, 0 before it runs: dump writers that stop the
// process's threads leave it running. crash path: one atomic load.
uint32_t CrashWatchdogThreadId();

// Pauses the deadline for the life of the scope.
class CrashDeadlinePause {
 public:
  CrashDeadlinePause() { PauseCrashDeadline(); }
  ~CrashDeadlinePause() { ResumeCrashDeadline(); }
  CrashDeadlinePause(const CrashDeadlinePause&) = delete;
  CrashDeadlinePause& operator=(const CrashDeadlinePause&) = delete;
};

// Enters the deadline for the life of the scope.
class CrashDeadlineScope {
 public:
  CrashDeadlineScope(uint32_t end_with, uint32_t seconds) { EnterCrashDeadline(end_with, seconds); }
  ~CrashDeadlineScope() { LeaveCrashDeadline(); }
  CrashDeadlineScope(const CrashDeadlineScope&) = delete;
  CrashDeadlineScope& operator=(const CrashDeadlineScope&) = delete;
};

}  // namespace Vextra
