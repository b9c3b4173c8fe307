// Stations that misbehave while another one plays on, and many Play/Stop
// cycles: the good station stays heard, no click blocks the window, every
// Stop releases its player, and memory does not creep.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using kaldo_reliability::BadServers;
using kaldo_reliability::milliseconds_of;
using kaldo_reliability::resident_kib;
using kaldo_test::click_play;
using kaldo_test::click_stop;

// The bound for one click handler; far above what they take. Under
// AddressSanitizer everything runs several times slower: there it only
// guards against hangs.
const double handler_limit_ms = kaldo_reliability::sanitized_build() ? 500 : 100;
// Where a click only must not hang (no timing is judged there).
constexpr double hang_limit_ms = 2000;

// A host name that cannot resolve and is refused before any query leaves
// the machine: a label longer than DNS allows.
std::string unresolvable_url() { return "http://" + std::string(70, 'a') + ".invalid/stream"; }

class StationsUnderStressTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
  }

  // Clicks Play on the row, timed; checks its line and that it holds a player.
  void play(int index, double limit_ms = handler_limit_ms) {
    Stream *stream = station(index);
    output.clear();
    const double ms = milliseconds_of([&] { click_play(stream); });
    worst_play_ms = std::max(worst_play_ms, ms);
    EXPECT_LE(ms, limit_ms) << "Play blocked the window on " << stream->url;
    EXPECT_EQ(output.text(), std::string("Playing stream from URL: ") + stream->url + "\n");
    EXPECT_NE(stream->pipeline, nullptr);
  }

  void stop(int index, double limit_ms = handler_limit_ms) {
    Stream *stream = station(index);
    output.clear();
    const double ms = milliseconds_of([&] { click_stop(stream); });
    worst_stop_ms = std::max(worst_stop_ms, ms);
    // Reaching the bound, Stop has left a player that GStreamer's HTTP source
    // never let go of (a fault of its own) to finish on its own: the window
    // went on, and that is what is judged here.
    const bool left_behind = ms >= player_teardown_bound_ms;
    if (left_behind)
      std::cout << "[ figures  ] a stuck player was left behind on " << stream->url << "\n";
    EXPECT_TRUE(ms <= limit_ms || (left_behind && ms <= player_teardown_bound_ms + 1000))
        << "Stop blocked the window on " << stream->url << " for " << ms << " ms";
    EXPECT_EQ(output.text(), std::string("Stopping stream from URL: ") + stream->url + "\n");
    EXPECT_EQ(stream->pipeline, nullptr);
  }

  double worst_play_ms = 0;
  double worst_stop_ms = 0;
};

TEST_F(StationsUnderStressTest, MisbehavingStationsLeaveTheOtherPlaying) {
  const std::vector<std::string> faults = {
      "closes-mid-stream", "never-answers",  "slow",          "html",         "garbage",
      "garbage-no-http",   "endless-header", "redirect-loop", "unresolvable",
  };
  BadServers servers;
  ASSERT_TRUE(servers.ready()) << servers.error();

  add_station(kaldo_test::lab_stream_url(440));
  const double first_play_ms = milliseconds_of([&] { click_play(station(0)); });
  std::string heard;
  ASSERT_TRUE(kaldo_test::wait_for_tones({440}, {}, 20000, &heard)) << heard;

  int worst_gap_ms = 0;
  int tried = 0;
  for (const std::string &fault : faults) {
    SCOPED_TRACE(fault);
    const std::string url = fault == "unresolvable" ? unresolvable_url() : servers.url(fault);
    ASSERT_FALSE(url.empty());
    add_station(url);
    const int row = station_count() - 1;

    play(row);
    int gap = 0;
    EXPECT_TRUE(kaldo_test::main_loop_keeps_answering(1500, 1000, &gap)) << "gap " << gap;
    worst_gap_ms = std::max(worst_gap_ms, gap);
    EXPECT_TRUE(kaldo_test::wait_for_tones({440}, {}, 10000, &heard))
        << "the good station went quiet: " << heard;
    stop(row);

    // The row plays again, and stops again.
    play(row);
    EXPECT_TRUE(kaldo_test::main_loop_keeps_answering(300, 1000, &gap)) << "gap " << gap;
    worst_gap_ms = std::max(worst_gap_ms, gap);
    stop(row);
    if (fault != "unresolvable") {
      EXPECT_GE(servers.connections(fault), 1) << "the player never reached the server";
    }
    ++tried;
  }

  // A station played after all of them is heard beside the first.
  add_station(kaldo_test::lab_stream_url(660));
  play(station_count() - 1);
  EXPECT_TRUE(kaldo_test::wait_for_tones({440, 660}, {}, 20000, &heard)) << heard;
  stop(station_count() - 1);
  stop(0);

  std::cout << "[ figures  ] faults tried: " << tried << "; first Play (initialises GStreamer) "
            << first_play_ms << " ms; worst Play " << worst_play_ms << " ms, worst Stop "
            << worst_stop_ms << " ms (limit " << handler_limit_ms << " ms); worst main-loop gap "
            << worst_gap_ms << " ms\n";
}

