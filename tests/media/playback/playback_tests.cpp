// Play and Stop with real sound: run inside tests/harness/soundlab, which
// supplies a private sound server and live tone stations.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "playback_helpers.h"
#include "sound_probe.h"
#include "station_file/station_file.h"
#include "station_file/station_xml.h"
#include "test_support.h"
#include "window/station_rows.h"

namespace {

using namespace kaldo_test;

// Bounds that only catch hangs or sound that never comes.
constexpr int kSoundTimeoutMs = 15000;
// Seconds allowed for one click, whose handlers run to their end before gtk_button_clicked
// returns.
constexpr int kHandlerSeconds = 20;

std::string playing_line(const std::string &url) {
  return "Playing stream from URL: " + url + "\n";
}
std::string stopping_line(const std::string &url) {
  return "Stopping stream from URL: " + url + "\n";
}

class PlaybackTest : public StationWindowTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so nothing plays outside the lab.
  void SetUp() override {
    ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
    StationWindowTest::SetUp();
  }

  // Adds a row and returns its record; the entry's output is not kept.
  Stream *add_row(const std::string &url) {
    add_station(url);
    output.clear();
    return station(station_count() - 1);
  }

  void play(Stream *stream) {
    // The watchdog spans the click alone: its destructor disarms it at the closing brace, so
    // waiting for sound afterwards does not count towards the 20 s.
    Watchdog watchdog("Play on " + std::string(stream->url), kHandlerSeconds);
    click_play(stream);
  }
  void stop(Stream *stream) {
    Watchdog watchdog("Stop on " + std::string(stream->url), kHandlerSeconds);
    click_stop(stream);
  }

  void expect_heard(const std::set<int> &present, const std::set<int> &absent) {
    std::string last;
    EXPECT_TRUE(wait_for_tones(present, absent, kSoundTimeoutMs, &last)) << "last heard: " << last;
  }
  // After a Stop the sound must be gone at once: a short pause, then one
  // window, no retries.
  void expect_silence_now() {
    // The main loop turns for 300 ms before the 500 ms recording, so sound that lasts beyond the
    // pause fails the test, where a retry would hide a slow stop.
    pump_main_loop(300);
    const Recording recording = record_monitor(500);
    EXPECT_TRUE(is_silent(recording)) << describe(recording, lab_tones());
  }
};

struct ToneStation {
  int frequency;
  const char *format;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const ToneStation &station, std::ostream *out) {
  *out << station.frequency << " Hz " << station.format;
}

class LiveStationTest : public PlaybackTest, public ::testing::WithParamInterface<ToneStation> {};

TEST_P(LiveStationTest, PlayIsHeardAndStopSilencesIt) {
  const int tone = GetParam().frequency;
  const std::string url = lab_stream_url(tone);
  ASSERT_FALSE(url.empty()) << "the lab has no " << tone << " Hz station";
  // With the station's own tone taken out, the rest must be absent: in the 440 Hz case a sounding
  // 660 Hz station fails the check.
  std::set<int> others = lab_tones();
  others.erase(tone);

  Stream *stream = add_row(url);
  const std::string file_before = read_file(scratch.file(station_file_name));
  struct stat stat_before {};
  ASSERT_EQ(stat(station_file_name, &stat_before), 0);
  // A tone left from earlier would let the hearing check pass without this Play.
  ASSERT_TRUE(wait_for_silence(kSoundTimeoutMs)) << "the lab is not silent to begin with";

  play(stream);
  EXPECT_EQ(output.text(), playing_line(url));
  ASSERT_NE(stream->pipeline, nullptr);
  ReleaseWatch player(stream->pipeline);
  expect_heard({tone}, others);

  stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  EXPECT_TRUE(player.released()) << "Stop left the player alive";
  expect_silence_now();

  // A second Stop has no player left to stop: its line only.
  stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  EXPECT_EQ(output.text(), playing_line(url) + stopping_line(url) + stopping_line(url));

  // Playback touches neither the station file nor the window.
  struct stat stat_after {};
  ASSERT_EQ(stat(station_file_name, &stat_after), 0);
  EXPECT_EQ(read_file(scratch.file(station_file_name)), file_before);
  // A new inode shows a file replaced by rename, and the two parts of the modification time show
  // one rewritten in place with the same bytes, which comparing the text cannot.
  EXPECT_EQ(stat_after.st_ino, stat_before.st_ino);
  EXPECT_EQ(stat_after.st_mtim.tv_nsec, stat_before.st_mtim.tv_nsec);
  EXPECT_EQ(stat_after.st_mtim.tv_sec, stat_before.st_mtim.tv_sec);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(gtk_widget_get_sensitive(stream->play_button));
  EXPECT_TRUE(gtk_widget_get_sensitive(stream->stop_button));
}

