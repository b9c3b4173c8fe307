// Stations that cannot play, or stop playing, each say so in one line on
// standard error that names the station and what went wrong; a station that
// plays says nothing, and standard output keeps only the clicks' lines.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "glue.h"
#include "playback_helpers.h"
#include "reliability_support.h"
#include "sound_probe.h"
#include "station_lines.h"
#include "test_support.h"

namespace {

using namespace kaldo_test;
using kaldo_reliability::BadServers;

constexpr int line_timeout_ms = 30000;

// Every installed decoder of AAC out of autoplugging while it lives.
class AacDecodersHidden {
 public:
  // Takes the factories whose sink pads can accept MPEG-4 AAC; with FALSE an overlap of caps is
  // enough, so decoders that take more than AAC are hidden too.
  AacDecodersHidden() {
    glue::GstCaps_ptr aac(gst_caps_from_string("audio/mpeg, mpegversion=(int)4"));
    GList *decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, GST_RANK_NONE);
    GList *fits = gst_element_factory_list_filter(decoders, aac.get(), GST_PAD_SINK, FALSE);
    for (GList *item = fits; item != nullptr; item = item->next) {
      auto *feature = GST_PLUGIN_FEATURE(item->data);
      // The lists drop their references below, so each entry takes its own. The rank is read
      // before it is overwritten, or there would be nothing to restore.
      hidden_.push_back(
          {GST_PLUGIN_FEATURE(gst_object_ref(feature)), gst_plugin_feature_get_rank(feature)});
      gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(fits);
    gst_plugin_feature_list_free(decoders);
  }
  // Ranks live in the process-wide registry: left at NONE they would hide the decoders from later
  // tests in this binary.
  ~AacDecodersHidden() {
    for (auto &[feature, rank] : hidden_) {
      gst_plugin_feature_set_rank(feature, rank);
      gst_object_unref(feature);
    }
  }
  AacDecodersHidden(const AacDecodersHidden &) = delete;
  AacDecodersHidden &operator=(const AacDecodersHidden &) = delete;
  bool any() const { return !hidden_.empty(); }

 private:
  std::vector<std::pair<GstPluginFeature *, guint>> hidden_;
};

// A self-signed certificate for 127.0.0.1, as bad_servers.py's
// https-untrusted server wants it.
std::string make_self_signed(const std::string &dir) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
      " -days 2 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      dir + "/untrusted.key' -out '" + dir + "/untrusted.pem' 2>/dev/null";
  // An empty result stands for failure; SetUp checks for it and fails the test.
  return std::system(command.c_str()) == 0 ? dir : std::string();
}

// One row of the table below. The URL is a function because the ports are known only once the
// servers run, after gtest has registered the rows.
struct Failing {
  const char *name;
  // The station's URL, from the servers this test starts.
  std::function<std::string(const BadServers &, const MediaServer &, int refused_port)> url;
  const char *words;
  bool hides_aac = false;
  // GStreamer 1.22's HLS demuxer can hang going down after a refused
  // segment (a bare playbin does too); Stop's bound leaves such a player.
  bool released_by_stop = true;
};

// 70 characters, where a DNS label may have at most 63.
std::string long_label_host() { return std::string(70, 'a') + ".invalid"; }

