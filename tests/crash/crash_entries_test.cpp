// The three crash entries over the facts of an exception: their decision
// sequences, log lines, return values, repeat suppression, the send step with
// the crash callback, and the stack-overflow hand-off.

#include "crash/crash_entries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/process_flags.h"
#include "crash/crash_callbacks.h"
#include "crash/crash_context.h"
#include "crash/crash_log_match.h"
#include "crash/crash_options.h"
#include "crash/crash_test_fixture.h"
#include "crash/prepared_crash_guid.h"
#include "crash/send_exception.h"

namespace {

using namespace Vextra;
using vextra_test::CrashFixture;
using vextra_test::InOrder;
using vextra_test::Occurrences;
using vextra_test::World;

// Stands for the platform's exception pointers: only passed along.
_EXCEPTION_POINTERS* const kPointers = reinterpret_cast<_EXCEPTION_POINTERS*>(uintptr_t{0xABC0});

// Builds the facts of an exception that has a record and carries the shared kPointers, so each
// entry sees a full exception. Rows that need "no record" replace the result with a default
// ExceptionFacts{} instead. Flags default to 0, so the fault counts as continuable unless a test
// passes kNonContinuableFlag.
ExceptionFacts Fault(uint32_t code, uintptr_t address, uint32_t flags = 0) {
  ExceptionFacts facts;
  facts.pointers = kPointers;
  facts.has_record = true;
  facts.code = code;
  facts.address = address;
  facts.flags = flags;
  return facts;
}

// Each pointer the library chained to, in call order. Tests compare it with {kPointers} to show
// the chained call got the very pointers of the fault, and use its size to count chains.
std::vector<_EXCEPTION_POINTERS*> g_host_filter_calls;
// What HostFilter answers. Rows set 0, 1 or -1 to show which answer an entry passes on unchanged.
long g_host_filter_result = 0;
// Taken at the moment of chaining: whether the crash lock was held by a thread other than the
// caller. Most tests expect false, proving the filter waited for the other crash. The rows of the
// wait test that give up, or never wait, expect true.
bool g_lock_held_by_another_at_chain = false;
// Deadline depth seen when the host filter ran. SetUp does not reset it, so a test reads it only
// after asserting that the host filter was called.
int g_deadline_depth_at_chain = -1;
// Plays the host's previous top-level filter. It records the call and the lock and deadline state
// at that moment, then returns the answer the row chose.
long HostFilter(_EXCEPTION_POINTERS* pointers) {
  g_host_filter_calls.push_back(pointers);
  g_lock_held_by_another_at_chain = CHcSpyGlobal::Instance().crash_lock.HeldByAnother(0);
  g_deadline_depth_at_chain = World().deadline_depth;
  return g_host_filter_result;
}

// Each (kind, guid) the crash callback received. The guid is copied into a std::string, so it
// stays valid after the library's buffer is gone.
std::vector<std::pair<int, std::string>> g_callback_calls;
void CrashCallback(int kind, const char* guid) { g_callback_calls.emplace_back(kind, guid); }

// The table-driven tests call SetUp again at the start of each row with no TearDown in between.
// These resets must therefore be repeatable, and give every row empty records and no stored crash
// callback.
class CrashEntries : public CrashFixture {
 protected:
  void SetUp() override {
    CrashFixture::SetUp();
    g_host_filter_calls.clear();
    g_host_filter_result = 0;
    g_callback_calls.clear();
    StoreCrashCallback(0);
  }
  void TearDown() override {
    StoreCrashCallback(0);
    CrashFixture::TearDown();
  }
  // Counts uploads through the kinds the test world recorded: one entry per report that reached
  // the send step.
  static size_t Sends() { return World().uploaded_kinds.size(); }
};

// Every row expects kContinueSearch from the vectored handler. The rows differ only in whether a
// report is sent, whether the module list is refreshed, and which log lines appear.
TEST_F(CrashEntries, VectoredHandlerDecisionsAlwaysContinueTheSearch) {
  enum Setup { kPlain, kVehOff, kNoRecord, kQuietCode, kCaptureOff, kIgnoredBefore, kIgnoredByRefresh, kLockHeld };
  static constexpr struct {
    const char* what;
    Setup setup;
    bool sends;
    bool refreshes;
    const char* last_line;
  } kCases[] = {
      {"access violation", kPlain, true, true, "pre_exception_address is"},
      {"VEH switched off", kVehOff, false, false, "VEH Filter is closed.\n"},
      {"no record", kNoRecord, false, false, ""},
      {"C++ throw", kQuietCode, false, false, ""},
      {"capture off", kCaptureOff, false, false, ""},
      {"in a module already ignored", kIgnoredBefore, false, false, ""},
      {"in a module the refresh finds", kIgnoredByRefresh, false, true, ""},
      {"another thread holds the crash lock", kLockHeld, false, true, "Vector Ex Start 0xc0000005"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    // Resets the fixture so no crash address, lock or upload from the previous row carries over.
    SetUp();
    StoreVehEnable(row.setup != kVehOff);
    // With "plugin.dll" ignored, a fault at 0x7000 is dropped whenever a module of that name
    // covers it: the range at 0x6000 spanning 0x2000 does.
    IgnoredDllNames().Replace({"plugin.dll"});
    // The kQuietCode row uses the code this table calls a C++ throw. It expects no refresh and no
    // send, so the code test comes before the module refresh.
    ExceptionFacts facts = Fault(row.setup == kQuietCode ? 0xE06D7363 : 0xC0000005, 0x7000);
    if (row.setup == kNoRecord) facts = ExceptionFacts{};
    if (row.setup == kCaptureOff) CHcSpyGlobal::Instance().enabled = 0;
    if (row.setup == kIgnoredBefore) CHcSpyGlobal::Instance().ignored_modules.Append("plugin.dll", 0x6000, 0x2000);
    // The refresh finds the module under a different case ("Plugin.dll"). The row expects one
    // refresh and no send, so the name match ignores case.
    if (row.setup == kIgnoredByRefresh) World().modules = {{"Plugin.dll", 0x6000, 0x2000}};
    // Thread 99 takes the lock and is joined, so the lock stays held by a thread other than the
    // handler's. The handler logs "Vector Ex Start" and refreshes, but sends nothing.
    if (row.setup == kLockHeld) {
      std::thread([] { CHcSpyGlobal::Instance().crash_lock.TryLock(99); }).join();
    }
    EXPECT_EQ(HcSpyVectoredExceptionHandler(facts), kContinueSearch);
    // Releases the lock taken above, so the next row's SetUp starts with it free.
    if (row.setup == kLockHeld) CHcSpyGlobal::Instance().crash_lock.Unlock();
    EXPECT_EQ(Sends(), row.sends ? 1u : 0u);
    EXPECT_EQ(World().refreshes, row.refreshes ? 1 : 0);
    const std::string log = NewLog();
    // The entry line is logged exactly once in every row, even with VEH switched off or no record.
    EXPECT_EQ(Occurrences(log, "Exception occured.\n"), 1);
    // An empty last_line means the row checks no order beyond the entry line.
    if (*row.last_line != '\0') EXPECT_TRUE(InOrder(log, {"Exception occured.\n", row.last_line}));
    EXPECT_EQ(Occurrences(log, "pre_exception_address"), row.setup == kPlain ? 1 : 0) << log;
    EXPECT_EQ(Occurrences(log, "Vector Ex Start"), row.setup == kPlain || row.setup == kLockHeld ? 1 : 0) << log;
    // crash_handled is expected to be set exactly in the rows that sent.
    EXPECT_EQ(CHcSpyGlobal::Instance().crash_handled.load(), row.sends);
  }
}

// Before initialisation, each entry returns its resting answer, writes no log and sends nothing:
// continue the search for the vectored handler and the in-catch filter, execute the handler for
// the unhandled filter.
TEST_F(CrashEntries, NothingRunsBeforeInitialisation) {
  testing_hooks::ResetInitializedForTesting();
  StoreVehEnable(true);
  EXPECT_EQ(HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x7000)), kContinueSearch);
  EXPECT_EQ(HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x7000)), kExecuteHandler);
  EXPECT_EQ(HcSpyInCatchExceptionFilter(Fault(0xC0000005, 0x7000)), kContinueSearch);
  EXPECT_EQ(NewLog(), "");
  EXPECT_EQ(Sends(), 0u);
  // Restores the initialised state that ResetInitializedForTesting cleared, so later tests run
  // with the library started.
  MarkInitialized();
}