// The lambda's result ends the test's name, as in
// Formats/LiveStationTest.PlayIsHeardAndStopSilencesIt/mp3, so a further station needs a format
// text not yet used, made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Formats, LiveStationTest,
                         ::testing::Values(ToneStation{440, "mp3"}, ToneStation{660, "ogg"}),
                         [](const auto &p) { return std::string(p.param.format); });

TEST_F(PlaybackTest, TwoRowsPlayTogetherAndStopOnOneLeavesTheOther) {
  Stream *a = add_row(lab_stream_url(440));
  Stream *b = add_row(lab_stream_url(660));

  play(a);
  play(b);
  ASSERT_NE(a->pipeline, nullptr);
  ASSERT_NE(b->pipeline, nullptr);
  EXPECT_NE(a->pipeline, b->pipeline);
  expect_heard({440, 660}, {});

  ReleaseWatch player_a(a->pipeline);
  ReleaseWatch player_b(b->pipeline);
  stop(a);
  EXPECT_EQ(a->pipeline, nullptr);
  EXPECT_TRUE(player_a.released());
  EXPECT_FALSE(player_b.released());
  EXPECT_NE(b->pipeline, nullptr);
  // The 660 Hz row plays on, alone.
  expect_heard({660}, {440});

  stop(b);
  expect_silence_now();
  EXPECT_EQ(output.text(), playing_line(a->url) + playing_line(b->url) + stopping_line(a->url) +
                               stopping_line(b->url));
}