const std::vector<Failing> &failing_stations() {
  static const std::vector<Failing> table = {
      {"Refused",
       [](const BadServers &, const MediaServer &, int port) {
         return "http://127.0.0.1:" + std::to_string(port) + "/live";
       },
       "could not connect: Connection refused"},
      {"NotFound",
       [](const BadServers &, const MediaServer &media, int) { return media.url("/gone.mp3"); },
       "the server answered 404 Not Found"},
      // A label longer than DNS allows: refused before any query leaves the
      // machine.
      {"UnresolvableHost",
       [](const BadServers &, const MediaServer &, int) {
         return "http://" + long_label_host() + "/live";
       },
       nullptr},
      {"WebPage", [](const BadServers &bad, const MediaServer &, int) { return bad.url("html"); },
       "a web page (text/html), not a stream"},
      {"NoDecoder",
       [](const BadServers &, const MediaServer &media, int) { return media.url("/tone.m4a"); },
       "a GStreamer plugin is missing: MPEG-4 AAC decoder", true},
      {"SelfSignedHttps",
       [](const BadServers &bad, const MediaServer &, int) { return bad.url("https-untrusted"); },
       "secure connection setup failed: Unacceptable TLS certificate"},
      {"LiveHlsWhoseSegmentsAreGone",
       [](const BadServers &, const MediaServer &media, int) {
         return media.url("/gone-segments.m3u8");
       },
       "the stream's segments cannot be fetched: the server answered 404 Not Found", false, false},
      {"PlaylistWithNothingPlayable",
       [](const BadServers &, const MediaServer &media, int) { return media.url("/nothing.pls"); },
       "no entry of the playlist could be played"},
      {"StreamThatEnds",
       [](const BadServers &bad, const MediaServer &, int) { return bad.url("ends"); },
       "the stream ended"},
  };
  return table;
}

void PrintTo(const Failing &f, std::ostream *out) { *out << f.name; }

// The bad servers and the certificate are shared by the suite, while media and lines belong to one
// test, as gtest builds a new fixture object for each. A line said for one station is thus not
// counted for the next.
class FailureLinesTest : public StationWindowTest, public ::testing::WithParamInterface<Failing> {
 protected:
  static void SetUpTestSuite() {
    kaldo_reliability::no_proxies();
    gchar *dir = g_dir_make_tmp("kaldo-tls-XXXXXX", nullptr);
    tls_dir = new std::string(make_self_signed(dir));
    g_free(dir);
    bad = new BadServers({"html", "https-untrusted", "ends"}, 1200,
                         {"--tone", "880", "--tls-dir", *tls_dir});
  }
  static void TearDownTestSuite() {
    delete bad;
    bad = nullptr;
    const std::string command = "rm -rf '" + *tls_dir + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << *tls_dir;
    delete tls_dir;
  }
  // A fatal failure here makes gtest skip the test body, so the body can use bad and media without
  // checking them.
  void SetUp() override {
    StationWindowTest::SetUp();
    ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
    ASSERT_FALSE(tls_dir->empty()) << "openssl could not make a certificate";
    ASSERT_TRUE(bad->ready()) << bad->error();
    std::string error;
    media = MediaServer::get(&error);
    ASSERT_NE(media, nullptr) << error;
  }

  static BadServers *bad;
  static std::string *tls_dir;
  const MediaServer *media = nullptr;
  PrinterrCapture lines;
};

BadServers *FailureLinesTest::bad = nullptr;
std::string *FailureLinesTest::tls_dir = nullptr;

