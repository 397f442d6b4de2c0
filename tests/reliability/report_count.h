#pragma once

#include <cstdlib>
#include <cstring>

namespace vextra_test {

// How many asynchronous reports the long runs make on this target: the count
// a release is checked with (full) or the smaller one `make test` runs. Wine's
// TLS and thread switches are several times slower than Linux's.
int ReliabilityReportCountForTarget(bool full);

// VEXTRA_RELIABILITY_REPORTS=full runs the release count, a number runs that
// many; unset, the count of `make test`.
inline int ReliabilityReportCount() {
  const char* given = std::getenv("VEXTRA_RELIABILITY_REPORTS");
  if (given != nullptr && std::strcmp(given, "full") == 0) return ReliabilityReportCountForTarget(true);
  if (given != nullptr && std::atoi(given) > 0) return std::atoi(given);
  return ReliabilityReportCountForTarget(false);
}

}  // namespace vextra_test
