// An MP3 station plays whatever byte its body starts at and however its first
// bytes come: a start that subtitle finders take for LRC lyrics, with and
// without ICY metadata, in Icecast's 1400-byte blocks and in small pieces;
// a start at a frame; an Ogg station beside them. Heard through Play in the
// sound lab, from station_starts_server.py, which relays the lab's tones.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using kaldo_reliability::audio_title;

constexpr int mp3_tone = 1320;
constexpr int ogg_tone = 990;
// Generous: sound normally comes within a second; only a silent station
// runs into these.
constexpr int sound_bound_ms = 30000;
constexpr int title_bound_seconds = 20;

class StationStartsTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
    std::string error;
    const bool ok = kaldo_reliability::start_server_script(
        {"/usr/bin/python3", KALDO_STATION_STARTS_SERVER, "--mp3",
         kaldo_test::lab_stream_url(mp3_tone), "--ogg", kaldo_test::lab_stream_url(ogg_tone)},
        kaldo_reliability::server_start_hang_bound_seconds, &server_, &error);
    ASSERT_TRUE(ok && server_.values.count("base")) << "server did not start: " << error;
  }
  void TearDown() override {
    StationWindowTest::TearDown();
    if (server_.stdin_fd >= 0) close(server_.stdin_fd);
    if (server_.pid > 0) {
      kill(server_.pid, SIGTERM);
      waitpid(server_.pid, nullptr, 0);
    }
  }
  std::string url(const std::string &path) const { return server_.values.at("base") + path; }

 private:
  kaldo_reliability::StartedScript server_;
};

TEST_F(StationStartsTest, EveryStartIsHeard) {
  const struct {
    const char *path;
    int tone;
    bool titles;
  } starts[] = {
      {"/lrc/icy/blocks", mp3_tone, true},   {"/lrc/icy/pieces", mp3_tone, true},
      {"/lrc/plain/blocks", mp3_tone, false}, {"/lrc/plain/pieces", mp3_tone, false},
      {"/frame/icy/pieces", mp3_tone, true},  {"/frame/plain/blocks", mp3_tone, false},
      {"/ogg/plain/blocks", ogg_tone, false},
  };
  int row = 0;
  for (const auto &start : starts) {
    SCOPED_TRACE(start.path);
    add_station(url(start.path));
    Stream *stream = station(row++);
    kaldo_test::click_play(stream);
    ASSERT_NE(stream->pipeline, nullptr);
    std::string heard;
    EXPECT_TRUE(kaldo_test::wait_for_tones({start.tone}, {}, sound_bound_ms, &heard)) << heard;
    if (start.titles) {
      // A new title comes with every 8 KiB, about twice a second.
      std::string title;
      const double until = kaldo_reliability::steady_seconds() + title_bound_seconds;
      while ((title = audio_title(stream->pipeline)).empty() &&
             kaldo_reliability::steady_seconds() < until)
        kaldo_test::pump_main_loop(50);
      EXPECT_EQ(title.rfind("Start title ", 0), 0u) << "title: " << title;
    }
    kaldo_test::click_stop(stream);
    EXPECT_EQ(stream->pipeline, nullptr);
    EXPECT_TRUE(kaldo_test::wait_for_silence(sound_bound_ms, &heard)) << heard;
  }
}

}  // namespace
