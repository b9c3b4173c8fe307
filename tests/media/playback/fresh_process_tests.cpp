// The framework is process-wide, so what "not yet initialised" means can only
// be seen in a process where nothing has played: this binary holds one test.
#include "playback_helpers.h"
#include "test_support.h"

namespace {

using kaldo_test::StationWindowTest;

TEST_F(StationWindowTest, StopBeforeAnyPlayPrintsOnlyAndLeavesTheFrameworkAlone) {
  ASSERT_FALSE(gst_is_initialized()) << "something initialised the framework before any Play";
  add_station("http://127.0.0.1:9/first.mp3");
  add_station("kaldo-no-such-scheme://second");
  ASSERT_EQ(station_count(), 2);
  output.clear();

  kaldo_test::click_stop(station(0));
  kaldo_test::click_stop(station(1));
  kaldo_test::click_stop(station(0));
  EXPECT_EQ(output.text(),
            "Stopping stream from URL: http://127.0.0.1:9/first.mp3\n"
            "Stopping stream from URL: kaldo-no-such-scheme://second\n"
            "Stopping stream from URL: http://127.0.0.1:9/first.mp3\n");
  EXPECT_FALSE(gst_is_initialized());
  EXPECT_EQ(station(0)->pipeline, nullptr);
  EXPECT_EQ(station(1)->pipeline, nullptr);

  // The first Play is what initialises it. No sink is ever made for a
  // scheme nobody handles, so this needs no sound server.
  output.clear();
  kaldo_test::click_play(station(1));
  EXPECT_TRUE(gst_is_initialized());
  EXPECT_NE(station(1)->pipeline, nullptr);
  kaldo_test::click_stop(station(1));
  EXPECT_EQ(station(1)->pipeline, nullptr);
  EXPECT_EQ(output.text(),
            "Playing stream from URL: kaldo-no-such-scheme://second\n"
            "Stopping stream from URL: kaldo-no-such-scheme://second\n");
}

}  // namespace
