// Playlist URLs with real sound: each kind served every way servers send it
// plays its entry's tone; refused, bounded and broken playlists stay silent,
// post an error and free the player; Stop is prompt at every moment.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/player_report.h"
#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using namespace kaldo_test;

constexpr int kSoundTimeoutMs = 15000;
constexpr int kHandlerSeconds = 20;
// Every tone a case may bring: the lab's stations, the local tone file, HLS,
// the ICY station.
const std::set<int> kAllTones = {440, 550, 660, 770, 880};

// playlist_server.py, started once for the whole binary.
class PlaylistServer {
 public:
  PlaylistServer() {
    gchar *dir_template = g_build_filename(g_get_tmp_dir(), "kaldo-playlists-XXXXXX", nullptr);
    dir_ = g_mkdtemp(dir_template) ? dir_template : "";
    g_free(dir_template);
    std::vector<std::string> args = {"/usr/bin/python3", KALDO_PLAYLIST_SERVER, "--dir", dir_};
    for (int tone : {440, 660})
      args.push_back("--stream=" + std::to_string(tone) + "=" + lab_stream_url(tone));
    kaldo_reliability::StartedScript started;
    const bool ok = kaldo_reliability::start_server_script(args, 120, &started, &error_);
    pid_ = started.pid;
    stdin_ = started.stdin_fd;
    values_ = std::move(started.values);
    if (!ok || !values_.count("base"))
      error_ = "playlist_server.py did not start: " + (ok ? started.output : error_);
  }
  ~PlaylistServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      if (system(command.c_str()) != 0) std::cerr << "could not remove " << dir_ << "\n";
    }
  }
  const std::string &error() const { return error_; }
  std::string url(const std::string &path) const { return values_.at("base") + path; }
  std::string tone_file() const { return values_.at("tonefile"); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, error_;
  std::map<std::string, std::string> values_;
  int stdin_ = -1;
  int pid_ = -1;
};

PlaylistServer *server = nullptr;

// Takes over the player's bus from the program's handler (which drops
// everything) to note the errors and titles posted, and the line the
// program's report makes of all it sees, and drops the rest likewise.
class BusErrors {
 public:
  explicit BusErrors(GstElement *player, const std::string &url = {})
      : bus_(gst_element_get_bus(player)) {
    report_.url = url;
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_bus_set_sync_handler(bus_, on_message, this, nullptr);
    // Whatever came in between waits on the bus.
    while (GstMessage *message = gst_bus_pop(bus_)) on_message(bus_, message, this);
  }
  ~BusErrors() {
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus_, TRUE);
    gst_object_unref(bus_);
  }
  BusErrors(const BusErrors &) = delete;
  BusErrors &operator=(const BusErrors &) = delete;

  std::vector<std::string> errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  std::vector<std::string> titles() {
    std::lock_guard guard(mutex_);
    return titles_;
  }
  std::string line() {
    std::lock_guard guard(mutex_);
    return line_;
  }
  // Turns the main loop until an error is posted, for at most timeout_ms.
  bool wait_for_error(int timeout_ms) {
    const gint64 until = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (errors().empty() && g_get_monotonic_time() < until) pump_main_loop(50);
    return !errors().empty();
  }

 private:
  static GstBusSyncReply on_message(GstBus *, GstMessage *message, gpointer data) {
    auto *self = static_cast<BusErrors *>(data);
    if (std::string line = report_line(self->report_, message); !line.empty()) {
      std::lock_guard guard(self->mutex_);
      if (self->line_.empty()) self->line_ = line;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::lock_guard guard(self->mutex_);
      self->errors_.push_back(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                              error->message);
      g_error_free(error);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_TAG) {
      GstTagList *tags = nullptr;
      gst_message_parse_tag(message, &tags);
      gchar *title = nullptr;
      if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title)) {
        std::lock_guard guard(self->mutex_);
        self->titles_.push_back(title);
      }
      g_free(title);
      gst_tag_list_unref(tags);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  GstBus *bus_;
  PlayerReport report_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::string> titles_;
  std::string line_;
};