// A long list: the playing station's row is scrolled far away and leaves it
// (to serve another station, whose Stop then leaves this one playing), the
// station plays on, and the row it has again when it comes back stops it.
TEST_F(PlaybackTest, PlaysOnWhileItsRowIsDroppedAndTheRebuiltRowStopsIt) {
  const std::string url = lab_stream_url(440);
  std::set<int> others = lab_tones();
  others.erase(440);
  Stream *playing = add_row(url);
  // The loop adds 999 rows to the first, 1000 in all. Zero-filled records start with null button
  // and player pointers, and the URL is a GLib copy because the temporary string ends with its
  // statement.
  for (int i = 1; i < 1000; ++i) {
    auto *stream = g_new0(Stream, 1);
    stream->url = g_strdup(("http://127.0.0.1:1/idle-" + std::to_string(i)).c_str());
    stream->location = g_strdup("Unknown Location");
    append_station_row(stream);
    show_station_row(stream);
  }
  GtkAdjustment *scroll =
      gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(main_box)));
  const auto wait_until = [](const std::function<bool()> &done, const char *what) {
    // Monotonic time is in microseconds: 15000 ms times 1000 gives a limit of 15 s. Polling turns
    // the main loop, so pending layout and scroll work can run, and the final EXPECT tests the
    // condition afresh and lets the test continue.
    const gint64 until = g_get_monotonic_time() + kSoundTimeoutMs * G_TIME_SPAN_MILLISECOND;
    while (!done() && g_get_monotonic_time() < until) pump_main_loop(10);
    EXPECT_TRUE(done()) << "timed out waiting for " << what;
  };
  wait_until([playing] { return playing->play_button != nullptr &&
                                gtk_widget_get_mapped(playing->play_button); },
             "the first row on screen");

  // Clicked directly, as click_play would build a row itself and hide whether the list had made
  // one.
  gtk_button_clicked(GTK_BUTTON(playing->play_button));
  ASSERT_NE(playing->pipeline, nullptr);
  GstElement *player = playing->pipeline;
  ReleaseWatch watch(player);
  expect_heard({440}, others);

  gpointer old_row = gtk_widget_get_parent(playing->play_button);
  // GObject sets old_row to null if the row widget is destroyed; a widget kept for reuse leaves it
  // set. Both outcomes are accepted below.
  g_object_add_weak_pointer(G_OBJECT(old_row), &old_row);
  // GTK clamps this to upper minus the page size, which is the end of the list.
  gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
  wait_until([playing] { return playing->play_button == nullptr; }, "the first row to be dropped");
  EXPECT_EQ(playing->pipeline, player);
  EXPECT_FALSE(watch.released());
  expect_heard({440}, others);
  // A row that serves another station now acts on that one alone.
  std::string other_stop;
  if (old_row != nullptr) {
    GList *buttons = gtk_container_get_children(GTK_CONTAINER(old_row));
    // The row's second child, index 1, has to be its Stop button. The list belongs to the caller,
    // the widgets in it do not.
    gtk_button_clicked(GTK_BUTTON(g_list_nth_data(buttons, 1)));
    g_list_free(buttons);
    EXPECT_EQ(playing->pipeline, player);
    EXPECT_FALSE(watch.released());
    // Output has not been cleared since the Play, so cutting off that first line leaves what the
    // other row's Stop printed, to be put back in the final comparison.
    other_stop = output.text().substr(playing_line(url).size());
    EXPECT_NE(other_stop.find("/idle-"), std::string::npos) << other_stop;
    // old_row is a local variable, so its address must be unregistered before it goes out of
    // scope; if it is already null, GObject has dropped the registration.
    g_object_remove_weak_pointer(G_OBJECT(old_row), &old_row);
  }

  gtk_adjustment_set_value(scroll, 0);
  wait_until([playing] { return playing->stop_button != nullptr &&
                                gtk_widget_get_mapped(playing->stop_button); },
             "the first row back on screen");
  gtk_button_clicked(GTK_BUTTON(playing->stop_button));
  EXPECT_EQ(playing->pipeline, nullptr);
  EXPECT_TRUE(watch.released()) << "Stop left the player alive";
  expect_silence_now();
  EXPECT_EQ(output.text(), playing_line(url) + other_stop + stopping_line(url));
}

TEST_F(PlaybackTest, TwoRowsOfOneStationHaveTheirOwnPlayers) {
  const std::string url = lab_stream_url(440);
  Stream *a = add_row(url);
  Stream *b = add_row(url);

  play(a);
  play(b);
  ASSERT_NE(a->pipeline, nullptr);
  ASSERT_NE(b->pipeline, nullptr);
  EXPECT_NE(a->pipeline, b->pipeline);
  // One player or two sound alike here, so the differing pointers above prove the second player,
  // and the tone after the first Stop proves that b's was left running.
  expect_heard({440}, {660});

  stop(a);
  ASSERT_NE(b->pipeline, nullptr);
  expect_heard({440}, {660});

  stop(b);
  expect_silence_now();
}

TEST_F(PlaybackTest, SecondPlayRestartsTheRowAndOneStopSilencesIt) {
  const std::string url = lab_stream_url(440);
  Stream *stream = add_row(url);

  play(stream);
  expect_heard({440}, {});
  // A watch is needed because a new player could be allocated at the old address, which would make
  // a pointer comparison misleading.
  ReleaseWatch first(stream->pipeline);

  play(stream);
  // The first player is gone, not left playing with no button to stop it.
  EXPECT_TRUE(first.released());
  ASSERT_NE(stream->pipeline, nullptr);
  expect_heard({440}, {});

  stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  expect_silence_now();
  // Two Play lines and one Stop line: replacing the first player must not print a Stop of its own.
  EXPECT_EQ(output.text(), playing_line(url) + playing_line(url) + stopping_line(url));
}

TEST_F(PlaybackTest, PlayAfterStopPlaysAgain) {
  const std::string url = lab_stream_url(660);
  Stream *stream = add_row(url);

  play(stream);
  expect_heard({660}, {});
  stop(stream);
  expect_silence_now();

  play(stream);
  ASSERT_NE(stream->pipeline, nullptr);
  expect_heard({660}, {});
  stop(stream);
  expect_silence_now();
  EXPECT_EQ(output.text(),
            playing_line(url) + stopping_line(url) + playing_line(url) + stopping_line(url));
}

