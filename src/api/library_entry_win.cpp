// The loader's entry point of Vextra64.dll.

#include <windows.h>

#include <cstdint>
#include <ctime>

#include "app/startup.h"
#include "app/teardown.h"
#include "core/common_info.h"
#include "crash/dump/attach_guard.h"
#include "crash/dump/dump_rules.h"
#include "crash/dump/dump_settings.h"
#include "crash/dump/minidump_writer.h"
#include "log/sdk_log.h"

namespace {
// The code a C++ throw carries through structured exception handling in a
// MinGW-w64 build; logged when the attach setup fails with an exception.
constexpr uint32_t kCppThrowCode = 0x20474343;

void AttachSetup() {
  Vextra::RunAttachSetup();
  // Found while attaching, so a faulting thread never looks the module up.
  Vextra::PublishLibraryDirectoryOnce();
}
}  // namespace

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  uint32_t code = 0;
  bool attached = false;
  try {
    attached = Vextra::RunUnderAttachGuard(&AttachSetup, &Vextra::WriteTestDump, &code);
  } catch (...) {
    code = kCppThrowCode;
  }
  if (!attached) {
    // The attach setup failed: refuse to load rather than run half set up.
    try {
      Vextra::LogDebug("Excption: %X\n", code);
    } catch (...) {
    }
    return FALSE;
  }
  try {
    if (reason == DLL_PROCESS_DETACH) Vextra::TermHookContext();
    if (reason == DLL_PROCESS_ATTACH) Vextra::CommonInfo::Instance().SetBootTime(std::time(nullptr));
  } catch (...) {
  }
  return TRUE;
}
