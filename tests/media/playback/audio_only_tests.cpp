// Streams that carry video beside their sound, played directly and as a
// playlist's entry: the sound is heard, no picture is decoded or shown, the
// station beside it plays on, and Stop frees the player. A stream with video
// only is silent and says so.
#include <string>
#include <vector>

#include "glue.h"
#include "playback_helpers.h"
#include "sound_probe.h"
#include "station_lines.h"
#include "test_support.h"

namespace {

using namespace kaldo_test;

// The tone of the station played first, asked for again at each stage: a player that disturbs its
// neighbour shows up as this tone going missing.
constexpr int beside = 440;
constexpr int sound_timeout_ms = 20000;

// One stream to play: path is the file's name on the media server and tone what must be heard from
// it. The name becomes part of the test's name, so it has to be letters and digits and differ
// within a suite.
struct VideoStation {
  const char *name;
  const char *path;
  int tone;
};

std::string describe(const VideoStation &station) { return station.name; }

// Elements of the player that decode or show pictures.
std::vector<std::string> picture_elements(GstElement *player) {
  std::vector<std::string> found;
  GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(player));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory *factory = gst_element_get_factory(element);
    // Element kinds and media kinds are matched as two groups, and a factory has to fit both: here
    // a decoder that handles video or images. An audio decoder matches neither mask.
    const auto decodes = GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO |
                         GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE;
    const auto shows = GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO;
    // An element that no factory made has none to ask and is passed over.
    if (factory != nullptr && (gst_element_factory_list_is_type(factory, decodes) ||
                               gst_element_factory_list_is_type(factory, shows)))
      found.push_back(GST_OBJECT_NAME(factory));
    // Drops the reference to the element, so that the same value can take the next one. The name
    // was copied into a string before this.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

// Looks the bits up by nickname in the player's own flags class, so no numeric value is written
// here. An unknown nickname fails the test as well as adding no bit; otherwise a misspelt one
// would make a check for cleared flags pass for nothing.
guint flag_bits(GstElement *player, const std::vector<const char *> &nicks) {
  GParamSpec *flags_property = g_object_class_find_property(G_OBJECT_GET_CLASS(player), "flags");
  guint bits = 0;
  for (const char *nick : nicks) {
    const GFlagsValue *value =
        g_flags_get_value_by_nick(G_PARAM_SPEC_FLAGS(flags_property)->flags_class, nick);
    EXPECT_NE(value, nullptr) << nick;
    if (value != nullptr) bits |= value->value;
  }
  return bits;
}

guint flags_of(GstElement *player) {
  guint flags = 0;
  g_object_get(player, "flags", &flags, nullptr);
  return flags;
}

// The second parameter tells whether the stream is opened directly (false) or through a playlist
// that names it (true).
class VideoStreamTest : public StationWindowTest,
                        public ::testing::WithParamInterface<std::tuple<VideoStation, bool>> {
 protected:
  void SetUp() override {
    StationWindowTest::SetUp();
    ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
    std::string error;
    media = MediaServer::get(&error);
    ASSERT_NE(media, nullptr) << error;
  }

  const MediaServer *media = nullptr;
  PrinterrCapture lines;
};

TEST_F(StationWindowTest, PlayersAskForSoundOnlyAndKeepTheOtherDefaults) {
  // Nothing needs to answer at this address: the test reads the properties that the player has
  // straight after the click.
  add_station("http://127.0.0.1:9/never-played.mp3");
  click_play(station(0));
  GstElement *player = station(0)->pipeline;
  ASSERT_NE(player, nullptr);
  glue::GstElement_ptr fresh(
      GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("playbin", nullptr))));
  const guint pictures = flag_bits(
      player, {"video", "native-video", "text", "vis", "deinterlace", "soft-colorbalance"});
  const guint sound = flag_bits(player, {"audio", "soft-volume"});
  EXPECT_EQ(flags_of(player) & pictures, 0u);
  EXPECT_EQ(flags_of(player) & sound, sound);
  // With the picture bits set on both sides, just the other flags are compared. Where playbin
  // defaults to 0x617 and the pictures' mask is 0x64d, a player with 0x12 gives 0x65f on either
  // side.
  EXPECT_EQ(flags_of(player) | pictures, flags_of(fresh.get()) | pictures)
      << "a flag other than the pictures' changed";
  GstElement *video_sink = nullptr;
  // The getter hands out a reference of its own, which has to be dropped below.
  g_object_get(player, "video-sink", &video_sink, nullptr);
  EXPECT_NE(video_sink, nullptr) << "playbin would try out video sinks of its own";
  if (video_sink != nullptr) gst_object_unref(video_sink);
  click_stop(station(0));
}

TEST_F(StationWindowTest, TheVideoSinkTakesCodedPicturesAndNothingElse) {
  add_station("http://127.0.0.1:9/never-played.mp4");
  click_play(station(0));
  ASSERT_NE(station(0)->pipeline, nullptr);
  GstElement *video_sink = nullptr;
  g_object_get(station(0)->pipeline, "video-sink", &video_sink, nullptr);
  ASSERT_NE(video_sink, nullptr);
  glue::GstPad_ptr sink_pad(gst_element_get_static_pad(video_sink, "sink"));
  ASSERT_NE(sink_pad, nullptr);
  // Taken: playbin stops before any decoder. Refused: a decoder's output,
  // and what is not a picture.
  const struct {
    const char *caps;
    bool taken;
  } cases[] = {
      {"video/x-h264, stream-format=(string)avc, alignment=(string)au", true},
      {"video/x-wmv, wmvversion=(int)2", true},
      {"video/mpeg, mpegversion=(int)4, systemstream=(boolean)false", true},
      {"image/jpeg", true},
      {"video/x-raw, format=(string)I420, width=(int)160, height=(int)120", false},
      {"audio/mpeg, mpegversion=(int)4", false},
      {"text/x-raw, format=(string)utf8", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.caps);
    glue::GstCaps_ptr caps(gst_caps_from_string(c.caps));
    // The pad is asked directly, so no data has to flow for an answer.
    EXPECT_EQ(static_cast<bool>(gst_pad_query_accept_caps(sink_pad.get(), caps.get())), c.taken);
  }
  gst_object_unref(video_sink);
  click_stop(station(0));
}

