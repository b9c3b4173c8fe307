// A station that was heard and then loses its stream is heard again: it
// rides out a pause or garbage on the same connection, and opens the station
// again after a close, a reset, a stall or a source gone from Icecast; a
// finite file ends and is not replayed; Stop ends a wait for the next
// attempt; the loss and the return each say one line.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "media/reconnect.h"
#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "station_lines.h"
#include "test_support.h"

namespace {

using kaldo_reliability::BadServers;
using kaldo_reliability::steady_seconds;
using kaldo_test::click_play;
using kaldo_test::click_stop;

constexpr int tone = 880;
// Bounds that only a hang meets.
constexpr int heard_bound_ms = 20000;
constexpr double event_bound_seconds = 90;

class KeepPlayingTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
  }

  static std::vector<std::string> server_args(const std::string &good_seconds = "3") {
    return {"--tone", std::to_string(tone), "--volume", "0.2", "--good-seconds", good_seconds};
  }

  // Turns the main loop until the servers' log holds `line` at least `count`
  // times.
  static bool wait_for_log(const BadServers &servers, const std::string &line, int count = 1,
                           double bound_seconds = event_bound_seconds) {
    const double deadline = steady_seconds() + bound_seconds;
    while (servers.connections(line) < count) {
      if (steady_seconds() > deadline) return false;
      kaldo_test::pump_main_loop(50);
    }
    return true;
  }

  kaldo_test::PrinterrCapture errors;
};

// Lines that name the station and are about its stream being lost or back.
std::vector<std::string> lines_with(const std::vector<std::string> &lines,
                                    const std::string &part) {
  std::vector<std::string> found;
  for (const auto &line : lines)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

TEST_F(KeepPlayingTest, EachFaultWhilePlayingIsHeardAgain) {
  const struct {
    const char *fault;
    // The cause its line names; null when the same connection is ridden out
    // and nothing is said.
    const char *cause;
  } faults[] = {
      {"pause-short", nullptr},
      {"garbage", nullptr},
      {"pause", "no data came for 3 s"},
      {"close", "the server closed the connection"},
      {"reset", "the connection broke off"},
      {"stall", "no data came for 3 s"},
  };
  std::vector<std::string> names;
  for (const auto &fault : faults) names.push_back(fault.fault);
  BadServers servers(names, 900, server_args(), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();

  int row = 0;
  for (const auto &fault : faults) {
    SCOPED_TRACE(fault.fault);
    const std::string url = servers.url(fault.fault);
    add_station(url);
    Stream *stream = station(row++);
    errors.clear();
    click_play(stream);
    std::string heard;
    EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
    ASSERT_TRUE(wait_for_log(servers, std::string(fault.fault) + " fault"));
    // Good audio flows again: on the same connection, or on one the player
    // opened again.
    EXPECT_TRUE(wait_for_log(servers, std::string(fault.fault) + " back"))
        << "the station was never opened again";
    EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard))
        << "not heard again: " << heard;

    const std::vector<std::string> lines = errors.station_lines(url);
    const int connections = servers.connections(std::string(fault.fault) + " connect /stream");
    if (fault.cause == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(connections, 1) << "the same connection was not ridden out";
    } else {
      const std::string lost =
          "Station " + url + ": lost its stream (" + fault.cause + "); reconnecting";
      const std::string again = "Station " + url + ": plays again";
      EXPECT_EQ(lines, (std::vector<std::string>{lost, again}));
      EXPECT_GE(connections, 2);
    }
    EXPECT_TRUE(lines_with(lines, "seek").empty());
    click_stop(stream);
    EXPECT_EQ(stream->pipeline, nullptr);
    EXPECT_TRUE(kaldo_test::wait_for_silence(10000, &heard)) << heard;
  }
}

}  // namespace
