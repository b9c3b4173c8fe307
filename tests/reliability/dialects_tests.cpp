// Each server dialect that the program plays, through Play as the button
// calls it and so with the HTTP library that Play chose: ICY metadata, whose
// titles must reach the player; SHOUTcast 1's "ICY 200 OK"; HLS.
#include <string>

#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using kaldo_reliability::audio_title;
using kaldo_reliability::BadServers;

constexpr int tone = 1320;

class ServerDialectsTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
  }
};

TEST_F(ServerDialectsTest, EveryDialectPlaysAndIcyTitlesArrive) {
  const struct {
    const char *server;
    bool titles;
  } dialects[] = {{"icy", true}, {"shoutcast-v1", true}, {"hls", false}};
  BadServers servers({"icy", "shoutcast-v1", "hls"}, 600,
                     {"--tone", std::to_string(tone), "--volume", "0.2"});
  ASSERT_TRUE(servers.ready()) << servers.error();

  int row = 0;
  for (const auto &dialect : dialects) {
    SCOPED_TRACE(dialect.server);
    add_station(servers.url(dialect.server));
    Stream *stream = station(row++);
    kaldo_test::click_play(stream);
    std::string heard;
    EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, 20000, &heard)) << heard;
    if (dialect.titles) {
      // The server sends a title twice a second.
      std::string title;
      const double deadline = kaldo_reliability::steady_seconds() + 10;
      while ((title = audio_title(stream->pipeline)).empty() &&
             kaldo_reliability::steady_seconds() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(50000);
      }
      EXPECT_EQ(title.rfind("Soak title ", 0), 0u) << "title: " << title;
    }
    kaldo_test::click_stop(stream);
    EXPECT_EQ(stream->pipeline, nullptr);
    EXPECT_TRUE(kaldo_test::wait_for_silence(10000, &heard)) << heard;
    EXPECT_GE(servers.connections(dialect.server), 1);
  }
}

}  // namespace