// The vectored handler reports the fault. The unhandled filter then sees the same address: it does
// not send again, yet still chains to the host filter and returns its answer (0).
TEST_F(CrashEntries, VectoredCrashSendsOnceWithItsLinesThenTheFilterFindsTheSameAddress) {
  StoreVehEnable(true);
  CHcSpyGlobal::Instance().next_filter = &HostFilter;
  g_host_filter_result = 0;
  EXPECT_EQ(HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x7123)), kContinueSearch);
  EXPECT_EQ(HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x7123)), 0);  // the host filter's answer
  ASSERT_EQ(Sends(), 1u);
  EXPECT_EQ(World().uploaded_kinds[0], 1) << "crash kind 1: the vectored handler";
  // The single dump names thread 4242, the one the log lines show as faulting.
  EXPECT_EQ(World().dumped_threads, std::vector<uint32_t>{4242});
  EXPECT_EQ(g_host_filter_calls, std::vector<_EXCEPTION_POINTERS*>{kPointers});
  // The crash time is stamped with the world's clock.
  // ManualReportsWithinThirtySecondsOfACrashAreRefused depends on this stamp.
  EXPECT_EQ(CHcSpyGlobal::Instance().last_crash_time.load(), World().now);
  // The callback's start and end lines fall between the generated guid and the filter's entry
  // line. So the callback runs inside the vectored handler's send, before the filter is reached.
  EXPECT_TRUE(InOrder(NewLog(), {"Exception occured.\n", "Vector Ex Start 0xc0000005 address 0x00007123 thread id (4242)\n",
                                 "pre_exception_address is", "_HcSpySendException with dll %b\n", "Generated guid is ",
                                 "Crash_callback starts.\n", "Crash_callback Finished.\n",
                                 "Unhandle HcSpyUnhandledExceptionFilter, thread id (4242)\n",
                                 "exception code is c0000005\n", "Unhandle Ex Start 0xc0000005 address 0x00007123",
                                 "Crash Processing Finished.\n"}));
  // A repeat of the most recent address is dropped with no "already create" line.
  EXPECT_EQ(Occurrences(NewLog(), "SEH:dump has already create"), 0) << "same address: suppressed silently";
}

