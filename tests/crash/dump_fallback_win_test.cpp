// The library's own dump writer on Windows (Wine) beside the system's: the
// two dumps of one fault agree on threads, faulting thread and exception; a
// system writer that is missing, fails or faults leaves the own writer's dump
// in its place; the configuration's choice puts the own writer first.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/process_flags.h"
#include "crash/dump/dump_settings.h"
#include "crash/dump/minidump_writer.h"
#include "crash/dump/own_dump_writer_win.h"
#include "log/sdk_log.h"
#include "minidump/minidump_reader.h"
#include "platform/text_encoding.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Vextra::minidump::MinidumpContents;

// The exception code the deliberate write in Faulting raises, compared with the code each dump
// records for its faulting thread.
constexpr uint32_t kAccessViolation = 0xC0000005;
// Three minutes for the faulting thread to end, since its vectored handler writes whole dumps
// before the thread exits.
constexpr DWORD kDumpWaitMs = 180000;

// A file that cannot be opened reads as an empty string, which ReadMinidump then gets as its
// input.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Carriage returns are dropped so the tests can look for lines ending in a plain newline; a test
// takes the text before a run and keeps only what follows it.
std::string SdkLogText() {
  std::ifstream in(Vextra::platform::WideToUtf8(Vextra::SdkLog::Instance().FilePath()), std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), (std::istreambuf_iterator<char>()));
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// One deliberate access violation on a thread of its own; on_fault runs in a
// vectored handler on that thread with the fault's pointers, then the thread
// ends. A fault inside on_fault (a system writer made to fault) goes on to
// the other handlers.
struct FaultRun {
  // Called once, on the faulting thread, with the fault's record and register context.
  std::function<void(EXCEPTION_POINTERS*)> on_fault;
  // Filled in by CreateThread in RunFault; OnFault only acts on faults raised by this thread.
  DWORD thread = 0;
  // Set only after on_fault has returned, so a run whose callback never finished counts as failed.
  bool handled = false;
};
// The run the vectored handler serves; it is null between runs, and OnFault then passes every
// exception on.
FaultRun* g_run = nullptr;
// Per-thread guard: a fault raised inside on_fault finds it set, is not handled here again, and
// goes on to the other handlers.
thread_local bool t_in_handler = false;

// Besides the guard, it ignores other threads and any code other than an access violation, so
// exceptions elsewhere in the test process are left alone.
LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
  if (g_run == nullptr || t_in_handler || GetCurrentThreadId() != g_run->thread ||
      pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  t_in_handler = true;
  g_run->on_fault(pointers);
  g_run->handled = true;
  t_in_handler = false;
  // The faulting store cannot be resumed, so the thread ends from inside the handler; Faulting's
  // return is never reached, and RunFault's wait sees the thread end.
  ExitThread(0);
}

// A store to a fixed low address, which raises the access violation OnFault waits for.
DWORD WINAPI Faulting(LPVOID) {
  *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(40000)) = 5;
  return 1;
}

// Threads that wait while a dump is written, so a dump has several to list.
struct IdleThreads {
  // A manual-reset event, so the one SetEvent in the destructor releases every waiting thread at
  // once.
  explicit IdleThreads(int count) : stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    for (int i = 0; i < count; ++i) {
      threads.push_back(CreateThread(
          nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(event, INFINITE); }, stop, 0, nullptr));
    }
  }
  // Each idle thread is joined before the event is closed, since they all wait on it.
  ~IdleThreads() {
    SetEvent(stop);
    for (HANDLE thread : threads) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    CloseHandle(stop);
  }
  HANDLE stop;
  std::vector<HANDLE> threads;
};