TEST_P(FailureLinesTest, SaysOneLineNamingTheStation) {
  const Failing &failing = GetParam();
  LoopbackSocket refused(false);
  const std::string url = failing.url(*bad, *media, refused.port());
  ASSERT_FALSE(url.empty());
  std::unique_ptr<AacDecodersHidden> hidden;
  // Hidden before Play, as autoplugging reads the ranks while it builds the player; the pointer's
  // destructor restores them even if an assertion ends the test early.
  if (failing.hides_aac) {
    hidden = std::make_unique<AacDecodersHidden>();
    ASSERT_TRUE(hidden->any()) << "no AAC decoder to hide: the case proves nothing";
  }
  add_station(url);
  Stream *stream = station(0);
  // Emptied so that the comparison at the end sees the two clicks' lines and nothing from adding
  // the station.
  output.clear();

  click_play(stream);
  // Waits before Stop, or the player could be gone before it had failed. EXPECT lets the test go
  // on to Stop even if no line comes.
  EXPECT_TRUE(lines.wait_for_station_line(url, line_timeout_ms)) << "nothing said for " << url;
  ReleaseWatch watch(stream->pipeline);
  click_stop(stream);
  if (failing.released_by_stop) {
    EXPECT_TRUE(watch.released()) << "Stop left the player alive";
  }

  // Read after Stop, so that a second line said on the way down is counted too.
  const std::vector<std::string> said = lines.station_lines(url);
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
  if (failing.words != nullptr) {
    EXPECT_EQ(said[0], "Station " + url + ": " + failing.words);
  } else {
    // The resolver's own words, which name the host.
    EXPECT_NE(said[0].find(long_label_host(), url.size()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("resolv"), std::string::npos) << said[0];
  }
  EXPECT_EQ(output.text(),
            "Playing stream from URL: " + url + "\nStopping stream from URL: " + url + "\n");
}

INSTANTIATE_TEST_SUITE_P(Stations, FailureLinesTest, ::testing::ValuesIn(failing_stations()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Texts that are still no URI once read the way a user means them: the line
// names the station without the white space around it, and what was tried.
struct NoUri {
  const char *name;
  const char *text;
  // The text without its outer white space, which may leave nothing: the Blank row expects the
  // line "Station : invalid URI """.
  const char *station;
  const char *words;
};
void PrintTo(const NoUri &n, std::ostream *out) { *out << n.name; }

class NoUriLineTest : public StationWindowTest, public ::testing::WithParamInterface<NoUri> {
 protected:
  PrinterrCapture lines;
};

// Standard error has the trimmed name, standard output the text exactly as added: for RelativePath
// the click's line ends in two line feeds, one from the text and one from the print.
TEST_P(NoUriLineTest, SaysWhatWasTried) {
  const NoUri &param = GetParam();
  add_station(param.text);
  Stream *stream = station(0);
  output.clear();

  click_play(stream);
  EXPECT_TRUE(lines.wait_for_station_line(param.station, line_timeout_ms))
      << "nothing said for " << testing::PrintToString(std::string(param.text));
  click_stop(stream);
  EXPECT_EQ(lines.station_lines(param.station),
            std::vector<std::string>{std::string("Station ") + param.station + ": " + param.words});
  EXPECT_EQ(output.text(), std::string("Playing stream from URL: ") + param.text +
                               "\nStopping stream from URL: " + param.text + "\n");
}

// localhost:8000/x parses as a URI whose scheme is localhost, so it fails for want of a source
// plugin, while the other three have no scheme and are invalid.
INSTANTIATE_TEST_SUITE_P(
    Texts, NoUriLineTest,
    ::testing::Values(NoUri{"RelativePath", " music/song.mp3\n", "music/song.mp3",
                            "invalid URI \"music/song.mp3\""},
                      NoUri{"Words", "\tjust some words \r\n", "just some words",
                            "invalid URI \"just some words\""},
                      NoUri{"Blank", " \t ", "", "invalid URI \"\""},
                      NoUri{"HostWithoutDot", " localhost:8000/x\n", "localhost:8000/x",
                            "a GStreamer plugin is missing: LOCALHOST protocol source"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class WorkingStationTest : public StationWindowTest {
 protected:
  PrinterrCapture lines;
};

TEST_F(WorkingStationTest, SaysNothingWhilePlayingNorAtStop) {
  ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
  const std::string url = lab_stream_url(440);
  add_station(url);
  click_play(station(0));
  std::string heard;
  // Hearing the tone first shows that the station really plays; a player that never started could
  // also say nothing and pass the last check.
  EXPECT_TRUE(wait_for_tones({440}, {}, 20000, &heard)) << heard;
  // Playing a while, through buffering and tags.
  EXPECT_TRUE(wait_for_tones({440}, {}, 20000, &heard)) << heard;
  click_stop(station(0));
  // This second Play is stopped at once, without waiting for sound, so a player still starting up
  // has to go down quietly as well.
  click_play(station(0));
  click_stop(station(0));
  // front() runs only when the check fails, so it is not called on an empty vector.
  EXPECT_TRUE(lines.station_lines(url).empty()) << lines.station_lines(url).front();
}

}  // namespace