TEST_F(CrashEntries, NonContinuableLinesAndRepeatsOfAnEarlierAddress) {
  StoreVehEnable(true);
  // The non-continuable fault logs the NONCONTINUABLE line in place of a Start line, and is still
  // sent. It is the first of the two expected sends.
  HcSpyVectoredExceptionHandler(Fault(0xC0000409, 0xA000, kNonContinuableFlag));
  HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0xB000));
  // 0xA000 was seen before but is not the most recent (0xB000 is). It is dropped with one
  // "VEH:dump has already created" line.
  HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0xA000));  // another crash came in between
  HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0xA000));  // equal to the last: nothing at all
  // Only 0xA000 and 0xB000 were sent. Calls three and four together produced one suppression line,
  // so the fourth was dropped without a word.
  EXPECT_EQ(Sends(), 2u);
  const std::string log = NewLog();
  EXPECT_TRUE(InOrder(log, {"Vector Ex EXCEPTION_NONCONTINUABLE 0xc0000409 thread id(4242)\n",
                            "Vector Ex Start 0xc0000005 address 0x0000b000", "VEH:dump has already created addr("}));
  EXPECT_EQ(Occurrences(log, "VEH:dump has already created"), 1);

  // 0xB000 is no longer the most recent address, so the filter logs its own "SEH:dump has already
  // create" line and sends nothing.
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0xB000, kNonContinuableFlag));
  EXPECT_EQ(Sends(), 2u);
  EXPECT_TRUE(InOrder(NewLog(), {"Unhandle Ex EXCEPTION_NONCONTINUABLE 0xc0000005 thread id (4242)\n",
                                 "SEH:dump has already create addr("}));
}

// The first crash stamps the time. A manual report exactly 30 s later is refused; at 31 s it is
// sent. The window therefore includes its 30th second.
TEST_F(CrashEntries, ManualReportsWithinThirtySecondsOfACrashAreRefused) {
  StoreVehEnable(true);
  HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x1000));
  World().now += 30;
  HcSpyVectoredExceptionHandler(Fault(kManualCrashCode, 0x2000));
  EXPECT_EQ(Sends(), 1u);
  World().now += 1;
  // Same address 0x2000 as the refused report, yet it is sent. The refusal did not record the
  // address as reported.
  HcSpyVectoredExceptionHandler(Fault(kManualCrashCode, 0x2000));
  EXPECT_EQ(Sends(), 2u);
  // Both uploads carry kind 1, the vectored handler's kind, manual report included.
  EXPECT_EQ(World().uploaded_kinds, (std::vector<int32_t>{1, 1}));
}

// The unhandled filter's answers. Without a host filter it answers kExecuteHandler; with one it
// returns the host's answer. A missing record, or a module found by the refresh, answers
// kExecuteHandler without chaining. A module already on the list answers kContinueSearch without
// chaining.
TEST_F(CrashEntries, UnhandledFilterAnswersAndChains) {
  enum Setup { kPlain, kNoRecord, kIgnoredBefore, kIgnoredByRefresh, kCaptureOff, kLockHeld };
  static constexpr struct {
    const char* what;
    Setup setup;
    bool host_filter;
    long host_result;
    bool sends;
    long want;
  } kCases[] = {
      {"no host filter", kPlain, false, 0, true, kExecuteHandler},
      {"host filter continues the search", kPlain, true, 0, true, 0},
      {"host filter continues execution", kPlain, true, -1, true, -1},
      {"no record", kNoRecord, true, 0, false, kExecuteHandler},
      {"module already ignored", kIgnoredBefore, true, 1, false, kContinueSearch},
      {"module found by the refresh", kIgnoredByRefresh, true, 0, false, kExecuteHandler},
      {"capture off (exit begun)", kCaptureOff, true, 0, false, 0},
      {"lock held by another thread", kLockHeld, true, 0, false, 0},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    SetUp();
    IgnoredDllNames().Replace({"plugin.dll"});
    if (row.host_filter) CHcSpyGlobal::Instance().next_filter = &HostFilter;
    g_host_filter_result = row.host_result;
    ExceptionFacts facts = Fault(0xC0000005, 0x7000);
    if (row.setup == kNoRecord) facts = ExceptionFacts{};
    if (row.setup == kIgnoredBefore) CHcSpyGlobal::Instance().ignored_modules.Append("plugin.dll", 0x6000, 0x2000);
    // Found by the refresh in upper case, which still matches "plugin.dll".
    if (row.setup == kIgnoredByRefresh) World().modules = {{"PLUGIN.DLL", 0x6000, 0x2000}};
    // Capture off still chains: the row expects the host's 0 and the "Crash Processing Finished"
    // line, but no send.
    if (row.setup == kCaptureOff) CHcSpyGlobal::Instance().enabled = 0;
    // Thread 99 holds the crash lock (sending its own crash) before the filter
    // starts, and lets go only during the filter's third sleep in its wait:
    // the filter must not chain, and so let the process end, before that.
    if (row.setup == kLockHeld) {
      ASSERT_TRUE(CHcSpyGlobal::Instance().crash_lock.TryLock(99));
      // Runs after each of the filter's sleeps. The third releases the lock, so the wait ends on
      // the next check.
      World().after_sleep = [] {
        if (World().sleeps == 3) CHcSpyGlobal::Instance().crash_lock.Unlock();
      };
    }
    g_lock_held_by_another_at_chain = false;
    EXPECT_EQ(HcSpyUnhandledExceptionFilter(facts), row.want);
    EXPECT_FALSE(g_lock_held_by_another_at_chain) << "chained while another thread was still sending";
    // Only the lock row sleeps, and exactly three times. The filter stops waiting as soon as the
    // lock is free, and no other path sleeps.
    EXPECT_EQ(World().sleeps, row.setup == kLockHeld ? 3 : 0) << "the wait ran exactly while the lock was held";
    // If the filter did not wait, the lock is still held: release it so the next row can start.
    if (row.setup == kLockHeld && World().sleeps < 3) CHcSpyGlobal::Instance().crash_lock.Unlock();
    EXPECT_EQ(Sends(), row.sends ? 1u : 0u);
    if (row.sends) EXPECT_EQ(World().uploaded_kinds[0], 2) << "crash kind 2: a filter";
    // Rows that reach the end of processing log the finished line. Those with a host filter chain
    // exactly once.
    const bool finishes = row.setup == kPlain || row.setup == kCaptureOff || row.setup == kLockHeld;
    const std::string log = NewLog();
    EXPECT_EQ(Occurrences(log, "Crash Processing Finished.\n"), finishes ? 1 : 0) << log;
    EXPECT_EQ(Occurrences(log, "exception or exception record is null, stop processing.\n"),
              row.setup == kNoRecord ? 1 : 0);
    EXPECT_EQ(g_host_filter_calls.size(), finishes && row.host_filter ? 1u : 0u);
    // Unlike the vectored handler, the filter leaves crash_handled false even when it sent.
    EXPECT_FALSE(CHcSpyGlobal::Instance().crash_handled.load()) << "the filter never sets the flag";
  }
}