// The handler is added first, so it is in place before the faulting thread runs.
bool RunFault(FaultRun& run) {
  PVOID handler = AddVectoredExceptionHandler(1, OnFault);
  g_run = &run;
  // Started suspended so that run.thread already holds the new thread's id when the fault reaches
  // OnFault, which compares against it.
  HANDLE thread = CreateThread(nullptr, 0, Faulting, nullptr, CREATE_SUSPENDED, &run.thread);
  ResumeThread(thread);
  const bool ended = WaitForSingleObject(thread, kDumpWaitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  // A thread still writing keeps its handler and case: both stay, leaked.
  if (ended) {
    RemoveVectoredExceptionHandler(handler);
    g_run = nullptr;
  }
  // False when the thread did not end within kDumpWaitMs or ended without on_fault returning.
  return ended && run.handled;
}

// MiniDumpWriteDump stand-ins.
BOOL WINAPI ReturnsFalse(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                         PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  // ERROR_NOT_SUPPORTED is 0x32, the error code the test's "errid(32)" line expects.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
BOOL WINAPI Faults(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                   PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x18)) = 1;
  return TRUE;
}
std::atomic<int> g_system_calls{0};
BOOL WINAPI CountsThenWrites(HANDLE process, DWORD id, HANDLE file, MINIDUMP_TYPE type,
                             PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                             PMINIDUMP_CALLBACK_INFORMATION callback) {
  // Counts every call; the counter shows whether the system writer ran at all.
  ++g_system_calls;
  // Resolved once, on the first call, from dbghelp itself, so a system-first run still gets a real
  // dump to read.
  static const auto real = reinterpret_cast<Vextra::testing_hooks::MiniDumpWriteDumpFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"dbghelp.dll"), "MiniDumpWriteDump")));
  return real(process, id, file, type, exception, streams, callback);
}

// dbghelp's options as the system writer found them when it was called.
DWORD g_options_in_writer = 0;
BOOL WINAPI RecordsOptions(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                           PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  // Taken inside the call, to see the options in effect while the writer runs, not before or after
  // it.
  g_options_in_writer = SymGetOptions();
  return TRUE;
}
BOOL WINAPI RecordsOptionsThenFaults(HANDLE process, DWORD id, HANDLE file, MINIDUMP_TYPE type,
                                     PMINIDUMP_EXCEPTION_INFORMATION exception,
                                     PMINIDUMP_USER_STREAM_INFORMATION streams,
                                     PMINIDUMP_CALLBACK_INFORMATION callback) {
  // Records the options first, so the deferred-load check holds even on the faulting path.
  RecordsOptions(process, id, file, type, exception, streams, callback);
  return Faults(process, id, file, type, exception, streams, callback);
}

// A set, so that two dumps listing the same threads in a different order compare equal.
std::set<uint32_t> ThreadIds(const MinidumpContents& dump) {
  std::set<uint32_t> ids;
  for (const auto& thread : dump.threads) ids.insert(thread.thread_id);
  return ids;
}

class DumpFallbackTest : public testing::Test {
 protected:
  // Debug mode is on so the SDK log gets the lines the tests search for.
  void SetUp() override {
    Vextra::SetDebugMode(true);
    Vextra::testing_hooks::ResetDumpSettingsForTesting();
    // The library directory is the temporary one; WriteCrashDump puts its dumps under it in
    // pxr64/dump, as the second test checks.
    Vextra::PublishLibraryDirectory(dir_.wpath().c_str());
  }
  void TearDown() override {
    // Puts back the system writer a row replaced, so a row's writer does not carry over into later
    // tests.
    Vextra::testing_hooks::RestoreSystemDumpWriterForTesting();
    Vextra::testing_hooks::ResetDumpSettingsForTesting();
  }
  // A fresh temporary directory for each test.
  vextra_test::TempDir dir_{"vextra-dump-fallback"};
};

