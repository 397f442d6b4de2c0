/*
 * Gives this target a single reliability report count, 1000, whatever full says.
 */
#include "reliability/report_count.h"

namespace vextra_test {
int ReliabilityReportCountForTarget(bool) { return 1000; }
}  // namespace vextra_test