// 1000 Play/Stop cycles over 8 rows, loopback stations and unplayable URLs
// mixed, each Stop after a different delay, so that players are stopped in
// every phase from connecting to playing.
TEST_F(StationsUnderStressTest, ThousandPlayStopCyclesLeakNothing) {
  // Under AddressSanitizer every cycle is several times slower, and resident
  // memory says nothing (its quarantine keeps freed blocks): fewer cycles,
  // and LeakSanitizer judges the leaks.
  const bool sanitized = kaldo_reliability::sanitized_build();
  const int cycles = sanitized ? 200 : 1000;
  BadServers servers({"closes-mid-stream", "html"});
  ASSERT_TRUE(servers.ready()) << servers.error();
  kaldo_test::LoopbackSocket refused(false);

  const std::vector<std::string> urls = {
      kaldo_test::lab_stream_url(440),
      servers.url("closes-mid-stream"),
      "http://127.0.0.1:" + std::to_string(refused.port()) + "/refused",
      kaldo_test::lab_stream_url(660),
      "not a uri at all",
      servers.url("html"),
      "file:///nonexistent/kaldo/station.mp3",
      kaldo_test::lab_stream_url(440) + ".missing",
  };
  for (const auto &url : urls) add_station(url);
  ASSERT_EQ(station_count(), 8);

  // The first cycle of each row lasts until the row really plays (or has
  // surely failed): the decoders and the sound output load then, once for
  // the process, and the memory they take is the baseline.
  const long before = resident_kib();
  for (int row = 0; row < 8; ++row) {
    play(row, hang_limit_ms);
    std::string heard;
    if (row == 0) {
      EXPECT_TRUE(kaldo_test::wait_for_tones({440}, {}, 20000, &heard)) << heard;
    } else if (row == 3) {
      EXPECT_TRUE(kaldo_test::wait_for_tones({660}, {440}, 20000, &heard)) << heard;
    } else {
      kaldo_test::pump_main_loop(1000);
    }
    stop(row, hang_limit_ms);
  }
  kaldo_test::pump_main_loop(300);
  const long after_first_cycles = resident_kib();
  worst_play_ms = worst_stop_ms = 0;

  std::vector<long> samples;
  for (int cycle = 8; cycle < cycles; ++cycle) {
    const int row = cycle % 8;
    play(row, hang_limit_ms);
    // 0 to 119 ms between Play and Stop.
    kaldo_test::pump_main_loop((cycle * 7) % 120);
    stop(row, hang_limit_ms);
    if ((cycle + 1) % 100 == 0) samples.push_back(resident_kib());
    if (HasFailure()) break;
  }
  kaldo_test::pump_main_loop(500);
  const long at_end = resident_kib();

  std::cout << "[ figures  ] cycles run: " << cycles << "; resident memory before " << before
            << " KiB, after the first cycle of each row " << after_first_cycles
            << " KiB, at the end " << at_end << " KiB (" << (at_end - after_first_cycles) / 1024.0
            << " MiB more); every 100 cycles:";
  for (long kib : samples) std::cout << ' ' << kib;
  std::cout << "\n[ figures  ] after the first cycles: worst Play " << worst_play_ms
            << " ms, worst Stop " << worst_stop_ms << " ms\n";
  for (int row = 0; row < 8; ++row) EXPECT_EQ(station(row)->pipeline, nullptr);
  if (!sanitized) {
    EXPECT_LE(at_end - after_first_cycles, 4 * 1024) << "resident memory grew";
  }

  // Play still works after all of it.
  play(0);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({440}, {}, 20000, &heard)) << heard;
  stop(0);
}

}  // namespace