// The filter's wait for another crashing thread, on the fake clock (sleeps
// of whole 16 ms ticks, so a 50 ms poll lasts 64 ms): for a live holder up to
// 60 s, a release seen within one poll; for a gone holder or once exit has
// begun not at all; the host's filter runs when it ends.
TEST_F(CrashEntries, FilterWaitsForALiveHolderUpToSixtySecondsAndNeverAfterExitOrForAGoneOne) {
  // With 64 ms polls, the 1.5 s holder is released after the 24th sleep at 1536 ms, the first tick
  // at or past 1500. The filter then chains at 1536, inside 1500..1564.
  enum Setup { kReleases, kKeepsIt, kEnded, kExitBegun };
  static constexpr struct {
    const char* what;
    Setup setup;
    uint64_t min_ms, max_ms;  // clock at the host filter's call, from the filter's start
    bool held_at_chain;
  } kCases[] = {
      {"live holder lets go after 1.5 s", kReleases, 1500, 1564, false},
      {"live holder that never lets go", kKeepsIt, 60000, 60015, true},
      {"holder whose thread has ended", kEnded, 0, 0, true},
      {"exit begun", kExitBegun, 0, 0, true},
  };
  constexpr uint32_t kHolder = 99;
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    SetUp();
    CHcSpyGlobal& context = CHcSpyGlobal::Instance();
    context.next_filter = &HostFilter;
    g_host_filter_result = 0;
    // Taken by the test thread under holder id 99 before the filter starts, so the filter sees
    // another thread's crash in progress.
    ASSERT_TRUE(context.crash_lock.TryLock(kHolder));  // held before the filter starts
    // With its holder's thread gone, the wait is skipped and the filter chains at once, lock still
    // held.
    if (row.setup == kEnded) World().ended_threads = {kHolder};
    if (row.setup == kExitBegun) context.enabled = 0;
    const uint64_t start = World().clock_ms;
    // Makes sure the hook releases the lock only once.
    bool released = false;
    World().after_sleep = [&] {
      if (row.setup == kReleases && !released && World().clock_ms - start >= 1500) {
        context.crash_lock.Unlock();
        released = true;
      }
    };
    uint64_t chained_at = 0;
    // A lambda used as a TopLevelFilter cannot capture. A static local is reachable from the
    // captureless lambda, so it carries the address of this row's chained_at.
    static uint64_t* g_chained_at;
    g_chained_at = &chained_at;
    context.next_filter = [](_EXCEPTION_POINTERS* pointers) {
      *g_chained_at = World().clock_ms;
      return HostFilter(pointers);
    };
    EXPECT_EQ(HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x7000)), 0);
    ASSERT_EQ(g_host_filter_calls.size(), 1u);
    EXPECT_GE(chained_at - start, row.min_ms);
    EXPECT_LE(chained_at - start, row.max_ms);
    EXPECT_EQ(g_lock_held_by_another_at_chain, row.held_at_chain);
    EXPECT_EQ(Sends(), 0u) << "the lock was another thread's";
    // The lock is still held in every row except the released one. Release it before the next row
    // tries to take it.
    if (!released) context.crash_lock.Unlock();
    // The hook captures this iteration's locals by reference. Clear it before they go out of
    // scope.
    World().after_sleep = nullptr;
  }
}

