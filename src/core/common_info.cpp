/*
 * Implements the settings store by copy-on-write publication. Every setter goes through Update,
 * which copies the published State under an owner lock, edits the copy and swaps it in atomically.
 * Getters pin the current State with a Reading, which counts readers, and copy fields out of it. A
 * replaced State goes on a retired list and is freed only by a setter that finds no reader
 * counted, so readers never wait and never free. Length cuts are applied inside setters before a
 * value is stored.
 */
#include "core/common_info.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/protocol_names.h"
#include "sysinfo/system_info.h"

namespace Vextra {
namespace {

// Keeps at most max_used bytes; for example, a 300-byte gpu name set with kFactChars - 1 keeps its
// first 255 bytes.
std::string CutNarrow(const std::string& value, size_t max_used) {
  return value.size() > max_used ? value.substr(0, max_used) : value;
}

// Keeps at most kWidePathChars - 1 = 259 wide characters, leaving the last buffer place for the
// terminator.
std::wstring CutWide(const std::wstring& value) {
  return value.size() > kWidePathChars - 1 ? value.substr(0, kWidePathChars - 1) : value;
}

// The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values, which
// toupper does not accept.
std::string UpperCased(const std::string& name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

// The joined result is cut, not the directory, so a long directory loses the end of the name; for
// example, 255 + 1 + 6 = 262 characters are cut to 259.
std::wstring JoinWithSlash(const std::wstring& directory, const wchar_t* name) {
  return CutWide(directory + L"/" + name);
}

// Uses the same count as JoinWithSlash (directory, one slash, the name), so true means the join is
// stored uncut.
bool WorkspaceFits(const std::wstring& directory) {
  return directory.size() + 1 + std::char_traits<wchar_t>::length(kWorkspaceDirName) <= kWidePathChars - 1;
}

class CommonInfo::Reading {
 public:
  // The count goes up before the pointer is read: a setter that then finds no
  // reader counted knows every later reader sees its newer State.
  explicit Reading(const CommonInfo& info) : readers_(info.readers_) {
    readers_.fetch_add(1, std::memory_order_seq_cst);
    state_ = info.published_.load(std::memory_order_seq_cst);
  }
  // The release decrement orders this reader's reads of the State before the zero count that a
  // setter sees before it frees retired States.
  ~Reading() { readers_.fetch_sub(1, std::memory_order_release); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // The pointer is valid only while this Reading lives; it must not be kept past the Reading's
  // scope.
  const State* operator->() const { return state_; }

 private:
  std::atomic<int32_t>& readers_;
  const State* state_;
};

// Gives every field its default, except bootTime, which is stamped with the current time.
CommonInfo::State* CommonInfo::FreshState() {
  State* state = new State();
  state->bootTime = static_cast<int64_t>(std::time(nullptr));
  return state;
}

// Publishes a State at once, so published_ is never null while readers can reach the object.
CommonInfo::CommonInfo() { published_.store(FreshState()); }

// Instance never deletes its object, so this runs only for stores made directly.
CommonInfo::~CommonInfo() {
  delete published_.exchange(nullptr);
  for (State* state : retired_) delete state;
}

// The function-local static is initialised once, thread-safely, and the object is never deleted,
// so no exit-time destructor runs.
CommonInfo& CommonInfo::Instance() {
  static CommonInfo* const info = new CommonInfo();
  return *info;
}

template <typename Change>
bool CommonInfo::Update(Change&& change) {
  OwnerLockGuard lock(writeLock_, kUpdateWaitMs);
  if (!lock.Acquired()) return false;
  // Setters are serialised by the lock, so the published State stays the same
  // until this one replaces it.
  std::unique_ptr<State> next(new State(*published_.load(std::memory_order_acquire)));
  // A false change lets unique_ptr free the copy; the published State stays as it was.
  if (!change(*next)) return false;
  // The seq_cst exchange pairs with the reader's seq_cst increment and load: a reader either was
  // counted before the swap or loads the new pointer.
  State* replaced = published_.exchange(next.release(), std::memory_order_seq_cst);
  try {
    retired_.push_back(replaced);
  } catch (...) {
    // Out of memory: the replaced copy is kept for good rather than freed
    // under a reader.
  }
  // With readers present, the retired States wait for a later setter that sees zero, so the list
  // can grow while reads keep overlapping setters.
  if (readers_.load(std::memory_order_seq_cst) == 0) {
    for (State* state : retired_) delete state;
    retired_.clear();
  }
  return true;
}

// Goes through Update so that current readers keep the old State; the fresh State carries a new
// bootTime.
void CommonInfo::ResetForTesting() {
  std::unique_ptr<State> fresh(FreshState());
  Update([&](State& state) {
    state = *fresh;
    return true;
  });
  // The log level lives outside State, so it is reset on its own.
  logLevel_ = 2;
}

// A single Reading is used, so every field comes from the same published State.
ReportSettings CommonInfo::GetReportSettings() const {
  const Reading state(*this);
  ReportSettings settings;
  settings.appId = state->appId;
  settings.appVersion = state->appVersion;
  settings.osVer = state->osVer;
  settings.sessionId = state->sessionId;
  settings.deviceId = state->deviceId;
  settings.mac = state->mac;
  settings.displayMem = state->displayMem;
  settings.gpu = state->gpu;
  settings.displayVersion = state->displayVersion;
  settings.cpu = state->cpu;
  settings.serverEnv = state->serverEnv;
  settings.userId = state->userId;
  settings.processName = state->processName;
  settings.bootTime = state->bootTime;
  settings.strategyJson = state->strategyJson;
  return settings;
}

// Plain field access: a copy out of the published State, or a changed State
// published.
#define VEXTRA_GETTER(Type, Name, field) \
  Type CommonInfo::Get##Name() const {   \
    const Reading state(*this);          \
    return state->field;                 \
  }
// Setters made by this macro discard Update's result, so a lock wait that runs out drops the
// change without any sign.
#define VEXTRA_SETTER(Type, Name, field, expr) \
  void CommonInfo::Set##Name(Type value) {     \
    Update([&](State& state) {                 \
      state.field = expr;                      \
      return true;                             \
    });                                        \
  }

VEXTRA_GETTER(std::shared_ptr<lumarobase::SystemInfo>, SystemInfo, systemInfo)
VEXTRA_SETTER(std::shared_ptr<lumarobase::SystemInfo>, SystemInfo, systemInfo, std::move(value))
VEXTRA_GETTER(int32_t, DumpType, dumpType)
VEXTRA_GETTER(bool, CrashUploadEnable, crashUploadEnable)
VEXTRA_SETTER(bool, CrashUploadEnable, crashUploadEnable, value)
VEXTRA_GETTER(bool, CustomLogPathSet, customLogPathSet)
VEXTRA_GETTER(std::wstring, CustomLogPath, customLogPath)
VEXTRA_GETTER(std::string, OsVer, osVer)
VEXTRA_SETTER(const std::string&, OsVer, osVer, CutNarrow(value, kFactChars - 1))
VEXTRA_GETTER(std::string, Gpu, gpu)
VEXTRA_SETTER(const std::string&, Gpu, gpu, CutNarrow(value, kFactChars - 1))
VEXTRA_GETTER(std::string, DisplayVersion, displayVersion)
VEXTRA_SETTER(const std::string&, DisplayVersion, displayVersion, CutNarrow(value, kFactChars - 1))
VEXTRA_GETTER(std::string, Mac, mac)
VEXTRA_SETTER(const std::string&, Mac, mac, CutNarrow(value, kMaxMacUsed))
VEXTRA_GETTER(uint32_t, DisplayMem, displayMem)
VEXTRA_SETTER(uint32_t, DisplayMem, displayMem, value)
VEXTRA_GETTER(std::string, Cpu, cpu)
VEXTRA_SETTER(const std::string&, Cpu, cpu, CutNarrow(value, kMaxCpuUsed))
VEXTRA_GETTER(std::string, SessionId, sessionId)
VEXTRA_SETTER(const std::string&, SessionId, sessionId, value)
VEXTRA_GETTER(std::string, LastSessionId, lastSessionId)
VEXTRA_SETTER(const std::string&, LastSessionId, lastSessionId, value)
VEXTRA_GETTER(std::string, ServerEnv, serverEnv)
VEXTRA_GETTER(std::string, UserId, userId)
VEXTRA_SETTER(const std::string&, UserId, userId, value)
VEXTRA_GETTER(std::string, AppVersion, appVersion)
VEXTRA_SETTER(const std::string&, AppVersion, appVersion, value)
VEXTRA_GETTER(std::string, ProcessName, processName)
VEXTRA_SETTER(const std::string&, ProcessName, processName, value)
VEXTRA_GETTER(std::wstring, Workspace, workspace)
VEXTRA_GETTER(bool, DataDirReady, dataDirReady)
VEXTRA_SETTER(bool, DataDirReady, dataDirReady, value)
VEXTRA_GETTER(bool, CustomWorkspace, customWorkspace)
VEXTRA_GETTER(std::wstring, DataDir, dataDir)
VEXTRA_SETTER(const std::wstring&, DataDir, dataDir, CutWide(value))
VEXTRA_GETTER(std::string, StrategyJson, strategyJson)
VEXTRA_SETTER(const std::string&, StrategyJson, strategyJson, value)
VEXTRA_GETTER(std::string, DeviceId, deviceId)
VEXTRA_GETTER(std::string, AppId, appId)
VEXTRA_GETTER(std::string, ServerUrl, serverUrl)
VEXTRA_GETTER(std::string, GameName, gameName)
VEXTRA_SETTER(const std::string&, GameName, gameName, value)
VEXTRA_GETTER(std::string, ConfigLogPath, configLogPath)
VEXTRA_SETTER(const std::string&, ConfigLogPath, configLogPath, value)
VEXTRA_GETTER(bool, OwnDumpWriterFirst, ownDumpWriterFirst)
VEXTRA_SETTER(bool, OwnDumpWriterFirst, ownDumpWriterFirst, value)
VEXTRA_GETTER(uint32_t, CrashDeadlineSeconds, crashDeadlineSeconds)
VEXTRA_SETTER(uint32_t, CrashDeadlineSeconds, crashDeadlineSeconds, value)
VEXTRA_GETTER(bool, CrashDeadlineConfigured, crashDeadlineConfigured)
VEXTRA_SETTER(bool, CrashDeadlineConfigured, crashDeadlineConfigured, value)
VEXTRA_GETTER(int64_t, BootTime, bootTime)
VEXTRA_SETTER(int64_t, BootTime, bootTime, value)
VEXTRA_GETTER(std::set<std::string>, IgnoredDlls, ignoredDlls)

#undef VEXTRA_GETTER
#undef VEXTRA_SETTER

int32_t CommonInfo::GetLogLevel() const { return logLevel_.load(std::memory_order_relaxed); }
void CommonInfo::SetLogLevel(int32_t level) { logLevel_.store(level, std::memory_order_relaxed); }

// A single bit passes value & (value - 1) == 0; for example, 0x40 & 0x3F = 0 is accepted and 0x41
// & 0x40 = 0x40 is rejected. Negatives and values above 0x200000 are rejected, except 0x3FFFFF.
bool CommonInfo::IsAcceptedDumpType(int32_t value) {
  if (value == 0 || value == 0x3FFFFF) return true;
  if (value < 0 || value > 0x200000) return false;
  return (value & (value - 1)) == 0;
}

// A rejected value stores 0 rather than keeping the old type. The return reflects acceptance only,
// not whether Update got the lock.
bool CommonInfo::SetDumpType(int32_t value) {
  const bool accepted = IsAcceptedDumpType(value);
  Update([&](State& state) {
    state.dumpType = accepted ? value : 0;
    return true;
  });
  return accepted;
}

// The path and its set flag change together in one published State.
void CommonInfo::SetCustomLogPath(const std::wstring& path) {
  Update([&](State& state) {
    state.customLogPath = CutWide(path);
    state.customLogPathSet = true;
    return true;
  });
}

bool CommonInfo::SetServerEnv(const char* value) {
  if (value == nullptr) return false;
  return Update([&](State& state) {
    state.serverEnv = value;
    return true;
  });
}

// A false custom leaves an earlier custom flag in place; this setter never clears it.
void CommonInfo::SetWorkspace(const std::wstring& directory, bool custom) {
  const std::wstring joined = JoinWithSlash(directory, kWorkspaceDirName);
  Update([&](State& state) {
    state.workspace = joined;
    if (custom) state.customWorkspace = true;
    return true;
  });
}

// The customWorkspace test runs inside Update on the copy, so a host choice published just before
// is seen and kept.
bool CommonInfo::SetWorkspaceFromLogPath(const std::wstring& log_path) {
  const std::wstring joined = JoinWithSlash(log_path, kWorkspaceDirName);
  return Update([&](State& state) {
    if (state.customWorkspace) return false;
    state.workspace = joined;
    return true;
  });
}

bool CommonInfo::SetDeviceId(const char* value) {
  if (value == nullptr) return false;
  return Update([&](State& state) {
    state.deviceId = value;
    return true;
  });
}

// When the lock wait runs out, this returns false as well, the same as when an id is already
// present.
bool CommonInfo::FillDeviceIdIfEmpty(const std::string& value) {
  return Update([&](State& state) {
    if (!state.deviceId.empty()) return false;
    state.deviceId = value;
    return true;
  });
}

// stored is read back inside the change; if Update fails, the text printed is the argument even
// though nothing was stored.
void CommonInfo::SetAppId(const std::string& value) {
  std::string stored = value;
  Update([&](State& state) {
    state.appId = value;
    stored = state.appId;
    return true;
  });
  std::printf("set SetAppId: %s", stored.c_str());
}

void CommonInfo::SetServerUrl(const std::string& value) {
  std::string stored = value;
  Update([&](State& state) {
    state.serverUrl = value;
    stored = state.serverUrl;
    return true;
  });
  std::printf("set url: %s", stored.c_str());
}

// Names are kept in a set, so adding the same name twice, in any case, keeps one entry.
void CommonInfo::AddIgnoredDll(const std::string& name) {
  const std::string upper = UpperCased(name);
  Update([&](State& state) {
    state.ignoredDlls.insert(upper);
    return true;
  });
}

// The name is upper-cased the same way as in AddIgnoredDll, so the lookup ignores case as toupper
// does.
bool CommonInfo::IsIgnoredDll(const std::string& name) const {
  const std::string upper = UpperCased(name);
  const Reading state(*this);
  return state->ignoredDlls.count(upper) != 0;
}

// Holding its own shared_ptr keeps the object alive through the query even if SetSystemInfo
// replaces it meanwhile.
void CommonInfo::GetMemoryStatus(int32_t* total_mib, int32_t* used_mib, int32_t* process_mib) const {
  std::shared_ptr<lumarobase::SystemInfo> info = GetSystemInfo();
  if (info) info->GetMemoryInfo(total_mib, used_mib, process_mib);
}

}  // namespace Vextra