TEST_P(VideoStreamTest, SoundPlaysBesideAnotherStationAndStopFreesIt) {
  const auto &[video, as_entry] = GetParam();
  const std::string other = lab_stream_url(beside);
  const std::string url = media->url(std::string(as_entry ? "/pls/" : "/") + video.path);
  add_station(other);
  add_station(url);
  Stream *first = station(0);
  Stream *second = station(1);
  std::string heard;

  click_play(first);
  // The first station must be heard before the second starts, so that a tone missing later can be
  // put down to the second.
  ASSERT_TRUE(wait_for_tones({beside}, {}, sound_timeout_ms, &heard)) << heard;
  click_play(second);
  EXPECT_TRUE(wait_for_tones({beside, video.tone}, {}, sound_timeout_ms, &heard)) << heard;
  ASSERT_NE(second->pipeline, nullptr);
  // Looked at once the video's tone has been waited for: playbin adds its decoders as it learns
  // what the stream holds, and an earlier look could find no picture element simply because none
  // had been added yet.
  const std::vector<std::string> pictures = picture_elements(second->pipeline);
  EXPECT_TRUE(pictures.empty()) << "decodes or shows pictures: "
                                << testing::PrintToString(pictures);

  // Set up before Stop, which clears the record's pipeline and leaves nothing to watch.
  ReleaseWatch watch(second->pipeline);
  click_stop(second);
  EXPECT_EQ(second->pipeline, nullptr);
  EXPECT_TRUE(watch.released()) << "Stop left the player alive";
  // The stopped station's tone must go while the other's stays.
  EXPECT_TRUE(wait_for_tones({beside}, {video.tone}, sound_timeout_ms, &heard)) << heard;
  click_stop(first);
  // The message after << is evaluated just when the expectation fails, that is when there is a
  // line, so front() is not called on an empty list.
  EXPECT_TRUE(lines.station_lines(url).empty()) << lines.station_lines(url).front();
  EXPECT_TRUE(lines.station_lines(other).empty()) << lines.station_lines(other).front();
}

// Two containers, each direct and as an entry, make four tests, with names such as
// H264AacMp4Direct and H264AacMp4AsPlaylistEntry.
INSTANTIATE_TEST_SUITE_P(
    Containers, VideoStreamTest,
    ::testing::Combine(::testing::Values(VideoStation{"H264AacMp4", "av.mp4", 1000},
                                         VideoStation{"Wmv2WmaAsf", "av.asf", 1300}),
                       ::testing::Bool()),
    [](const auto &param_info) {
      return describe(std::get<0>(param_info.param)) +
             (std::get<1>(param_info.param) ? "AsPlaylistEntry" : "Direct");
    });

// A suite of its own, because a parameterized test runs with every instantiation of its suite:
// under the parent's name, a stream without sound would also go through the test that waits for
// its tone.
class VideoOnlyTest : public VideoStreamTest {};

TEST_P(VideoOnlyTest, IsSilentAndSaysSoWhileTheOtherPlaysOn) {
  const bool as_entry = std::get<1>(GetParam());
  const std::string other = lab_stream_url(beside);
  const std::string url = media->url(as_entry ? "/pls/video.mp4" : "/video.mp4");
  add_station(other);
  add_station(url);
  std::string heard;
  click_play(station(0));
  ASSERT_TRUE(wait_for_tones({beside}, {}, sound_timeout_ms, &heard)) << heard;

  click_play(station(1));
  ASSERT_TRUE(lines.wait_for_station_line(url, sound_timeout_ms)) << "no line for " << url;
  // Checked after the line has come, so it covers the time when the silent station has already
  // given its report.
  EXPECT_TRUE(wait_for_tones({beside}, {}, sound_timeout_ms, &heard)) << heard;
  // The report alone does not take the player away; it is still there for Stop to free.
  ASSERT_NE(station(1)->pipeline, nullptr);
  EXPECT_TRUE(picture_elements(station(1)->pipeline).empty());
  ReleaseWatch watch(station(1)->pipeline);
  click_stop(station(1));
  EXPECT_TRUE(watch.released()) << "Stop left the player alive";
  click_stop(station(0));
  // Compared as a whole list, after Stop: a second line for this station, or other wording, fails
  // too.
  EXPECT_EQ(lines.station_lines(url),
            std::vector<std::string>{"Station " + url +
                                     ": no sound in the stream (it holds only video or other "
                                     "data)"});
}

// The path and tone are left blank because the test builds its own address and expects no tone
// from it.
INSTANTIATE_TEST_SUITE_P(Containers, VideoOnlyTest,
                         ::testing::Combine(::testing::Values(VideoStation{"H264Mp4", "", 0}),
                                            ::testing::Bool()),
                         [](const auto &param_info) {
                           return std::string(std::get<1>(param_info.param) ? "AsPlaylistEntry"
                                                                            : "Direct");
                         });

}  // namespace
