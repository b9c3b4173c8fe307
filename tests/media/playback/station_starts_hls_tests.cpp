// Live HLS stations are heard, as radio servers send them: in MPEG-TS
// segments, and in fragmented MP4 (CMAF) whose fragments' decode times count
// from wherever the encoder started, minutes or hours ago; MP4 outside HLS
// as before. Heard through Play in the sound lab, from hls_server.py.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "media/fragment_timeline.h"
#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "station_lines.h"
#include "test_support.h"

namespace {

// SetUp passes both pitches to the server and the table of entries expects them back, so a change
// here reaches both sides. They must stay different, or a row could not tell one kind of segment
// from the other.
constexpr int fmp4_tone = 1760;
constexpr int ts_tone = 1175;
// Generous: sound normally comes within a second or two; only a station
// that waits for its timeline to come round runs into these.
constexpr int sound_bound_ms = 30000;

// Each test gets its own server process and temporary directory. GoogleTest calls TearDown even
// when an ASSERT ends SetUp early, so TearDown checks the descriptor, the pid and the directory
// name before it uses them.
class HlsStartsTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override {
    kaldo_reliability::no_proxies();
    StationWindowTest::SetUp();
    ASSERT_TRUE(kaldo_test::in_sound_lab()) << "run inside tests/harness/soundlab run --";
    gchar *dir = g_dir_make_tmp("kaldo-hls-XXXXXX", nullptr);
    dir_ = dir;
    g_free(dir);
    std::string error;
    const bool ok = kaldo_reliability::start_server_script(
        {"/usr/bin/python3", KALDO_HLS_SERVER, "--dir", dir_, "--fmp4-tone",
         std::to_string(fmp4_tone), "--ts-tone", std::to_string(ts_tone)},
        kaldo_reliability::server_start_hang_bound_seconds, &server_, &error);
    // Checks for "base" as well as success, because url() reads it with at(), which throws when
    // the key is absent.
    ASSERT_TRUE(ok && server_.values.count("base")) << "server did not start: " << error;
  }
  void TearDown() override {
    // The window goes first, while the server is still running.
    StationWindowTest::TearDown();
    if (server_.stdin_fd >= 0) close(server_.stdin_fd);
    if (server_.pid > 0) {
      kill(server_.pid, SIGTERM);
      // Reaps the child, so no zombie stays behind and the server has ended before its directory
      // is cleared.
      waitpid(server_.pid, nullptr, 0);
    }
    if (!dir_.empty()) {
      // rmdir removes only an empty directory, so any further file left in dir_ needs its own
      // unlink here.
      unlink((dir_ + "/local.m4a").c_str());
      rmdir(dir_.c_str());
    }
  }
  std::string url(const std::string &path) const { return server_.values.at("base") + path; }

  // Lives as long as the fixture and is not cleared between rows; the test picks out a row's lines
  // by its station URL.
  kaldo_test::PrinterrCapture lines;
  std::string dir_;

 private:
  kaldo_reliability::StartedScript server_;
};

TEST(FragmentTimelineTest, SamplesMoveOntoTheTimelineOnlyWhenOffIt) {
  const GstClockTime s = GST_SECOND;
  const GstClockTime none = GST_CLOCK_TIME_NONE;
  const struct {
    const char *name;
    GstFormat format;
    gdouble rate;
    GstClockTime start, stop, first_pts;
    // What must be added to first_pts to land on the segment's start: 124 s - 120 s = 4 s, and 2 s
    // + 58 s = 60 s. GstClockTime is unsigned, so the rows multiply by gint64{s} to keep negative
    // shifts from wrapping. A sample 4 s before a bounded start (96 s against 100 s) stays put,
    // while one 290 s before it is moved.
    GstClockTimeDiff shift;
  } cases[] = {
      {"live, decode times ahead", GST_FORMAT_TIME, 1.0, 4 * s, none, 124 * s, -120 * gint64{s}},
      {"live, ten hours ahead", GST_FORMAT_TIME, 1.0, 4 * s, none, 36004 * s,
       -36000 * gint64{s}},
      {"live, decode times behind", GST_FORMAT_TIME, 1.0, 60 * s, none, 2 * s, 58 * gint64{s}},
      {"live, on it", GST_FORMAT_TIME, 1.0, 4 * s, none, 4 * s, 0},
      {"bounded, the sample inside", GST_FORMAT_TIME, 1.0, 0, 600 * s, 0, 0},
      {"bounded, a seek inside a fragment", GST_FORMAT_TIME, 1.0, 100 * s, 600 * s, 96 * s, 0},
      {"bounded, hours past the end", GST_FORMAT_TIME, 1.0, 0, 600 * s, 36000 * s,
       -36000 * gint64{s}},
      {"bounded, long before the start", GST_FORMAT_TIME, 1.0, 300 * s, 600 * s, 10 * s,
       290 * gint64{s}},
      {"bytes", GST_FORMAT_BYTES, 1.0, 0, none, 36000 * s, 0},
      {"backwards", GST_FORMAT_TIME, -1.0, 4 * s, none, 124 * s, 0},
      {"no timestamp", GST_FORMAT_TIME, 1.0, 4 * s, none, none, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstSegment segment;
    // Sets every field to its default for the format, so it has to come before the row's own
    // values.
    gst_segment_init(&segment, c.format);
    segment.rate = c.rate;
    segment.start = c.start;
    segment.stop = c.stop;
    EXPECT_EQ(fragment_timeline_shift(segment, c.first_pts), c.shift);
  }
}

TEST_F(HlsStartsTest, LiveStationsAreHeardWhateverTheirDecodeTimes) {
  const struct {
    const char *path;
    int tone;
  } entries[] = {
      {"/ts/live.m3u8", ts_tone},
      {"/fmp4/live.m3u8", fmp4_tone},
      {"/fmp4-2m/live.m3u8", fmp4_tone},
      {"/fmp4-10h/live.m3u8", fmp4_tone},
      // MP4 outside HLS goes through the same demuxer, unchanged.
      {"/plain/local.m4a", fmp4_tone},
      {"file://local.m4a", fmp4_tone},
  };
  int row = 0;
  for (const auto &entry : entries) {
    SCOPED_TRACE(entry.path);
    const std::string path = entry.path;
    const std::string station_url =
        path.rfind("file://", 0) == 0 ? "file://" + dir_ + "/" + path.substr(7) : url(path);
    add_station(station_url);
    // One station is added per row, so row is also the index of the newest one.
    Stream *stream = station(row++);
    kaldo_test::click_play(stream);
    ASSERT_NE(stream->pipeline, nullptr);
    std::string heard;
    EXPECT_TRUE(kaldo_test::wait_for_tones({entry.tone}, {}, sound_bound_ms, &heard)) << heard;
    kaldo_test::click_stop(stream);
    // Several rows in a row expect the same pitch; without silence between them, the last
    // station's sound could pass for the next one's.
    EXPECT_TRUE(kaldo_test::wait_for_silence(sound_bound_ms, &heard)) << heard;
    // front() is evaluated only when the check fails, and then the list has at least one line.
    EXPECT_TRUE(lines.station_lines(station_url).empty())
        << lines.station_lines(station_url).front();
  }
}

}  // namespace