// The library's part of a crash, and only that, runs under the crash
// deadline: from the module refresh to the end of the wait for another
// thread's crash. The host's own filter runs after it (it may take its time,
// or let the game go on), and exceptions that are no crash never touch it.
TEST_F(CrashEntries, TheLibrarysPartOfACrashRunsUnderTheDeadlineTheHostsFilterAfterIt) {
  StoreVehEnable(true);
  IgnoredDllNames().Replace({"plugin.dll"});
  CHcSpyGlobal& context = CHcSpyGlobal::Instance();
  // The range at 0x20000 spanning 0x1000 covers 0x20100, so the second fault below is in an
  // ignored module.
  context.ignored_modules.Append("plugin.dll", 0x20000, 0x1000);
  EXPECT_EQ(HcSpyVectoredExceptionHandler(Fault(0xE06D7363, 0x7000)), kContinueSearch);  // a C++ throw
  EXPECT_EQ(HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x20100)), kContinueSearch);  // in an ignored module
  EXPECT_TRUE(World().deadline_codes.empty()) << "no deadline for what is no crash of ours";

  EXPECT_EQ(HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x7000)), kContinueSearch);
  // Only the crash of ours entered the deadline, once. The refresh and the dump both ran one level
  // deep inside it.
  EXPECT_EQ(World().deadline_codes, std::vector<uint32_t>{0xC0000005});
  EXPECT_EQ(World().deadline_depth_at_refresh, std::vector<int>{1});
  EXPECT_EQ(World().deadline_depth_at_dump, std::vector<int>{1});
  EXPECT_EQ(World().deadline_depth, 0) << "left when the handler returns";

  // Another thread's crash in progress: this thread's filter waits for it
  // under the deadline, then chains outside it.
  constexpr uint32_t kHolder = 99;
  ASSERT_TRUE(context.crash_lock.TryLock(kHolder));
  std::vector<int> depth_while_waiting;
  // Records the deadline depth at each sleep of the wait, and releases the lock after the third so
  // the wait ends.
  World().after_sleep = [&] {
    depth_while_waiting.push_back(World().deadline_depth);
    if (depth_while_waiting.size() == 3) context.crash_lock.Unlock();
  };
  context.next_filter = &HostFilter;
  EXPECT_EQ(HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x7400)), 0);
  World().after_sleep = nullptr;
  if (depth_while_waiting.size() < 3) context.crash_lock.Unlock();  // the filter never waited: let go here
  // All three sleeps of the wait ran with depth 1, inside the deadline.
  EXPECT_EQ(depth_while_waiting, std::vector<int>(3, 1));
  ASSERT_EQ(g_host_filter_calls.size(), 1u);
  // Depth 0 at the host filter's call: the deadline was left before chaining.
  EXPECT_EQ(g_deadline_depth_at_chain, 0) << "the host's filter ran under the library's deadline";
  EXPECT_EQ(World().deadline_depth, 0);

  // The in-catch filter's dump also runs under the deadline: it adds a second depth-1 entry. A new
  // address, 0x7800, keeps it from being a repeat.
  EXPECT_EQ(HcSpyInCatchExceptionFilter(Fault(0xC0000005, 0x7800)), kContinueSearch);
  EXPECT_EQ(World().deadline_depth_at_dump, (std::vector<int>{1, 1}));
  EXPECT_EQ(World().deadline_depth, 0);
}

TEST_F(CrashEntries, FilterNeverChainsToItself) {
  // The host filter slot holds the library's own filter. The call must not recurse: it answers
  // kExecuteHandler, as if there were no host filter, and sends once.
  CHcSpyGlobal::Instance().next_filter = static_cast<TopLevelFilter>(&HcSpyUnhandledExceptionFilter);
  EXPECT_EQ(HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x7000)), kExecuteHandler);
  EXPECT_EQ(Sends(), 1u);
}

// The in-catch filter sends even for code 1 at an address inside an ignored module. It never
// refreshes the module list or chains to the host filter.
TEST_F(CrashEntries, InCatchFilterSkipsCodeAndModuleTestsAndNeverChains) {
  IgnoredDllNames().Replace({"plugin.dll"});
  CHcSpyGlobal::Instance().ignored_modules.Append("plugin.dll", 0x6000, 0x2000);
  CHcSpyGlobal::Instance().next_filter = &HostFilter;
  EXPECT_EQ(HcSpyInCatchExceptionFilter(Fault(0x00000001, 0x7000)), kContinueSearch);
  // A repeat of the previous address logs only the entry line and the finished line, with no Start
  // line, and is not sent.
  EXPECT_EQ(HcSpyInCatchExceptionFilter(Fault(0x00000001, 0x7000)), kContinueSearch);  // repeat
  // No record: the filter logs the stop line and answers kContinueSearch.
  EXPECT_EQ(HcSpyInCatchExceptionFilter(ExceptionFacts{}), kContinueSearch);
  EXPECT_EQ(Sends(), 1u);
  EXPECT_EQ(World().uploaded_kinds[0], 2) << "crash kind 2: a filter";
  EXPECT_TRUE(g_host_filter_calls.empty());
  EXPECT_EQ(World().refreshes, 0);
  EXPECT_TRUE(InOrder(NewLog(), {"HcSpyInCatchExceptionFilter, thread id (4242)\n", "exception code is 1\n",
                                 "Unhandle Ex Start 0x00000001 address 0x00007000", "Crash Processing Finished.\n",
                                 "HcSpyInCatchExceptionFilter, thread id (4242)\n", "Crash Processing Finished.\n",
                                 "exception or exception record is null, stop processing.\n"}));
}