// A local file, given as its URI or as a plain path as typed or pasted.
TEST_F(PlaybackTest, LocalFilePlays) {
  // A tone of its own, so that it cannot be mistaken for a lab station.
  const std::string path = scratch.file("tone 550 #1.wav");
  // The single quotes keep the shell from splitting the name at its spaces. The tone lasts 30 s,
  // longer than the 15 s a hearing check may take.
  const std::string command = "sox -q -n -r 44100 -c 2 '" + path + "' synth 30 sine 550 vol 0.2";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The path must be absolute, or the result is null. A space becomes %20 and # becomes %23, so
  // the URI ends in tone%20550%20%231.wav.
  gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  const std::string file_uri = uri;
  g_free(uri);

  for (const std::string &url : {file_uri, path, "  " + path + " \n"}) {
    SCOPED_TRACE(testing::PrintToString(url));
    Stream *stream = add_row(url);
    play(stream);
    EXPECT_EQ(output.text(), playing_line(url));
    expect_heard({550}, {440, 660});
    stop(stream);
    expect_silence_now();
    EXPECT_STREQ(stream->url, url.c_str());
    output.clear();
  }
}

TEST_F(PlaybackTest, RowReadFromTheStationFilePlays) {
  const std::string url = lab_stream_url(440);
  write_file(scratch.file(station_file_name),
             format_station_file({StationFields{url, "Somewhere", 1.5, -2.5}}));
  load_streams_from_xml();
  ASSERT_EQ(station_count(), 1);
  Stream *stream = station(0);
  EXPECT_EQ(stream->pipeline, nullptr);
  output.clear();

  play(stream);
  expect_heard({440}, {660});
  stop(stream);
  expect_silence_now();
  EXPECT_EQ(output.text(), playing_line(url) + stopping_line(url));
}

// Texts that are printed exactly as typed, and the URI the player gets for
// each (null: the text itself). %d is a port that refuses connections, so
// none of them plays.
const struct {
  // The texts in both members are printf formats with one %d, so a literal percent is doubled:
  // %%20already becomes %20already.
  const char *typed;
  const char *played;
} kOddUrls[] = {
    {"http://127.0.0.1:%d/a b/c  d.mp3", nullptr},
    {"http://127.0.0.1:%d/\"double\" and 'single' quotes.ogg", nullptr},
    {"http://127.0.0.1:%d/x?a=1&b=2;c=<3>&d=%%41#frag ment", nullptr},
    {"  http://127.0.0.1:%d/leading and trailing blanks  ",
     "http://127.0.0.1:%d/leading and trailing blanks"},
    {"\thttp://127.0.0.1:%d/pasted with a line break\r\n",
     "http://127.0.0.1:%d/pasted with a line break"},
    {"127.0.0.1:%d/no scheme", "http://127.0.0.1:%d/no scheme"},
    {"http://127.0.0.1:%d/%%20already%%2Fescaped%%", nullptr},
    {"http://127.0.0.1:%d/\xc3\xbc"
     "n\xc3\xaf"
     "c\xc3\xb6"
     "d\xc3\xa9 \xe2\x98\x83",
     nullptr},
    {"http://user:p@ss@127.0.0.1:%d/\\back\\slash\\ `tick` $HOME !*()[]{}|^~", nullptr},
};

TEST_F(PlaybackTest, TextIsPrintedAsTypedAndThePlayerGetsWhatItMeans) {
  // Held through the whole loop: as long as the port stays bound, no other program can listen
  // there and answer.
  LoopbackSocket refusing(false);
  for (const auto &odd : kOddUrls) {
    gchar *formatted = g_strdup_printf(odd.typed, refusing.port());
    const std::string url = formatted;
    g_free(formatted);
    formatted = g_strdup_printf(odd.played != nullptr ? odd.played : odd.typed, refusing.port());
    const std::string played = formatted;
    g_free(formatted);
    SCOPED_TRACE(testing::PrintToString(url));
    Stream *stream = add_row(url);
    ASSERT_STREQ(stream->url, url.c_str());

    play(stream);
    EXPECT_EQ(output.text(), playing_line(url));
    ASSERT_NE(stream->pipeline, nullptr);
    EXPECT_EQ(player_uri(stream->pipeline), played);
    EXPECT_STREQ(stream->url, url.c_str());

    stop(stream);
    EXPECT_EQ(output.text(), playing_line(url) + stopping_line(url));
    EXPECT_EQ(stream->pipeline, nullptr);
    output.clear();
  }
}

