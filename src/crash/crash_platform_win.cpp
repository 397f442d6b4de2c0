#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>

#include "crash/crash_decisions.h"
#include "crash/crash_platform.h"
#include "crash/crash_watchdog.h"
#include "crash/dump/dump_settings.h"
#include "crash/ignored_modules.h"
#include "crash/stack_overflow_helper.h"
#include "log/sdk_log.h"
#include "log/time_stamp.h"

namespace Vextra {
namespace {

int64_t Now() { return static_cast<int64_t>(WallClockSeconds()); }
uint32_t ThreadId() { return ActingThreadId(static_cast<uint32_t>(GetCurrentThreadId())); }
bool FileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }
uint64_t MonotonicMs() { return GetTickCount64(); }
void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

// A thread id that no longer opens names no thread; one that opens is alive
// until its handle is signalled. A thread we may not open is taken as alive.
bool ThreadExists(uint32_t thread_id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
  if (thread == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool running = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return running;
}

void EnterDeadline(uint32_t exception_code) { EnterCrashDeadline(exception_code, ReadCrashDeadlineSeconds()); }

// The loader's notification of a module it mapped (ntdll's
// LdrRegisterDllNotification, exported since Windows Vista and by Wine).
struct DllNotificationData {
  ULONG flags;
  const UNICODE_STRING* full_name;
  const UNICODE_STRING* base_name;
  void* base;
  ULONG size;
};
using DllNotification = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, void* context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification notification, void* context, void** cookie);
constexpr ULONG kDllLoaded = 1;

std::atomic<bool> g_loads_followed{false};

// A module the loader just mapped goes to the ignore table at once, under
// its base name (non-ASCII characters as '?', as no ignore list names them).
VOID CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, void*) {
  if (reason != kDllLoaded || data == nullptr || data->base_name == nullptr || data->base_name->Buffer == nullptr) {
    return;
  }
  char name[kModuleNameChars];
  const size_t length = data->base_name->Length / sizeof(WCHAR);
  size_t used = 0;
  for (; used < length && used < kMaxModuleNameUsed; ++used) {
    const WCHAR c = data->base_name->Buffer[used];
    name[used] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  name[used] = '\0';
  OfferLoadedModule(name, reinterpret_cast<uintptr_t>(data->base), static_cast<uint32_t>(data->size));
}

// With every load followed the table is current: a crash takes no snapshot,
// which waits for the loader's lock and takes the process heap's.
// crash path: one atomic load while loads are followed.
bool RefreshOnCrash() { return g_loads_followed.load(std::memory_order_acquire) || RefreshIgnoredModules(); }

}  // namespace

bool FollowModuleLoads() {
  if (g_loads_followed.load(std::memory_order_acquire)) return true;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto register_notification =
      ntdll != nullptr ? reinterpret_cast<RegisterDllNotification>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")))
                       : nullptr;
  void* cookie = nullptr;
  if (register_notification == nullptr || register_notification(0, &OnDllNotification, nullptr, &cookie) != 0) {
    return false;
  }
  // What was loaded before the notification came.
  RefreshIgnoredModules();
  g_loads_followed.store(true, std::memory_order_release);
  return true;
}

bool RefreshIgnoredModules() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    LogDebug("fail to CreateToolhelp32Snapshot error %d\n", static_cast<int>(GetLastError()));
    return false;
  }
  MODULEENTRY32 module;
  module.dwSize = sizeof module;
  if (!Module32First(snapshot, &module)) {
    LogDebug("fail to Module32First error %d\n", static_cast<int>(GetLastError()));
    CloseHandle(snapshot);
    return false;
  }
  do {
    OfferLoadedModule(module.szModule, reinterpret_cast<uintptr_t>(module.modBaseAddr),
                      static_cast<uint32_t>(module.modBaseSize));
  } while (Module32Next(snapshot, &module));
  CloseHandle(snapshot);
  return true;
}

const CrashPlatform& DefaultCrashPlatform() {
  static const CrashPlatform platform{&Now,          &ThreadId,     &FileExists,    &RefreshOnCrash,
                                      &MonotonicMs,  &SleepMs,      &ThreadExists,  &EnterDeadline,
                                      &LeaveCrashDeadline};
  return platform;
}

}  // namespace Vextra