TEST_F(CrashEntries, CrashCallbackRunsOnceWithTheGuidTheUploadCarries) {
  // The callback is stored as the integer value of its function's address.
  StoreCrashCallback(reinterpret_cast<uint64_t>(&CrashCallback));
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x1000));
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x2000));
  ASSERT_EQ(Sends(), 2u);
  // Two crashes are sent, but the callback runs only for the first. Its kind is 1, while the
  // upload kinds recorded for filters are 2.
  ASSERT_EQ(g_callback_calls.size(), 1u);
  EXPECT_EQ(g_callback_calls[0].first, 1);
  EXPECT_EQ(g_callback_calls[0].second, World().uploaded_guids[0]);
  EXPECT_NE(World().uploaded_guids[0], World().uploaded_guids[1]);
  // Each upload's guid is 32 uppercase hexadecimal characters, logged once as generated, and
  // unique per crash. One dump directory is made per crash.
  for (const std::string& guid : World().uploaded_guids) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(Occurrences(NewLog(), "Generated guid is " + guid + "\n"), 1);
  }
  EXPECT_EQ(World().dump_dirs, 2);
}

// Formats a guid the way the uploads and the callback show it, so prepared guids can be compared
// with them.
std::string GuidText(const platform::Guid& guid) { return platform::FormatGuidText(guid); }

// The system's GUID source may allocate: a crash uses the GUID made before
// it, and the next one is made only once the dump is written.
TEST_F(CrashEntries, ACrashTakesTheGuidMadeBeforeItAndTheNextIsMadeAfterItsDump) {
  StoreCrashCallback(reinterpret_cast<uint64_t>(&CrashCallback));
  platform::Guid taken;
  // Drains any guid an earlier test prepared, so the next PrepareCrashGuid starts from empty.
  TakePreparedCrashGuid(&taken);  // whatever an earlier test left waiting
  PrepareCrashGuid();
  platform::Guid first;
  // Peeking does not take the guid, so the crash below still finds it waiting.
  ASSERT_TRUE(testing_hooks::PeekPreparedCrashGuid(&first));
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x1000));
  ASSERT_EQ(g_callback_calls.size(), 1u);
  EXPECT_EQ(g_callback_calls[0].second, GuidText(first));
  EXPECT_EQ(World().uploaded_guids, std::vector<std::string>{GuidText(first)});
  platform::Guid second;
  // After the first crash a new guid is waiting, and it differs from the one used.
  ASSERT_TRUE(testing_hooks::PeekPreparedCrashGuid(&second));
  EXPECT_NE(GuidText(second), GuidText(first));

  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x2000));
  ASSERT_EQ(World().uploaded_guids.size(), 2u);
  EXPECT_EQ(World().uploaded_guids[1], GuidText(second));
  // At each dump no guid was waiting yet, so the next one is prepared only after the dump is
  // written.
  EXPECT_EQ(World().guid_waiting_at_dump, (std::vector<bool>{false, false}));

  // Taken by another crash meanwhile: this one makes its own.
  ASSERT_TRUE(TakePreparedCrashGuid(&taken));
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x3000));
  ASSERT_EQ(World().uploaded_guids.size(), 3u);
  EXPECT_EQ(World().uploaded_guids[2].size(), 32u);
  EXPECT_NE(World().uploaded_guids[2], GuidText(taken));
  EXPECT_NE(World().uploaded_guids[2], World().uploaded_guids[1]);
}

// A fault on the thread running a probe gets as far as the send step. It logs "Exception in
// BadPtr" and stops before a guid is generated.
TEST_F(CrashEntries, AFaultDuringAMemoryProbeIsRememberedButNotSent) {
  StoreVehEnable(true);
  StoreCrashCallback(reinterpret_cast<uint64_t>(&CrashCallback));
  ProbeBegin();
  HcSpyVectoredExceptionHandler(Fault(0xC0000005, 0x3000));
  ProbeEnd();
  EXPECT_EQ(Sends(), 0u);
  // The callback is not spent. It runs for the first real crash, at 0x4000.
  EXPECT_TRUE(g_callback_calls.empty()) << "the callback stays for the next crash";
  EXPECT_TRUE(InOrder(NewLog(), {"_HcSpySendException with dll", "Exception in BadPtr\n"}));
  EXPECT_EQ(Occurrences(NewLog(), "Generated guid is"), 0);
  // A real crash at the same address later is a repeat; elsewhere it is sent.
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x4000));
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x3000));
  EXPECT_EQ(Sends(), 1u);
  EXPECT_EQ(g_callback_calls.size(), 1u);
}

// A probe runs on one thread; a crash on another is the host's, and is sent.
TEST_F(CrashEntries, AnotherThreadsProbeDoesNotDropACrash) {
  // The probe belongs to thread 100. The crash comes from thread 200 and is sent with no probe
  // line; the probe stays open for thread 100 until ProbeEnd.
  World().thread_id = 100;
  ProbeBegin();
  World().thread_id = 200;
  HcSpyUnhandledExceptionFilter(Fault(0xC0000005, 0x5000));
  EXPECT_EQ(Sends(), 1u);
  EXPECT_EQ(Occurrences(NewLog(), "Exception in BadPtr\n"), 0);
  World().thread_id = 100;
  EXPECT_TRUE(ProbeInProgress(100));
  EXPECT_FALSE(ProbeInProgress(200));
  ProbeEnd();
  EXPECT_FALSE(ProbeInProgress(100));
}

// The helper as the faulting thread sees it: runs the overflow's entries on
// the calling thread, or reports the outcome a row asks for.
HelperOutcome g_helper_outcome = HelperOutcome::kDone;
// Counts how often AnswerStackOverflow called the helper.
int g_helper_runs = 0;
// What the first query answers, the one asking whether a frame of the host's would take the
// exception.
bool g_host_frame_takes_it = false;
// What the second query answers, the one asking whether the fault is on the main thread.
bool g_on_main_thread = false;
// Counts calls of the frame query. Tests use it to show the host's frames were asked only where
// the dispatch stops.
int g_frame_queries = 0;
const OverflowQueries kQueries{[](const ExceptionFacts&) {
                                 ++g_frame_queries;
                                 return g_host_frame_takes_it;
                               },
                               [](const ExceptionFacts&) { return g_on_main_thread; }};