TEST_F(DumpFallbackTest, BothWritersDumpOneFaultWithTheSameThreadsFaultingThreadAndCode) {
  // Three extra threads waiting, so each dump must list several threads; two of them are looked up
  // by id below.
  IdleThreads idle(3);
  const fs::path system_path = dir_.path() / "system.dmp";
  const fs::path own_path = dir_.path() / "own.dmp";
  // Read from the fault's own context, so both the exception record and the faulting thread's
  // registers can be checked against it.
  uint64_t fault_rip = 0;
  FaultRun run;
  // Both writers run inside the same handler call, with the same pointers and thread id, so any
  // difference between the dumps comes from the writers.
  run.on_fault = [&](EXCEPTION_POINTERS* pointers) {
    fault_rip = pointers->ContextRecord->Rip;
    Vextra::_HcSpyCreateDumpFile(system_path.wstring().c_str(), pointers, 0, GetCurrentThreadId());
    Vextra::WriteOwnDumpFile(own_path.wstring().c_str(), pointers, GetCurrentThreadId());
  };
  ASSERT_TRUE(RunFault(run));

  const MinidumpContents system = Vextra::minidump::ReadMinidump(ReadBytes(system_path));
  const std::string own_bytes = ReadBytes(own_path);
  const MinidumpContents own = Vextra::minidump::ReadMinidump(own_bytes);
  ASSERT_TRUE(system.exception.present);
  for (const std::string& problem : own.problems) ADD_FAILURE() << "own dump: " << problem;
  ASSERT_TRUE(own.exception.present);

  EXPECT_EQ(own.exception.thread_id, run.thread);
  EXPECT_EQ(system.exception.thread_id, run.thread);
  EXPECT_EQ(own.exception.code, kAccessViolation);
  EXPECT_EQ(system.exception.code, kAccessViolation);
  EXPECT_EQ(own.exception.address, system.exception.address);
  EXPECT_EQ(own.exception.rip, fault_rip);
  EXPECT_EQ(own.threads.size(), system.threads.size());
  EXPECT_EQ(ThreadIds(own), ThreadIds(system));
  for (DWORD id : {run.thread, GetCurrentThreadId(), GetThreadId(idle.threads[0]), GetThreadId(idle.threads[2])}) {
    EXPECT_EQ(ThreadIds(own).count(id), 1u) << "thread " << id;
  }
  // Every thread but none other has its registers, and the faulting one
  // stands at the fault with its stack stored.
  for (const auto& thread : own.threads) {
    SCOPED_TRACE(thread.thread_id);
    EXPECT_TRUE(thread.has_registers);
    EXPECT_NE(thread.teb, 0u);
    EXPECT_GT(thread.stack_size, 0u);
    if (thread.thread_id == run.thread) {
      EXPECT_EQ(thread.rip, fault_rip);
      // The faulting thread's stack pointer must lie inside its stored stack, in the range from
      // stack_start up to stack_start plus stack_size.
      EXPECT_LE(thread.stack_start, thread.rsp);
      EXPECT_GT(thread.stack_start + thread.stack_size, thread.rsp);
    }
  }

  // The modules: the same images at the same places, this program with its
  // CodeView record and the system's libraries among them.
  std::set<uint64_t> own_bases, system_bases;
  for (const auto& module : own.modules) own_bases.insert(module.base);
  for (const auto& module : system.modules) system_bases.insert(module.base);
  // Compared as sets of base addresses, so order in the module list does not matter.
  EXPECT_EQ(own_bases, system_bases);
  const uint64_t program = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
  const auto self = std::find_if(own.modules.begin(), own.modules.end(),
                                 [&](const auto& module) { return module.base == program; });
  ASSERT_NE(self, own.modules.end());
  EXPECT_NE(self->name.find("vextra_crash_tests.exe"), std::string::npos) << self->name;
  EXPECT_EQ(self->codeview_signature, 0x53445352u) << "RSDS";
  EXPECT_EQ(self->debug_id.size(), 33u) << self->debug_id;  // GUID and age in hex
  const bool has_ntdll = std::any_of(own.modules.begin(), own.modules.end(), [](const auto& module) {
    std::string name = module.name;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    return name.find("ntdll.dll") != std::string::npos;
  });
  EXPECT_TRUE(has_ntdll);
  // The memory around the faulting instruction is in the dump.
  EXPECT_FALSE(own.MemoryAt(own_bytes, fault_rip - 16, 32).empty());
}

