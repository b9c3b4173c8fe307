// Many stations at once, and stations that play for long: all stay heard,
// the window answers, and resident memory stays flat while players post
// tags, titles and buffering reports that nobody reads.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using kaldo_reliability::milliseconds_of;
using kaldo_reliability::resident_kib;

class ManyStationsTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
  }

  // Adds and plays a station for each URL; returns the slowest Play in ms.
  double play_all(const std::vector<std::string> &urls) {
    double worst = 0;
    for (const auto &url : urls) {
      add_station(url);
      Stream *stream = station(station_count() - 1);
      worst = std::max(worst, milliseconds_of([&] { kaldo_test::click_play(stream); }));
      EXPECT_NE(stream->pipeline, nullptr);
    }
    return worst;
  }

  double stop_all() {
    double worst = 0;
    for (int i = 0; i < station_count(); ++i) {
      worst = std::max(worst, milliseconds_of([&] { kaldo_test::click_stop(station(i)); }));
      EXPECT_EQ(station(i)->pipeline, nullptr);
    }
    return worst;
  }

  // Players whose buses hold messages that nobody will read.
  int buses_with_pending_messages() const {
    int count = 0;
    for (int i = 0; i < station_count(); ++i) {
      if (station(i)->pipeline == nullptr) continue;
      GstBus *bus = gst_element_get_bus(station(i)->pipeline);
      if (gst_bus_have_pending(bus)) ++count;
      gst_object_unref(bus);
    }
    return count;
  }
};

std::vector<std::string> lab_urls(const std::set<int> &tones) {
  std::vector<std::string> urls;
  for (int tone : tones) urls.push_back(kaldo_test::lab_stream_url(tone));
  return urls;
}

TEST_F(ManyStationsTest, ThirtyTwoStationsPlayAtOnceAndAreAllHeard) {
  const std::set<int> tones = kaldo_test::lab_tones();
  ASSERT_EQ(tones.size(), 32u) << "the lab must play 32 tones";
  const double worst_play = play_all(lab_urls(tones));

  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones(tones, {}, 60000, &heard)) << heard;
  int gap = 0;
  EXPECT_TRUE(kaldo_test::main_loop_keeps_answering(2000, 1000, &gap)) << "gap " << gap;
  EXPECT_TRUE(kaldo_test::wait_for_tones(tones, {}, 20000, &heard)) << "after 2 s more: " << heard;
  EXPECT_EQ(buses_with_pending_messages(), 0);

  const double worst_stop = stop_all();
  EXPECT_TRUE(kaldo_test::wait_for_silence(10000, &heard)) << heard;
  std::cout << "[ figures  ] 32 stations: worst Play " << worst_play << " ms, worst Stop "
            << worst_stop << " ms, worst main-loop gap " << gap << " ms\n";
}

// Eight stations, one of them an ICY server whose title changes every
// second, for KALDO_SOAK_SECONDS (bench/soak/run makes it ten minutes).
TEST_F(ManyStationsTest, EightStationsPlayOnWithFlatMemory) {
  // Under AddressSanitizer resident memory says nothing (freed blocks wait
  // in its quarantine) and eight sanitized decoders fall behind the clock on
  // a loaded machine; the other playback tests give LeakSanitizer its cases.
  if (kaldo_reliability::sanitized_build()) GTEST_SKIP() << "not meaningful under AddressSanitizer";
  const char *wanted = g_getenv("KALDO_SOAK_SECONDS");
  const int seconds = wanted != nullptr ? std::max(70, std::atoi(wanted)) : 90;
  constexpr int icy_tone = 1320;

  std::set<int> tones = kaldo_test::lab_tones();
  ASSERT_EQ(tones.size(), 7u) << "the lab must play 7 tones";
  kaldo_reliability::BadServers icy({"icy"}, seconds + 300,
                                    {"--tone", std::to_string(icy_tone), "--volume", "0.1"});
  ASSERT_TRUE(icy.ready()) << icy.error();
  std::vector<std::string> urls = lab_urls(tones);
  urls.push_back(icy.url("icy"));
  tones.insert(icy_tone);
  play_all(urls);

  std::string heard;
  ASSERT_TRUE(kaldo_test::wait_for_tones(tones, {}, 30000, &heard)) << heard;

  struct Sample {
    int second;
    long kib;
  };
  std::vector<Sample> samples = {{0, resident_kib()}};
  const double start = kaldo_reliability::steady_seconds();
  int worst_gap = 0;
  int pending = 0;
  while (kaldo_reliability::steady_seconds() - start < seconds) {
    int gap = 0;
    EXPECT_TRUE(kaldo_test::main_loop_keeps_answering(10000, 1000, &gap)) << "gap " << gap;
    worst_gap = std::max(worst_gap, gap);
    pending = std::max(pending, buses_with_pending_messages());
    samples.push_back(
        {static_cast<int>(kaldo_reliability::steady_seconds() - start + 0.5), resident_kib()});
    if (HasFailure()) break;
  }
  EXPECT_TRUE(kaldo_test::wait_for_tones(tones, {}, 20000, &heard)) << "at the end: " << heard;
  EXPECT_EQ(pending, 0) << "messages pile up on a player's bus";
  EXPECT_EQ(icy.connections("icy"), 1) << "the ICY station was not played through";

  long after_first_minute = 0;
  for (const Sample &sample : samples)
    if (sample.second <= 65) after_first_minute = sample.kib;
  const long at_end = samples.back().kib;
  std::cout << "[ figures  ] 8 stations (one ICY, new title every second) for " << seconds
            << " s; resident memory, KiB:\n";
  for (const Sample &sample : samples)
    std::cout << "[ figures  ]   " << std::setw(5) << sample.second << " s " << std::setw(9)
              << sample.kib << "\n";
  std::cout << "[ figures  ] after the first minute " << after_first_minute << " KiB, at the end "
            << at_end << " KiB (" << (at_end - after_first_minute) / 1024.0
            << " MiB more); worst main-loop gap " << worst_gap << " ms\n";
  EXPECT_LE(at_end - after_first_minute, 5 * 1024) << "resident memory grew";

  stop_all();
  EXPECT_TRUE(kaldo_test::wait_for_silence(10000, &heard)) << heard;
}

}  // namespace
