#include "crash/send_exception.h"

#include <atomic>

#include "crash/crash_callbacks.h"
#include "crash/crash_decisions.h"
#include "crash/crash_dump_sink.h"
#include "crash/crash_platform.h"
#include "crash/prepared_crash_guid.h"
#include "log/sdk_log.h"
#include "log/time_stamp.h"
#include "platform/guid.h"

namespace Vextra {
namespace {

// The threads inside a probe, by thread id (0: a free slot), each with how
// deep. Only the owning thread changes its slot's depth.
struct ProbeSlot {
  std::atomic<uint32_t> thread_id{0};
  std::atomic<int32_t> depth{0};
};
constexpr size_t kProbeSlots = 64;
ProbeSlot g_probes[kProbeSlots];
// Probes of threads that found no free slot: while any runs, every thread's
// crash is dropped, as a probe's own fault cannot be told apart.
std::atomic<int32_t> g_unlisted_probes{0};

ProbeSlot* ProbeSlotOf(uint32_t thread_id) {
  for (ProbeSlot& slot : g_probes) {
    if (slot.thread_id.load(std::memory_order_acquire) == thread_id) return &slot;
  }
  return nullptr;
}
std::atomic<const CrashDumpSink*> g_sink_override{nullptr};

const CrashDumpSink& Sink() {
  const CrashDumpSink* chosen = g_sink_override.load(std::memory_order_acquire);
  return chosen != nullptr ? *chosen : DefaultCrashDumpSink();
}

}  // namespace

void ProbeBegin() {
  const uint32_t thread_id = CurrentCrashPlatform().thread_id();
  if (ProbeSlot* mine = ProbeSlotOf(thread_id)) {
    mine->depth.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  for (ProbeSlot& slot : g_probes) {
    uint32_t free = 0;
    if (slot.thread_id.compare_exchange_strong(free, thread_id, std::memory_order_acq_rel)) {
      slot.depth.store(1, std::memory_order_release);
      return;
    }
  }
  g_unlisted_probes.fetch_add(1, std::memory_order_acq_rel);
}

void ProbeEnd() {
  ProbeSlot* mine = ProbeSlotOf(CurrentCrashPlatform().thread_id());
  if (mine == nullptr) {
    g_unlisted_probes.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  if (mine->depth.fetch_sub(1, std::memory_order_acq_rel) == 1) mine->thread_id.store(0, std::memory_order_release);
}

bool ProbeInProgress(uint32_t thread_id) {
  if (g_unlisted_probes.load(std::memory_order_acquire) > 0) return true;
  const ProbeSlot* slot = ProbeSlotOf(thread_id);
  return slot != nullptr && slot->depth.load(std::memory_order_acquire) > 0;
}

void SendExceptionForThread(_EXCEPTION_POINTERS* pointers, int32_t crash_kind, uint32_t thread_id) {
  // Log lines stamp the time from the offset learned before: the other
  // threads are stopped for the dump, one may hold the time-zone lock.
  const LocalTimeConversionsHeld no_conversions;
  // The system's own text, "%b" included: written as it stands, since "%b"
  // means nothing to one C runtime and binary to another.
  LogDebug("%s", "_HcSpySendException with dll %b\n");
  if (ProbeInProgress(thread_id)) {
    LogDebug("Exception in BadPtr\n");
    return;
  }
  if (pointers == nullptr) return;

  platform::Guid id;
  // Another crash took the waiting GUID: make one here, as a last resort.
  if (!TakePreparedCrashGuid(&id)) id = platform::NewGuid();
  char guid[platform::kGuidTextChars];
  platform::FormatGuidText(id, guid);
  LogDebug("Generated guid is %s\n", guid);

  LogDebug("Crash_callback starts.\n");
  if (VextraCrashCallback callback = TakeCrashCallback()) callback(1, guid);
  LogDebug("Crash_callback Finished.\n");

  const CrashDumpSink& sink = Sink();
  wchar_t directory[260] = {};
  if (sink.default_dump_dir != nullptr) sink.default_dump_dir(directory);
  wchar_t dump_path[260] = {};
  if (sink.write_dump_for_thread != nullptr) {
    sink.write_dump_for_thread(pointers, thread_id, dump_path);
  } else if (sink.write_dump != nullptr) {
    sink.write_dump(pointers, dump_path);
  }
  PrepareCrashGuid();  // the dump is written: the next crash's GUID may be made now
  if (sink.upload != nullptr) sink.upload(dump_path, guid, crash_kind, false);
}

void _HcSpySendException(_EXCEPTION_POINTERS* pointers, int32_t crash_kind) {
  SendExceptionForThread(pointers, crash_kind, CurrentCrashPlatform().thread_id());
}

}  // namespace Vextra

namespace Vextra::testing_hooks {
void SetCrashDumpSinkForTesting(const CrashDumpSink* sink) { g_sink_override.store(sink); }
}  // namespace Vextra::testing_hooks