// Runs ProcessStackOverflow synchronously on the calling thread, and only when the row wants the
// helper to finish. For kLate, kBusy and kNoHelper it leaves *answer untouched and returns that
// outcome.
HelperOutcome RunHere(OverflowPass pass, const ExceptionFacts& facts, OverflowDispatch dispatch,
                      OverflowAnswer* answer) {
  ++g_helper_runs;
  if (g_helper_outcome == HelperOutcome::kDone) {
    *answer = ProcessStackOverflow(pass, facts, dispatch, kQueries);
  }
  return g_helper_outcome;
}

TEST_F(CrashEntries, StackOverflowFollowsTheRulesOfEveryCrashAndTheAnswerStands) {
  enum Setup { kPlain, kNotStarted, kCaptureOff, kIgnored, kAlreadyReported, kHostFrameTakesIt, kHostMainFrame };
  constexpr OverflowPass kVec = OverflowPass::kVectored;
  constexpr OverflowPass kTop = OverflowPass::kTopLevel;
  constexpr OverflowDispatch kOn = OverflowDispatch::kGoesOn;
  constexpr OverflowDispatch kStops = OverflowDispatch::kStopsHere;
  constexpr HelperOutcome kDone = HelperOutcome::kDone;
  // static const rather than constexpr, since each row holds a std::vector of expected kinds.
  static const struct {
    const char* what;
    Setup setup;
    bool veh;
    OverflowPass pass;
    OverflowDispatch dispatch;
    HelperOutcome helper;
    long host_answer;
    bool helper_asked;
    std::vector<int32_t> sent_kinds;
    bool host_filter_runs;
    long answer;
    bool end_process;
  } kCases[] = {
      {"not started: the vectored pass leaves it to the system", kNotStarted, true, kVec, kStops, kDone, 0, false, {},
       false, 0, false},
      {"not started: the top-level filter lets the system end it", kNotStarted, false, kTop, kOn, kDone, 0, true, {},
       false, 1, false},
      {"capture off: nothing happens where the dispatch stops", kCaptureOff, false, kVec, kStops, kDone, 1, true, {},
       false, 0, false},
      {"capture off: the top-level filter only chains", kCaptureOff, false, kTop, kOn, kDone, 0, true, {}, true, 0,
       false},
      {"vectored switch off: the host's frame handlers come next", kPlain, false, kVec, kOn, kDone, 0, true, {},
       false, 0, false},
      {"vectored switch off, unhandled, host filter continues the search", kPlain, false, kTop, kOn, kDone, 0, true,
       {2}, true, 0, false},
      {"vectored switch off, unhandled, host filter executes the handler", kPlain, false, kTop, kOn, kDone, 1, true,
       {2}, true, 1, false},
      {"vectored switch on: reported first-chance, the search goes on", kPlain, true, kVec, kOn, kDone, 0, true, {1},
       false, 0, false},
      {"dispatch stops: the filter decides in the vectored pass, search answer", kPlain, false, kVec, kStops, kDone, 0,
       true, {2}, true, 0, true},
      {"dispatch stops: host filter executes the handler", kPlain, false, kVec, kStops, kDone, 1, true, {2}, true, 0,
       true},
      {"dispatch stops: host filter continues execution, which stands", kPlain, false, kVec, kStops, kDone, -1, true,
       {2}, true, -1, false},
      {"dispatch stops, vectored switch on: one report, the filter finds it sent", kPlain, true, kVec, kStops, kDone, 0,
       true, {1}, true, 0, true},
      {"ignored module, vectored pass where the dispatch stops", kIgnored, true, kVec, kStops, kDone, 1, true, {},
       false, 0, true},
      {"ignored module, top-level filter: left to the system", kIgnored, false, kTop, kOn, kDone, 1, true, {}, false, 0,
       false},
      {"dispatch stops, the host's own __except takes it: left to the system", kHostFrameTakesIt, false, kVec, kStops,
       kDone, 1, true, {}, false, 0, false},
      {"dispatch stops, the host's own __except takes it, vectored switch on: reported first-chance only",
       kHostFrameTakesIt, true, kVec, kStops, kDone, 1, true, {1}, false, 0, false},
      {"dispatch stops, the host's own __except on its main thread: unhandled in effect", kHostMainFrame, false, kVec,
       kStops, kDone, 1, true, {2}, true, 0, true},
      {"Windows: the host's frames are the system's to walk", kHostFrameTakesIt, false, kVec, kOn, kDone, 1, true, {},
       false, 0, false},
      {"already reported: no second report, the host still answers", kAlreadyReported, false, kVec, kStops, kDone, -1,
       true, {}, true, -1, false},
      // Without the helper's answer the host's filter decides wherever
      // nothing later would ask it.
      {"helper late where the dispatch stops: the host's filter, then the end", kPlain, false, kVec, kStops,
       HelperOutcome::kLate, 0, true, {}, true, 0, true},
      {"helper late on Windows: the search goes on to the top-level filter", kPlain, false, kVec, kOn,
       HelperOutcome::kLate, 0, true, {}, false, 0, false},
      {"helper late in the top-level filter: the host's filter answers", kPlain, false, kTop, kOn,
       HelperOutcome::kLate, 0, true, {}, true, 0, false},
      {"helper busy with another overflow where the dispatch stops: the host's filter, then the end", kPlain, false,
       kVec, kStops, HelperOutcome::kBusy, 0, true, {}, true, 0, true},
      {"helper busy, the host's filter continues execution, which stands", kPlain, false, kVec, kStops,
       HelperOutcome::kBusy, -1, true, {}, true, -1, false},
      {"helper busy in the top-level filter: the host's filter answers", kPlain, false, kTop, kOn,
       HelperOutcome::kBusy, 1, true, {}, true, 1, false},
      {"no helper, top-level filter: the host's filter answers", kPlain, false, kTop, kOn, HelperOutcome::kNoHelper,
       0, true, {}, true, 0, false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.what);
    SetUp();
    g_helper_outcome = row.helper;
    g_helper_runs = 0;
    // kHostMainFrame also says a host frame takes the exception. Being on the main thread, the row
    // expects a kind-2 report and the end of the process, as if unhandled.
    g_host_frame_takes_it = row.setup == kHostFrameTakesIt || row.setup == kHostMainFrame;
    g_on_main_thread = row.setup == kHostMainFrame;
    g_frame_queries = 0;
    g_host_filter_result = row.host_answer;
    StoreVehEnable(row.veh);
    IgnoredDllNames().Replace({"plugin.dll"});
    CHcSpyGlobal& context = CHcSpyGlobal::Instance();
    context.next_filter = &HostFilter;
    // In the not-started rows, the vectored pass expects no helper call, while the top-level
    // filter still calls the helper.
    if (row.setup == kNotStarted) testing_hooks::ResetInitializedForTesting();
    if (row.setup == kCaptureOff) context.enabled = 0;
    if (row.setup == kIgnored) context.ignored_modules.Append("plugin.dll", 0x6000, 0x2000);
    // Remembering 0x7000 makes the fault a repeat. No report is made, but the host filter still
    // runs and its -1 stands.
    if (row.setup == kAlreadyReported) context.RememberCrashAddress(0x7000);

    const OverflowAnswer answer =
        AnswerStackOverflow(row.pass, Fault(kStackOverflowCode, 0x7000), row.dispatch, &RunHere);
    EXPECT_EQ(answer.answer, row.answer);
    EXPECT_EQ(answer.end_process, row.end_process);
    EXPECT_EQ(g_helper_runs, row.helper_asked ? 1 : 0);
    EXPECT_EQ(World().uploaded_kinds, row.sent_kinds);
    // One dump per report, each naming the faulting thread 4242.
    EXPECT_EQ(World().dumped_threads, std::vector<uint32_t>(row.sent_kinds.size(), 4242))
        << "the dump names the faulting thread";
    EXPECT_EQ(g_host_filter_calls, row.host_filter_runs ? std::vector<_EXCEPTION_POINTERS*>{kPointers}
                                                        : std::vector<_EXCEPTION_POINTERS*>{});
    if (row.setup == kNotStarted) EXPECT_EQ(Occurrences(NewLog(), "Exception occured."), 0);
    // The host's frames are asked only where nothing else will ask them.
    const bool frames_asked = row.pass == kVec && row.dispatch == kStops && row.helper == kDone &&
                              row.setup != kNotStarted && row.setup != kCaptureOff;
    EXPECT_EQ(g_frame_queries, frames_asked ? 1 : 0);
  }
  // Leaves the helper finishing by default for later tests, since g_helper_outcome outlives this
  // test.
  g_helper_outcome = HelperOutcome::kDone;
}