TEST_F(DumpFallbackTest, ASystemWriterThatIsMissingFailsOrFaultsLeavesTheOwnWritersDump) {
  struct Row {
    const char* name;
    Vextra::testing_hooks::MiniDumpWriteDumpFn writer;
    const char* logged;  // a line the failure leaves
  };
  // A null writer is the missing case; each row gives a line only its own failure writes to the
  // log.
  const Row rows[] = {
      {"missing", nullptr, "game dump by self also failed errid(7E)"},
      {"returns FALSE", &ReturnsFalse, "game dump by self also failed errid(32)"},
      {"faults", &Faults, "MiniDumpWriteDump faulted (C0000005"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vextra::testing_hooks::SetSystemDumpWriterForTesting(row.writer);
    const std::string before = SdkLogText();
    wchar_t path[Vextra::kDumpPathChars] = {};
    FaultRun run;
    // The whole writing path, system writer first, with the own writer as fallback; path receives
    // the file named for upload.
    run.on_fault = [&](EXCEPTION_POINTERS* pointers) { Vextra::WriteCrashDump(pointers, path); };
    ASSERT_TRUE(RunFault(run));

    const fs::path dump(path);
    // Compared after canonical, so the spelling of the directory, such as repeated separators,
    // does not matter.
    EXPECT_EQ(fs::canonical(dump.parent_path()), fs::canonical(dir_.path() / "pxr64" / "dump"));
    EXPECT_EQ(dump.filename().string().rfind("HcDump.HcS.", 0), 0u) << dump;
    const MinidumpContents contents = Vextra::minidump::ReadMinidump(ReadBytes(dump));
    for (const std::string& problem : contents.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(contents.exception.thread_id, run.thread);
    EXPECT_EQ(contents.exception.code, kAccessViolation);
    // At least this thread and the faulting one are listed.
    EXPECT_GE(contents.threads.size(), 2u);
    const std::string logged = SdkLogText().substr(before.size());
    EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
    EXPECT_NE(logged.find("the system's MiniDumpWriteDump wrote no dump\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("dump written by the library's own writer\n"), std::string::npos) << logged;
    // Removed between rows so that each row's dump is the only one in the directory.
    fs::remove_all(dir_.path() / "pxr64");
  }
}

TEST_F(DumpFallbackTest, TheConfigurationsChoicePutsTheOwnWriterFirst) {
  // Forwards to the real writer, so the system-first row also leaves a dump the test can read.
  Vextra::testing_hooks::SetSystemDumpWriterForTesting(&CountsThenWrites);
  struct Row {
    bool own_first;
    int system_calls;
    const char* written_by;
  };
  const Row rows[] = {
      {false, 1, "dump written by the system's MiniDumpWriteDump\n"},
      {true, 0, "dump written by the library's own writer\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.own_first ? "own first" : "system first");
    // With the own writer first and succeeding, the system writer is never called, hence zero
    // calls in that row.
    Vextra::PublishOwnDumpWriterFirst(row.own_first);
    g_system_calls = 0;
    const std::string before = SdkLogText();
    wchar_t path[Vextra::kDumpPathChars] = {};
    FaultRun run;
    run.on_fault = [&](EXCEPTION_POINTERS* pointers) { Vextra::WriteCrashDump(pointers, path); };
    ASSERT_TRUE(RunFault(run));
    EXPECT_EQ(g_system_calls.load(), row.system_calls);
    const MinidumpContents contents = Vextra::minidump::ReadMinidump(ReadBytes(fs::path(path)));
    EXPECT_EQ(contents.exception.thread_id, run.thread);
    EXPECT_EQ(contents.exception.code, kAccessViolation);
    const std::string logged = SdkLogText().substr(before.size());
    EXPECT_NE(logged.find(row.written_by), std::string::npos) << logged;
    fs::remove_all(dir_.path() / "pxr64");
  }
}

// Wine's writer loads every module's symbols unless dbghelp defers them: a
// dump then took half a minute of parsing. The call defers them and leaves
// the host's own options as they were, whether the writer returns or faults.
TEST_F(DumpFallbackTest, TheSystemWriterRunsWithDeferredSymbolLoadsAndTheHostsOptionsComeBack) {
  struct Row {
    const char* name;
    Vextra::testing_hooks::MiniDumpWriteDumpFn writer;
    BOOL written;
  };
  const Row rows[] = {
      {"returns", &RecordsOptions, TRUE},
      {"faults", &RecordsOptionsThenFaults, FALSE},
  };
  const DWORD host_options = SymGetOptions();
  // One set of host options without deferred loads and one that already has them; for the second,
  // OR-ing in deferred loads leaves the value unchanged.
  for (const DWORD host : {DWORD{SYMOPT_UNDNAME | SYMOPT_LOAD_LINES}, DWORD{SYMOPT_DEFERRED_LOADS}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", host options " + std::to_string(host));
      Vextra::testing_hooks::SetSystemDumpWriterForTesting(row.writer);
      SymSetOptions(host);
      g_options_in_writer = 0;
      // No file handle, since neither test writer uses one; the faulting writer's fault comes back
      // as FALSE, not as an exception in this thread.
      EXPECT_EQ(Vextra::GuardedMiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), nullptr,
                                                 MiniDumpNormal, nullptr, nullptr, nullptr),
                row.written);
      EXPECT_EQ(g_options_in_writer, host | SYMOPT_DEFERRED_LOADS);
      EXPECT_EQ(SymGetOptions(), host);
    }
  }
  // The options are process-wide, so the test puts back what it found before it started.
  SymSetOptions(host_options);
}

}  // namespace
