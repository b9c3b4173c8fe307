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

// What a Play leaves behind in this process.
int thread_count() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// "name name ..." of this process's threads, for failure messages.
std::string thread_names() {
  std::string names;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string name = kaldo_test::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names += name + " ";
    }
    closedir(dir);
  }
  return names;
}

int open_fds() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count - 1;  // the directory's own
}

// The sound server's playback streams (the lab's recorder is no sink input).
int sink_inputs() {
  gchar *out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync("pactl list short sink-inputs", &out, nullptr, &status, nullptr))
    return -1;
  int count = 0;
  for (const char *c = out; c != nullptr && *c != '\0'; ++c)
    if (*c == '\n') ++count;
  g_free(out);
  return count;
}

// Turns the main loop until `done` holds, for at most bound_seconds.
template <typename Done>
bool pump_until(Done &&done, double bound_seconds = event_bound_seconds) {
  const double deadline = steady_seconds() + bound_seconds;
  while (!done()) {
    if (steady_seconds() > deadline) return false;
    kaldo_test::pump_main_loop(50);
  }
  return true;
}

TEST_F(KeepPlayingTest, AFiniteFileOverHttpEndsAndIsNotPlayedAgain) {
  BadServers servers({"finite"}, 600, server_args(), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();
  const std::string url = servers.url("finite");
  add_station(url);
  Stream *stream = station(0);
  click_play(stream);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
  ASSERT_TRUE(errors.wait_for_station_line(url, heard_bound_ms));
  // It ends as it always did, and its player goes down with it.
  GstElement *player = stream->pipeline;
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(pump_until([&] { return GST_STATE(player) == GST_STATE_NULL; }))
      << "the ended player stayed in " << gst_element_state_get_name(GST_STATE(player));
  // Longer than the first attempt would wait (none).
  kaldo_test::pump_main_loop(2000);
  EXPECT_EQ(errors.station_lines(url),
            (std::vector<std::string>{"Station " + url + ": the stream ended"}));
  EXPECT_EQ(servers.connections("finite connect /stream"), 1);
  EXPECT_EQ(stream->pipeline, player);
  click_stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
}

TEST_F(KeepPlayingTest, FailedStationsHoldNoThreads) {
  kaldo_test::LoopbackSocket refused(false);
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/refused";
  // The first Play of the process loads what every later one shares.
  add_station(url);
  click_play(station(0));
  ASSERT_TRUE(errors.wait_for_station_line(url, heard_bound_ms));
  click_stop(station(0));
  kaldo_test::pump_main_loop(500);
  const int before = thread_count();

  constexpr int failed = 8;
  for (int i = 1; i <= failed; ++i) add_station(url);
  errors.clear();
  for (int i = 1; i <= failed; ++i) click_play(station(i));
  ASSERT_TRUE(pump_until([&] { return errors.station_lines(url).size() == failed; }));
  // GLib keeps a couple of idle threads for the next task.
  EXPECT_TRUE(pump_until([&] { return thread_count() <= before + 2; }))
      << thread_count() - before << " more threads held by " << failed
      << " failed stations: " << thread_names();
  for (int i = 1; i <= failed; ++i) {
    ASSERT_NE(station(i)->pipeline, nullptr);
    EXPECT_EQ(GST_STATE(station(i)->pipeline), GST_STATE_NULL);
  }
  // A later Play and Stop go as ever.
  errors.clear();
  click_play(station(1));
  ASSERT_TRUE(errors.wait_for_station_line(url, heard_bound_ms));
  for (int i = 1; i <= failed; ++i) click_stop(station(i));
  for (int i = 0; i <= failed; ++i) EXPECT_EQ(station(i)->pipeline, nullptr);
}

TEST_F(KeepPlayingTest, StopEndsTheWaitForTheNextAttempt) {
  // Heard, closed, and from then on answered 404: the player waits a second
  // between attempts, and says nothing of them.
  BadServers servers({"once"}, 600, server_args("1"), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();
  const std::string url = servers.url("once");
  add_station(url);
  Stream *stream = station(0);
  click_play(stream);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
  ASSERT_TRUE(wait_for_log(servers, "once connect /stream", 4))
      << "the lost station was not opened again";
  // Each refused attempt is followed by a wait of a second: most likely in
  // one now.
  kaldo_test::pump_main_loop(200);
  const std::string lost =
      "Station " + url + ": lost its stream (the server closed the connection); reconnecting";
  EXPECT_EQ(errors.station_lines(url), std::vector<std::string>{lost});

  kaldo_test::ReleaseWatch watch(stream->pipeline);
  double stop_ms = kaldo_reliability::milliseconds_of([&] { click_stop(stream); });
  EXPECT_EQ(stream->pipeline, nullptr);
  const int at_stop = servers.connections("once connect /stream");
  EXPECT_TRUE(pump_until([&] { return watch.released(); }, 30));
  // Longer than the wait that was on.
  kaldo_test::pump_main_loop(3000);
  EXPECT_EQ(servers.connections("once connect /stream"), at_stop) << "an attempt after Stop";
  EXPECT_EQ(errors.station_lines(url), std::vector<std::string>{lost});
  std::cout << "[ figures  ] Stop in a wait: " << stop_ms << " ms\n";
}

TEST_F(KeepPlayingTest, APlaylistStationIsOpenedAgainOnTheEntryThatPlayed) {
  BadServers servers({"playlist"}, 600, server_args(), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();
  const std::string url = servers.url("playlist");
  add_station(url);
  Stream *stream = station(0);
  click_play(stream);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
  ASSERT_TRUE(wait_for_log(servers, "playlist fault"));
  EXPECT_TRUE(wait_for_log(servers, "playlist back")) << "the entry was never opened again";
  EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
  EXPECT_EQ(servers.connections("playlist connect /list.m3u"), 1);
  EXPECT_EQ(servers.connections("playlist connect /entry"), 2);
  EXPECT_EQ(errors.station_lines(url).size(), 2u);
  click_stop(stream);
}

TEST_F(KeepPlayingTest, IcyTitlesGoOnAfterTheStationIsOpenedAgain) {
  BadServers servers({"icy"}, 600, server_args(), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();
  add_station(servers.url("icy"));
  Stream *stream = station(0);
  click_play(stream);
  EXPECT_TRUE(pump_until(
      [&] { return kaldo_reliability::audio_title(stream->pipeline) == "Connection 1"; }))
      << kaldo_reliability::audio_title(stream->pipeline);
  ASSERT_TRUE(wait_for_log(servers, "icy back"));
  EXPECT_TRUE(pump_until(
      [&] { return kaldo_reliability::audio_title(stream->pipeline) == "Connection 2"; }))
      << kaldo_reliability::audio_title(stream->pipeline);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({tone}, {}, heard_bound_ms, &heard)) << heard;
  click_stop(stream);
}

// A live source on the lab's Icecast that goes away for 10 s: its listeners
// are cut off, its mount answers 404 meanwhile, and then it is back.
TEST_F(KeepPlayingTest, AnIcecastSourceGoneForTenSecondsIsHeardAgain) {
  constexpr int source_tone = 990;
  const char *dir = g_getenv("KALDO_RELIABILITY_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string trigger = scratch.file("source-goes");
  const std::string log = scratch.file("source.log");
  kaldo_reliability::StartedScript source;
  std::string error;
  ASSERT_TRUE(kaldo_reliability::start_server_script(
      {"/usr/bin/python3", std::string(dir) + "/icecast_source.py", "--tone",
       std::to_string(source_tone), "--trigger", trigger, "--log", log},
      kaldo_reliability::server_start_hang_bound_seconds, &source, &error))
      << error;
  const std::string url = source.values["url"];
  add_station(url);
  Stream *stream = station(0);
  click_play(stream);
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({source_tone}, {}, heard_bound_ms, &heard)) << heard;
  kaldo_test::write_file(trigger, "");
  auto logged = [&](const std::string &line) {
    return kaldo_test::read_file(log).find(line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(pump_until([&] { return logged("gone"); }));
  EXPECT_TRUE(kaldo_test::wait_for_silence(heard_bound_ms, &heard)) << heard;
  EXPECT_TRUE(pump_until([&] { return logged("back"); }));
  EXPECT_TRUE(kaldo_test::wait_for_tones({source_tone}, {}, heard_bound_ms, &heard))
      << "not heard again: " << heard;
  const std::vector<std::string> lines = errors.station_lines(url);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Station " + url + ": plays again");
  click_stop(stream);
  close(source.stdin_fd);
  waitpid(source.pid, nullptr, 0);
}

// A server that drops each connection after a little audio, 1000 times in a
// row: each time the station is heard, lost and opened again, and at the end
// Stop leaves nothing behind.
TEST_F(KeepPlayingTest, AThousandDropsLeaveNothingBehind) {
  const int cycles = kaldo_reliability::sanitized_build() ? 150 : 1000;
  BadServers servers({"drops"}, 3000, server_args(), "dropping_servers.py");
  ASSERT_TRUE(servers.ready()) << servers.error();
  const std::string url = servers.url("drops");
  // Once the process has loaded what every Play shares.
  add_station(kaldo_test::lab_stream_url(440));
  click_play(station(0));
  std::string heard;
  EXPECT_TRUE(kaldo_test::wait_for_tones({440}, {}, heard_bound_ms, &heard)) << heard;
  click_stop(station(0));
  EXPECT_TRUE(pump_until([] { return sink_inputs() == 0; }));
  kaldo_test::pump_main_loop(500);
  const int threads_before = thread_count();
  const int fds_before = open_fds();
  const long kib_before = kaldo_reliability::resident_kib();

  add_station(url);
  Stream *stream = station(1);
  errors.clear();
  const double started = steady_seconds();
  click_play(stream);
  const bool all = wait_for_log(servers, "drops connect /stream", cycles, 3000);
  const double seconds = steady_seconds() - started;
  const int connections = servers.connections("drops connect /stream");
  EXPECT_TRUE(all) << "only " << connections << " connections";
  const size_t lines = errors.station_lines(url).size();
  kaldo_test::ReleaseWatch watch(stream->pipeline);
  click_stop(stream);
  EXPECT_TRUE(pump_until([&] { return watch.released(); }));
  EXPECT_TRUE(pump_until([] { return sink_inputs() == 0; })) << sink_inputs() << " sink inputs";
  EXPECT_TRUE(pump_until([&] { return thread_count() <= threads_before + 2; }))
      << thread_count() - threads_before << " more threads";
  EXPECT_TRUE(pump_until([&] { return open_fds() <= fds_before; }))
      << open_fds() - fds_before << " more file descriptors";
  // A loss and a return each: never a line per attempt.
  EXPECT_LE(lines, 2u * static_cast<size_t>(connections));
  const long kib_after = kaldo_reliability::resident_kib();
  std::cout << "[ figures  ] " << connections << " connections in " << seconds << " s; "
            << lines << " lines; resident " << kib_before << " -> " << kib_after << " KiB\n";
  if (!kaldo_reliability::sanitized_build()) {
    EXPECT_LE(kib_after - kib_before, 8 * 1024) << "resident memory grew";
  }
}

}  // namespace