// An overflow the busy helper cannot take waits, like any other crashing
// thread, for the crash in progress to end before the host's filter runs.
TEST_F(CrashEntries, AnOverflowTheBusyHelperCannotTakeWaitsForTheCrashInProgress) {
  // The helper reports itself busy while thread 99 holds the crash lock. The overflow must wait
  // for that crash before calling the host filter.
  g_helper_outcome = HelperOutcome::kBusy;
  CHcSpyGlobal& context = CHcSpyGlobal::Instance();
  context.next_filter = &HostFilter;
  ASSERT_TRUE(context.crash_lock.TryLock(99));  // another thread's crash, which the helper works on
  bool released = false;
  // The fifth sleep releases the lock. released proves the overflow slept at least that long.
  World().after_sleep = [&] {
    if (World().sleeps == 5) {
      context.crash_lock.Unlock();
      released = true;
    }
  };
  const OverflowAnswer answer = AnswerStackOverflow(OverflowPass::kVectored, Fault(kStackOverflowCode, 0x7000),
                                                    OverflowDispatch::kStopsHere, &RunHere);
  World().after_sleep = nullptr;
  // If the overflow never waited, release the lock here so later tests find it free.
  if (!released) context.crash_lock.Unlock();
  EXPECT_TRUE(released) << "did not wait for the crash in progress";
  ASSERT_EQ(g_host_filter_calls.size(), 1u);
  EXPECT_FALSE(g_lock_held_by_another_at_chain) << "the host's filter ran while the other crash was in progress";
  // With the dispatch stopping here and no report of its own, the process is still to end after
  // the host filter answered.
  EXPECT_TRUE(answer.end_process);
  EXPECT_TRUE(World().uploaded_kinds.empty()) << "the busy helper's crash is the one reported";
  g_helper_outcome = HelperOutcome::kDone;
}

}  // namespace
