// The waits between attempts to open a lost station again: at once, then
// soon while a short gap is likely (a source restarting), then less and less
// often, never more than 30 s apart.
#include <gtest/gtest.h>

#include "media/reconnect.h"

namespace {

TEST(ReconnectDelayTest, AtOnceThenBackingOffToThirtySeconds) {
  const struct {
    int attempt;
    gint64 lost_for_ms;
    int delay_ms;
  } cases[] = {
      {0, 0, 0},          {0, 50000, 0},        {1, 0, 1000},         {5, 9999, 1000},
      {6, 10000, 2000},   {9, 19999, 2000},     {10, 20000, 4000},    {12, 39999, 4000},
      {13, 40000, 8000},  {14, 79999, 8000},    {15, 80000, 16000},   {16, 159999, 16000},
      {17, 160000, 30000}, {40, 3600000, 30000}, {99, 86400000, 30000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " after " << c.lost_for_ms
                                    << " ms");
    EXPECT_EQ(reconnect_delay_ms(c.attempt, c.lost_for_ms), c.delay_ms);
  }
}

}  // namespace