struct Unplayable {
  const char *name;
  const char *url;  // %d: the port of the case's socket or of the lab's server
  // Selects the port put into url; the kNone texts have no %d, and printf ignores the extra
  // argument.
  enum Port { kNone, kRefusing, kSilent, kIcecast } port;
};
void PrintTo(const Unplayable &param, std::ostream *out) { *out << param.url; }

class UnplayableUrlTest : public PlaybackTest, public ::testing::WithParamInterface<Unplayable> {};

TEST_P(UnplayableUrlTest, PlayPrintsOnlyItsLineAndStopReleases) {
  const Unplayable &param = GetParam();
  LoopbackSocket refusing(false);
  // Both sockets live until the test ends, so a silent connection stays open and unanswered during
  // the Stop as well.
  LoopbackSocket silent(true);
  int port = 0;
  switch (param.port) {
    case Unplayable::kNone:
      break;
    case Unplayable::kRefusing:
      port = refusing.port();
      break;
    case Unplayable::kSilent:
      port = silent.port();
      break;
    case Unplayable::kIcecast:
      port = std::atoi(g_getenv("KALDO_TEST_ICECAST_PORT"));
      break;
  }
  gchar *formatted = g_strdup_printf(param.url, port);
  const std::string url = formatted;
  g_free(formatted);

  Stream *stream = add_row(url);
  play(stream);
  EXPECT_EQ(output.text(), playing_line(url));
  // The record holds its player though nothing can play.
  ASSERT_NE(stream->pipeline, nullptr);
  ReleaseWatch player(stream->pipeline);

  int worst_gap_ms = 0;
  // Turning the loop for 2 s gives the player's errors time to arrive before output is checked.
  // Ticks are due every 20 ms, so a gap above 5000 ms means that the loop was blocked.
  EXPECT_TRUE(main_loop_keeps_answering(2000, 5000, &worst_gap_ms))
      << "main loop stalled for " << worst_gap_ms << " ms";
  const Recording recording = record_monitor(500);
  EXPECT_TRUE(is_silent(recording)) << describe(recording, lab_tones());
  EXPECT_EQ(output.text(), playing_line(url)) << "the player's failure must not be printed";

  stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  EXPECT_TRUE(player.released()) << "Stop left the player alive";
  EXPECT_EQ(output.text(), playing_line(url) + stopping_line(url));
  // The loop turns again after the release, so a callback left behind by the player would run
  // here, within the test.
  EXPECT_TRUE(main_loop_keeps_answering(300, 5000, &worst_gap_ms))
      << "main loop stalled for " << worst_gap_ms << " ms";
}

// Covers failures at connecting, in the server's reply, in the content, while waiting, and before
// there is any connection at all. In a new case, the Port value must match whether the text holds
// %d.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnplayableUrlTest,
    ::testing::Values(
        Unplayable{"NothingListening", "http://127.0.0.1:%d/tone.mp3", Unplayable::kRefusing},
        Unplayable{"NotFound", "http://127.0.0.1:%d/no-such-mount.mp3", Unplayable::kIcecast},
        Unplayable{"NotAudio", "http://127.0.0.1:%d/status-json.xsl", Unplayable::kIcecast},
        Unplayable{"NeverAnswers", "http://127.0.0.1:%d/tone.mp3", Unplayable::kSilent},
        Unplayable{"PlainText", "just some words, not a URI", Unplayable::kNone},
        Unplayable{"BarePath", "/no/such/dir/tone.mp3", Unplayable::kNone},
        Unplayable{"UnknownScheme", "kaldo-no-such-scheme://127.0.0.1/tone", Unplayable::kNone},
        Unplayable{"MissingFile", "file:///no/such/dir/tone.mp3", Unplayable::kNone}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
