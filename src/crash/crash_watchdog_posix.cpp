#include "crash/crash_watchdog.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace Vextra {
namespace {

sem_t g_wake;
std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_watchdog_tid{0};
std::atomic<int> g_threads_inside{0};
std::atomic<uint32_t> g_signal{0};
std::atomic<int64_t> g_deadline_ns{0};

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(int64_t deadline_ns) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  until.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The signal's default action, taken by this thread for the whole process:
// the process ends as it would have without any handler.
[[noreturn]] void EndAsTheSignalWould(int signal) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t just_it;
  sigemptyset(&just_it);
  sigaddset(&just_it, signal);
  pthread_sigmask(SIG_UNBLOCK, &just_it, nullptr);
  syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)), signal);
  // A signal whose default is to go on (none of the crash signals): end anyway.
  _exit(128 + signal);
}

void* WatchdogMain(void*) {
  g_watchdog_tid.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_release);
  for (;;) {
    while (sem_wait(&g_wake) != 0) {
    }
    // Armed: wait for the deadline while any thread is still in the crash path.
    while (g_threads_inside.load(std::memory_order_acquire) > 0) {
      const int64_t deadline = g_deadline_ns.load(std::memory_order_acquire);
      if (MonotonicNs() >= deadline) EndAsTheSignalWould(static_cast<int>(g_signal.load(std::memory_order_acquire)));
      SleepUntil(deadline);
    }
  }
  return nullptr;
}

}  // namespace

bool StartCrashWatchdog() {
  if (g_started.exchange(true)) return true;
  if (sem_init(&g_wake, 0, 0) != 0) {
    g_started.store(false);
    return false;
  }
  // Made with every signal blocked: crash signals meant for the host's
  // threads never land here, and its own signal is unblocked only to end.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  const bool made = pthread_create(&thread, &attributes, &WatchdogMain, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!made) g_started.store(false);
  return made;
}

void ForgetCrashWatchdogInChild() {
  g_started.store(false);
  g_watchdog_tid.store(0);
  g_threads_inside.store(0);
}

void EnterCrashDeadline(uint32_t signal, uint32_t seconds) {
  if (g_threads_inside.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  g_signal.store(signal, std::memory_order_release);
  g_deadline_ns.store(MonotonicNs() + static_cast<int64_t>(seconds) * 1000000000, std::memory_order_release);
  if (g_started.load(std::memory_order_acquire)) sem_post(&g_wake);
}

// Linux's own writer dumps in well under a second: the deadline counts it.
void PauseCrashDeadline() {}
void ResumeCrashDeadline() {}

void LeaveCrashDeadline() { g_threads_inside.fetch_sub(1, std::memory_order_acq_rel); }

uint32_t CrashWatchdogThreadId() { return g_watchdog_tid.load(std::memory_order_acquire); }

}  // namespace Vextra