std::string hex(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

int thread_count() {
  int count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

class PlaylistPlaybackTest : public StationWindowTest {
 protected:
  static void SetUpTestSuite() {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
      g_unsetenv(name);
    if (in_sound_lab() && server == nullptr) server = new PlaylistServer;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
    ASSERT_TRUE(server->error().empty()) << server->error();
    StationWindowTest::SetUp();
  }

  Stream *add_row(const std::string &url) {
    add_station(url);
    return station(station_count() - 1);
  }
  void play(Stream *stream) {
    Watchdog watchdog("Play on " + std::string(stream->url), kHandlerSeconds);
    click_play(stream);
  }
  double stop(Stream *stream) {
    Watchdog watchdog("Stop on " + std::string(stream->url), kHandlerSeconds);
    const gint64 start = g_get_monotonic_time();
    click_stop(stream);
    return (g_get_monotonic_time() - start) / 1000.0;
  }
  // Plays the URL, hears `tone` and none of the others, stops, and checks the
  // player is gone and the sound with it.
  void expect_plays(const std::string &url, int tone) {
    SCOPED_TRACE(url);
    Stream *stream = add_row(url);
    play(stream);
    ASSERT_NE(stream->pipeline, nullptr);
    ReleaseWatch player(stream->pipeline);
    std::set<int> others = kAllTones;
    others.erase(tone);
    std::string heard;
    EXPECT_TRUE(wait_for_tones({tone}, others, kSoundTimeoutMs, &heard)) << heard;
    stop(stream);
    EXPECT_TRUE(player.released()) << "Stop left the player alive";
    EXPECT_TRUE(wait_for_silence(kSoundTimeoutMs, &heard)) << heard;
  }
  // Plays the URL: an error is posted, nothing is heard, and Stop frees the
  // player. The station's line says `says`, when given.
  void expect_error_and_silence(const std::string &url, const char *says = nullptr) {
    SCOPED_TRACE(url);
    Stream *stream = add_row(url);
    play(stream);
    ASSERT_NE(stream->pipeline, nullptr);
    ReleaseWatch player(stream->pipeline);
    {
      BusErrors bus(stream->pipeline, url);
      EXPECT_TRUE(bus.wait_for_error(kSoundTimeoutMs)) << "no error was posted";
      if (says != nullptr) {
        EXPECT_EQ(bus.line(), "Station " + url + ": " + says);
      }
      const Recording recording = record_monitor(1000);
      EXPECT_TRUE(is_silent(recording)) << describe(recording, kAllTones);
      for (const auto &error : bus.errors()) std::cout << "[ posted   ] " << error << "\n";
      stop(stream);
    }
    EXPECT_TRUE(player.released()) << "Stop left the player alive";
  }
};

// Every kind, with every Content-Type servers send, from a URL with and
// without the kind's extension.
struct Served {
  const char *kind;
  const char *extension;
  const char *type;
  bool with_extension;
};
void PrintTo(const Served &served, std::ostream *out) {
  *out << served.kind << " as " << served.type << (served.with_extension ? " .ext" : " no ext");
}

class ServedPlaylistTest : public PlaylistPlaybackTest,
                           public ::testing::WithParamInterface<Served> {};

std::vector<Served> all_served() {
  const std::vector<std::pair<const char *, const char *>> kinds = {
      {"pls", "pls"},    {"m3u", "m3u"},   {"m3u8", "m3u8"},
      {"m3ubom", "m3u"}, {"xspf", "xspf"}, {"asx", "asx"}};
  std::vector<Served> all;
  for (const auto &[kind, extension] : kinds)
    for (const char *type : {"own", "mpegurl", "plain", "octet", "none"})
      for (bool with_extension : {true, false})
        all.push_back({kind, extension, type, with_extension});
  return all;
}

TEST_P(ServedPlaylistTest, PlaysItsEntry) {
  const Served &served = GetParam();
  // Alternate tones, so that each case is heard by its own.
  const int tone = (std::string(served.type).size() + served.with_extension) % 2 ? 440 : 660;
  const std::string name =
      served.with_extension ? std::string("listen.") + served.extension : std::string("listen");
  expect_plays(server->url(std::string("/pl/") + served.type + "/s" + std::to_string(tone) + "/" +
                           served.kind + "/" + name),
               tone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServedPlaylistTest, ::testing::ValuesIn(all_served()),
                         [](const auto &p) {
                           return std::string(p.param.kind) + "_" + p.param.type +
                                  (p.param.with_extension ? "_ext" : "_noext");
                         });

// Cases that must play, and which tone they bring.
struct Playable {
  const char *name;
  const char *path;
  int tone;
};
void PrintTo(const Playable &playable, std::ostream *out) { *out << playable.name; }

class PlayableTest : public PlaylistPlaybackTest, public ::testing::WithParamInterface<Playable> {};

TEST_P(PlayableTest, PlaysTheRightEntry) {
  expect_plays(server->url(GetParam().path), GetParam().tone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayableTest,
    ::testing::Values(
        // Relative entries resolve against the URI after the redirect only.
        Playable{"RelativeAfterRedirect", "/r/pl/plain/relative/pls/listen", 440},
        Playable{"RelativeAfterRedirectM3u", "/r/pl/none/relative/m3u8/listen.m3u8", 440},
        // Refused, 404 and a web page are passed over.
        Playable{"FallThroughPls", "/pl/plain/fallthrough/pls/listen", 440},
        Playable{"FallThroughXspf", "/pl/own/fallthrough/xspf/listen.xspf", 440},
        Playable{"FallThroughAsx", "/pl/octet/fallthrough/asx/listen", 440},
        // A network playlist's file:// entry is refused; the next one plays.
        Playable{"LocalEntrySkipped", "/pl/plain/localthennet/m3u8/listen", 660},
        Playable{"NestedTwoDeep", "/pl/plain/nested/m3u/listen", 440},
        Playable{"NestedFourDeep", "/pl/plain/depth4/m3u/listen", 440},
        // A nested list that fails, at every depth (the last one past the
        // deepest allowed), falls through to the outer list's next entry.
        Playable{"NestedFailureFallsThroughFromDepth1", "/pl/plain/gonethen0/m3u/listen", 440},
        Playable{"NestedFailureFallsThroughFromDepth2", "/pl/plain/gonethen1/pls/listen", 440},
        Playable{"NestedFailureFallsThroughFromDepth3", "/pl/plain/gonethen2/m3u8/listen", 440},
        Playable{"NestedFailureFallsThroughFromDepth4", "/pl/plain/gonethen3/xspf/listen", 440},
        Playable{"NestedFailureFallsThroughWithinItsList", "/pl/plain/deepthen/asx/listen", 440},
        // A list that names itself, or one that names it, is skipped.
        Playable{"SelfIncludingEntrySkipped", "/pl/plain/selfthen/pls/listen", 660},
        Playable{"LoopEntrySkipped", "/pl/plain/loopthen/m3u/listen", 440},
        // The root of an XSPF after a long comment.
        Playable{"XspfAfterALongProlog", "/pl/own/prolog/xspf/listen.xspf", 440},
        Playable{"XspfAfterALongPrologUntyped", "/pl/none/prolog/xspf/listen", 440},
        // Text that only its server's Content-Type makes a playlist: a
        // bare relative line, a PLS without its section; one served as
        // text among the entries is passed over.
        Playable{"RelativeM3uNamedByItsServer", "/r/pl/mpegurl/relative/m3u/listen", 440},
        Playable{"PlsWithoutSectionNamedByItsServer", "/pl/own/s660/plsbare/listen", 660},
        Playable{"NamedM3uAsEntry", "/pl/plain/named/pls/listen", 440},
        Playable{"TextEntrySkipped", "/pl/plain/textthennet/m3u8/listen", 660},
        Playable{"HlsEntry", "/pl/plain/hls/pls/listen", 880},
        Playable{"HlsDirect", "/hls/playlist.m3u8", 880}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PlaylistPlaybackTest, DirectStreamsStillPlay) {
  expect_plays(lab_stream_url(440), 440);
  expect_plays(lab_stream_url(660), 660);
  expect_plays("file://" + server->tone_file(), 550);
}

// The entry's stream as the framework gives it: an ICY station's titles reach
// the player as they would from the station's own URL.
TEST_F(PlaylistPlaybackTest, IcyEntryPlaysWithItsTitles) {
  kaldo_reliability::BadServers icy({"icy"}, 600, {"--tone", "770", "--volume", "0.2"});
  ASSERT_TRUE(icy.ready()) << icy.error();
  Stream *stream = add_row(server->url("/pl/plain/e" + hex(icy.url("icy")) + "/pls/listen"));
  play(stream);
  ASSERT_NE(stream->pipeline, nullptr);
  ReleaseWatch player(stream->pipeline);
  {
    BusErrors bus(stream->pipeline);
    std::string heard;
    EXPECT_TRUE(wait_for_tones({770}, {440, 660}, kSoundTimeoutMs, &heard)) << heard;
    const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    auto has_title = [&] {
      for (const auto &title : bus.titles())
        if (title.rfind("Soak title", 0) == 0) return true;
      return false;
    };
    while (!has_title() && g_get_monotonic_time() < until) pump_main_loop(100);
    EXPECT_TRUE(has_title()) << "no ICY title reached the player";
    EXPECT_TRUE(bus.errors().empty()) << bus.errors().front();
    stop(stream);
  }
  EXPECT_TRUE(player.released());
}

TEST_F(PlaylistPlaybackTest, LocalPlaylistMayPointAnywhere) {
  const std::string local = server->dir() + "/local.m3u";
  write_file(local, "#EXTM3U\n" + server->tone_file() + "\n");
  expect_plays("file://" + local, 550);
  write_file(local, "#EXTM3U\nfile:///nonexistent/kaldo.mp3\n" + lab_stream_url(660) + "\n");
  expect_plays("file://" + local, 660);
}

// Cases that must end in an error, silent.
struct Refused {
  const char *name;
  const char *path;
  // What the station's line says, when it is sure.
  const char *says = nullptr;
};
void PrintTo(const Refused &refused, std::ostream *out) { *out << refused.name; }

class RefusedTest : public PlaylistPlaybackTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedTest, PostsAnErrorAndStaysSilent) {
  expect_error_and_silence(server->url(GetParam().path), GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTest,
    ::testing::Values(
        Refused{"NetworkToLocalFile", "/pl/plain/local/pls/listen"},
        Refused{"NetworkToLocalFileXspf", "/pl/own/local/xspf/listen.xspf"},
        // Each list skips the one that names it, or the one too deep.
        Refused{"Loop", "/pl/plain/loop/pls/listen", "no entry of the playlist could be played"},
        Refused{"FiveDeep", "/pl/plain/depth5/m3u/listen",
                "no entry of the playlist could be played"},
        Refused{"Empty", "/pl/plain/empty/pls/listen.pls"},
        Refused{"NoEntries", "/pl/own/noentries/pls/listen.pls"},
        Refused{"NoEntriesXspf", "/pl/own/noentries/xspf/listen"},
        Refused{"OnlyBadEntries", "/pl/plain/badonly/m3u8/listen"},
        Refused{"Garbage", "/pl/octet/garbage/pls/listen.pls"},
        Refused{"RelativeM3uServedAsText", "/r/pl/plain/relative/m3u/listen"},
        Refused{"RelativeM3uServedUntyped", "/r/pl/none/relative/m3u/listen"},
        Refused{"PlsWithoutSectionServedAsText", "/pl/plain/s440/plsbare/listen"},
        Refused{"Oversized", "/pl/plain/oversized/m3u/listen.m3u"},
        Refused{"Endless", "/pl/none/endless/m3u/listen"},
        // The cause that ended the station, not a failed entry's.
        Refused{"MissingSourceThenNotFound", "/pl/plain/mmsthen404/m3u/listen",
                "no entry of the playlist could be played"},
        Refused{"EntityBomb", "/pl/own/laughs/xspf/listen.xspf", "the playlist cannot be read"},
        Refused{"EntityBombUntyped", "/pl/none/laughs/xspf/listen", "the playlist cannot be read"},
        Refused{"HlsSegmentIsItself", "/hlsself/playlist.m3u8",
                "the HLS stream's segments are playlists, not media"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PlaylistPlaybackTest, BrokenPlaylistsLeaveNoThreadBehind) {
  // The framework's thread pools keep a few idle threads: the count after
  // one round of every bad case is the baseline, and a second round must
  // not add to it.
  const std::vector<std::string> paths = {
      "/pl/plain/loop/pls/listen",      "/pl/plain/badonly/m3u8/listen",
      "/pl/plain/oversized/m3u/listen", "/pl/none/endless/m3u/listen",
      "/pl/plain/local/pls/listen",     "/pl/plain/s440/pls/listen"};
  int after_first = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto &path : paths) {
      Stream *stream = add_row(server->url(path));
      play(stream);
      pump_main_loop(1500);
      stop(stream);
    }
    pump_main_loop(1000);
    if (round == 0) after_first = thread_count();
  }
  const int after_second = thread_count();
  std::cout << "[ figures  ] threads after one round " << after_first << ", after two "
            << after_second << "\n";
  EXPECT_LE(after_second, after_first + 2) << "threads pile up";
}

// What GStreamer's log shows of one category while it lives.
class CategoryLog {
 public:
  explicit CategoryLog(const char *category) : category_(category) {
    gst_debug_set_threshold_for_name(category, GST_LEVEL_DEBUG);
    gst_debug_add_log_function(on_log, this, nullptr);
  }
  ~CategoryLog() {
    gst_debug_remove_log_function_by_data(this);
    gst_debug_unset_threshold_for_name(category_.c_str());
  }
  CategoryLog(const CategoryLog &) = delete;
  CategoryLog &operator=(const CategoryLog &) = delete;
  std::string text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  static void on_log(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *,
                     gint, GObject *, GstDebugMessage *message, gpointer data) {
    auto *self = static_cast<CategoryLog *>(data);
    if (self->category_ != gst_debug_category_get_name(category)) return;
    std::lock_guard guard(self->mutex_);
    self->text_ += std::string(gst_debug_message_get(message)) + "\n";
  }
  std::string category_;
  std::mutex mutex_;
  std::string text_;
};

// GST_DEBUG=kaldoplaylist:6 tells why each entry fell through, and which
// one played or that none did.
TEST_F(PlaylistPlaybackTest, TheDemuxerLogsUnderItsOwnCategory) {
  CategoryLog log("kaldoplaylist");
  expect_plays(server->url("/pl/plain/fallthrough/pls/listen"), 440);
  const std::string text = log.text();
  EXPECT_NE(text.find("opening entry 0: http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("entry failed, trying the next"), std::string::npos) << text;
  EXPECT_NE(text.find("not media"), std::string::npos) << text;
  EXPECT_NE(text.find("opening entry 3: " + lab_stream_url(440)), std::string::npos) << text;

  expect_error_and_silence(server->url("/pl/plain/badonly/pls/listen"));
  EXPECT_NE(log.text().find("No entry of the playlist could be played"), std::string::npos)
      << log.text();
}

TEST_F(PlaylistPlaybackTest, SeveralPlaylistStationsPlayEachItsOwn) {
  Stream *a = add_row(server->url("/pl/plain/s440/pls/listen"));
  Stream *b = add_row(server->url("/pl/octet/s660/xspf/listen"));
  Stream *c = add_row(server->url("/pl/plain/hls/asx/listen"));
  play(a);
  play(b);
  play(c);
  std::string heard;
  EXPECT_TRUE(wait_for_tones({440, 660, 880}, {550}, kSoundTimeoutMs, &heard)) << heard;
  ReleaseWatch player_b(b->pipeline);
  stop(b);
  EXPECT_TRUE(player_b.released());
  EXPECT_TRUE(wait_for_tones({440, 880}, {660}, kSoundTimeoutMs, &heard)) << heard;
  stop(a);
  stop(c);
  EXPECT_TRUE(wait_for_silence(kSoundTimeoutMs, &heard)) << heard;
}

// Stop while the body is still coming, while an entry is being opened, while
// the entry plays; a direct stream's Stop beside them. Figures only: the
// watchdog catches a hang.
TEST_F(PlaylistPlaybackTest, StopIsPromptAtEveryMoment) {
  struct Moment {
    const char *name;
    std::string url;
    bool wait_for_sound;
  };
  const std::vector<Moment> moments = {
      {"direct stream, playing", lab_stream_url(440), true},
      {"playlist, body still coming", server->url("/slow/pl/plain/s440/pls/listen"), false},
      {"playlist, entry being opened", server->url("/pl/plain/hang/pls/listen"), false},
      {"playlist, entry playing", server->url("/pl/plain/s440/pls/listen"), true},
  };
  std::map<std::string, double> worst;
  for (int round = 0; round < 5; ++round) {
    for (const Moment &moment : moments) {
      SCOPED_TRACE(moment.name);
      Stream *stream = add_row(moment.url);
      play(stream);
      ReleaseWatch player(stream->pipeline);
      if (moment.wait_for_sound) {
        std::string heard;
        EXPECT_TRUE(wait_for_tones({440}, {660}, kSoundTimeoutMs, &heard)) << heard;
      } else {
        pump_main_loop(400 + 100 * round);
        EXPECT_TRUE(is_silent(record_monitor(300)));
      }
      const double ms = stop(stream);
      worst[moment.name] = std::max(worst[moment.name], ms);
      EXPECT_TRUE(player.released()) << "Stop left the player alive";
    }
  }
  std::cout << "[ figures  ] worst Stop over 5 rounds:";
  for (const auto &[name, ms] : worst) std::cout << " " << name << " " << ms << " ms;";
  std::cout << "\n";
}

// Stop at once after Play, and after short delays, on playlists in every
// phase: nothing hangs, crashes or leaks (the sanitizer run judges leaks).
TEST_F(PlaylistPlaybackTest, FastStopsOnPlaylistsLeakNothing) {
  const std::vector<std::string> urls = {
      server->url("/pl/plain/s440/pls/listen"),   server->url("/pl/plain/fallthrough/m3u/listen"),
      server->url("/pl/plain/nested/m3u/listen"), server->url("/pl/plain/badonly/pls/listen"),
      server->url("/pl/none/endless/m3u/listen"), server->url("/pl/plain/loop/pls/listen")};
  for (const auto &url : urls) add_row(url);
  for (int cycle = 0; cycle < 60; ++cycle) {
    Stream *stream = station(cycle % int(urls.size()));
    play(stream);
    ReleaseWatch player(stream->pipeline);
    pump_main_loop((cycle * 37) % 300);
    stop(stream);
    EXPECT_TRUE(player.released()) << stream->url;
    if (HasFailure()) break;
  }
  std::string heard;
  EXPECT_TRUE(wait_for_silence(kSoundTimeoutMs, &heard)) << heard;
}

}  // namespace
