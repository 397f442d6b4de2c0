#pragma once
// The crash deadline: from a crash signal to the end of the process, however
// the crash path fares (a lock held by a stopped thread, a server that never
// answers, a corrupt heap). A thread made at installation sleeps until a
// crash arms it, then until the deadline; if the crash path is still running
// then, it ends the process as the signal's default action would have.

#include <cstdint>

namespace Vextra {

// Starts the watchdog thread, once per process (again in a child made by
// fork, which has none). False when the thread could not be made.
bool StartCrashWatchdog();
// Forgets the parent's watchdog in a child made by fork; StartCrashWatchdog
// then makes the child's own.
void ForgetCrashWatchdogInChild();

// A crash signal entered the crash path on this thread: the first to enter
// sets the deadline, seconds from now, for every crashing thread.
// crash path: atomics, clock_gettime and sem_post; no lock, no allocation.
void EnterCrashDeadline(int signal, uint32_t seconds);
// The thread left the crash path (the host's own handling took over and may
// go on): once none is inside, the deadline no longer applies.
// crash path: one atomic operation.
void LeaveCrashDeadline();

// The watchdog's thread id, 0 before it runs: the threads stopped for a dump
// leave it running. crash path: one atomic load.
uint32_t CrashWatchdogThreadId();

}  // namespace Vextra
