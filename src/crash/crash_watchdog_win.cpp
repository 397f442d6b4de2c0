#include "crash/crash_watchdog.h"

#include <windows.h>

#include <atomic>

#include "crash/crash_deadline_rules.h"

namespace Vextra {
namespace {

HANDLE g_wake = nullptr;  // auto-reset: one crash, one wake-up
std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_watchdog_tid{0};
std::atomic<int> g_threads_inside{0};
std::atomic<uint32_t> g_exception_code{0};
std::atomic<uint64_t> g_deadline_ms{0};
// Set while a dump is written (one at a time: the crash lock's holder writes
// it), with the time its writing began.
std::atomic<bool> g_paused{false};
std::atomic<uint64_t> g_paused_at_ms{0};
constexpr DWORD kPausedPollMs = 50;
DWORD WINAPI WatchdogMain(void*) {
  g_watchdog_tid.store(GetCurrentThreadId(), std::memory_order_release);
  for (;;) {
    WaitForSingleObject(g_wake, INFINITE);
    // Armed: wait for the deadline while any thread is still in the crash path.
    while (g_threads_inside.load(std::memory_order_acquire) > 0) {
      const bool paused = g_paused.load(std::memory_order_acquire);
      const uint64_t now = GetTickCount64();
      const uint64_t deadline = CrashDeadlineInForceMs(g_deadline_ms.load(std::memory_order_acquire), paused,
                                                       g_paused_at_ms.load(std::memory_order_acquire), now);
      if (now >= deadline) {
        // As the system ends a process whose exception nobody handled.
        TerminateProcess(GetCurrentProcess(), g_exception_code.load(std::memory_order_acquire));
      }
      // While a dump is written the deadline moves on with the clock: look again soon.
      const uint64_t wait = paused && deadline - now > kPausedPollMs ? kPausedPollMs : deadline - now;
      Sleep(static_cast<DWORD>(wait));
    }
  }
}

}  // namespace

bool StartCrashWatchdog() {
  if (g_started.exchange(true)) return true;
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr) {
    g_started.store(false);
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 64 * 1024, &WatchdogMain, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    CloseHandle(g_wake);
    g_wake = nullptr;
    g_started.store(false);
    return false;
  }
  CloseHandle(thread);
  return true;
}

void ForgetCrashWatchdogInChild() {}

void EnterCrashDeadline(uint32_t exception_code, uint32_t seconds) {
  if (g_threads_inside.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  g_exception_code.store(exception_code, std::memory_order_release);
  g_deadline_ms.store(GetTickCount64() + static_cast<uint64_t>(seconds) * 1000, std::memory_order_release);
  if (g_started.load(std::memory_order_acquire)) SetEvent(g_wake);
}

void PauseCrashDeadline() {
  g_paused_at_ms.store(GetTickCount64(), std::memory_order_release);
  g_paused.store(true, std::memory_order_release);
}

void ResumeCrashDeadline() {
  // The deadline moves before the pause ends: the watchdog never sees the
  // old deadline unpaused.
  g_deadline_ms.fetch_add(UncountedWritingMs(g_paused_at_ms.load(std::memory_order_acquire), GetTickCount64()),
                          std::memory_order_acq_rel);
  g_paused.store(false, std::memory_order_release);
}

void LeaveCrashDeadline() { g_threads_inside.fetch_sub(1, std::memory_order_acq_rel); }

uint32_t CrashWatchdogThreadId() { return g_watchdog_tid.load(std::memory_order_acquire); }

}  // namespace Vextra
