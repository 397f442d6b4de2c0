#pragma once
// What a later start of a crashed host sends: its crash record read until it
// shows the report sent, and the crash reports a collector stored since.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/raw_db.h"

namespace vextra_test {

// Whether the crash record of guid in the host's record database shows its
// report sent (STATUS 1) within 60 s.
inline bool WaitForCrashRecordSent(const std::filesystem::path& records, const std::string& guid) {
  const std::string status = "SELECT STATUS FROM T_CRASH_RECORD WHERE GUID='" + guid + "'";
  for (int i = 0; i < 600; ++i) {
    if (RawDb(records).Cell(status) == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The GUIDs of the crash reports (cmd 830) the collector stored after the
// request whose id is before_request_id.
inline std::vector<std::string> CrashReportGuidsSince(const std::filesystem::path& collector_db,
                                                      const std::string& before_request_id) {
  return RawDb(collector_db)
      .Cells("SELECT expuid FROM reports WHERE request_id IN (SELECT id FROM requests WHERE cmd=830 AND id>" +
             before_request_id + ")");
}

}  // namespace vextra_test
