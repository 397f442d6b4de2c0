/*
 * Picks this target's reliability report count: 10000 when full is asked, otherwise 2000.
 */
#include "reliability/report_count.h"

namespace vextra_test {
int ReliabilityReportCountForTarget(bool full) { return full ? 10000 : 2000; }
}  // namespace vextra_test
