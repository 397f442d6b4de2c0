// Local times while a crash is handled: the C runtime's conversion takes the
// time-zone lock, which a thread stopped for the dump may hold, so none is
// made; the offset learned last serves. Observed through the zone itself:
// a zone changed after the offset was learned shows only in a conversion.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "log/time_stamp.h"

namespace {

class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      had_ = true;
    }
    Set(zone);
  }
  ~LocalTimeZone() {
    if (had_) {
      Set(saved_.c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

int HourAt(std::time_t when) {
  std::tm local{};
  Vextra::LocalCalendarTime(when, &local);
  return local.tm_hour;
}

TEST(LocalTimeWhileACrashIsHandled, NoConversionIsMadeAndTheLearnedOffsetServes) {
  const std::time_t noon_utc = 1765627200;  // 2025-12-13 12:00:00 UTC
  LocalTimeZone zone("UTC0");
  ASSERT_EQ(HourAt(noon_utc), 12) << "the offset is learned";
  LocalTimeZone::Set("FIVE-5");  // five hours east of UTC from now on
  {
    Vextra::LocalTimeConversionsHeld crash;
    // A new second would convert outside a crash; inside, the learned offset holds.
    EXPECT_EQ(HourAt(noon_utc + 10), 12);
    EXPECT_EQ(HourAt(noon_utc + 20), 12);
  }
  EXPECT_EQ(HourAt(noon_utc + 30), 17) << "after the crash, conversions come back";
}

}  // namespace
