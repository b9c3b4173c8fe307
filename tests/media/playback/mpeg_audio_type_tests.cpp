// Recognising MPEG audio wherever a stream starts, and nothing else: the
// chain of frame headers on made-up frames; the type finder on real encoder
// output from every offset, and on the formats that keep their own finders,
// which must type as they did before the program's finder was registered.
#include <gst/base/gsttypefindhelper.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_plugin.h"
#include "media/mpeg_audio.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Made-up frames

// A frame of MPEG-1 layer III, 128 kbit/s, 44.1 kHz, joint stereo: 417 bytes,
// or 418 with padding.
std::string mp3_frame(bool padded = false, unsigned char rate_bits = 0) {
  std::string frame(padded ? 418 : 417, '\x55');
  frame[0] = '\xff';
  frame[1] = '\xfb';
  frame[2] = static_cast<char>(0x90 | (rate_bits << 2) | (padded ? 2 : 0));
  frame[3] = '\x64';
  return frame;
}

std::string frames(const std::string &one, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += one;
  return out;
}

// A frame with the given header bytes and a length to match it.
std::string frame_of(unsigned char b1, unsigned char b2, unsigned char b3) {
  std::string header = {'\xff', static_cast<char>(b1), static_cast<char>(b2),
                        static_cast<char>(b3)};
  const auto parsed = parse_mpeg_audio_header(header);
  std::string frame = header + std::string(parsed ? parsed->frame_bytes - 4 : 100, '\x33');
  return frame;
}

TEST(MpegAudioChainTest, FindsAChainOnlyWhereOneIsBeyondDoubt) {
  const std::string run = frames(mp3_frame(), 12);
  // The tail of a frame that subtitle finders take for LRC: "[" and no line
  // feed for 128 bytes.
  const std::string lrc_tail = "[" + std::string(200, 'x');
  const std::string mp2_frame = frame_of(0xfd, 0x94, 0x04);  // MPEG-1 layer II, 160k, 48k
  const std::string mp1_frame = frame_of(0xff, 0x90, 0x04);  // MPEG-1 layer I, 288k, 44.1k
  const std::string lsf_frame = frame_of(0xf3, 0x84, 0xc4);  // MPEG-2 layer III, 64k, 24k, mono
  const std::string mpeg25_frame = frame_of(0xe3, 0x48, 0xc4);  // MPEG-2.5 layer III, 32k, 8k
  const std::string adts(7, '\0');

  const struct {
    const char *name;
    std::string head;
    int layer;  // 0: no chain
    std::size_t offset;
  } cases[] = {
      {"starts at a frame", run, 3, 0},
      {"starts inside a frame", run.substr(100), 3, 317},
      {"starts one byte into a frame", run.substr(1), 3, 416},
      {"starts at a subtitle-like tail", lrc_tail + run, 3, 201},
      {"padded and unpadded frames", frames(mp3_frame(true) + mp3_frame(), 5), 3, 0},
      {"last frame cut off", run.substr(0, 417 * 3 + 10), 3, 0},
      {"last header cut off", run.substr(0, 417 * 3 + 2), 3, 0},
      {"three frames exactly", run.substr(0, 417 * 3), 3, 0},
      {"layer II", frames(mp2_frame, 6), 2, 0},
      {"layer I", frames(mp1_frame, 10), 1, 0},
      {"MPEG-2 layer III", frames(lsf_frame, 10), 3, 0},
      {"MPEG-2.5 layer III", frames(mpeg25_frame, 10), 3, 0},
      {"two frames only", run.substr(0, 417 * 2), 0, 0},
      {"a header that breaks the chain", run.substr(0, 417 * 4) + "\xff\x00\x00\x00" + run, 0, 0},
      {"the last header cut off wrong", run.substr(0, 417 * 3) + "\xff\x1b", 0, 0},
      {"the sample rate changes",
       frames(mp3_frame(), 3) + frames(mp3_frame(false, 1), 3), 0, 0},
      {"more before the first frame than a frame holds", std::string(2000, 'x') + run, 0, 0},
      {"free format", frames(frame_of(0xfb, 0x04, 0x64), 6), 0, 0},
      {"reserved layer (AAC ADTS)", frames(frame_of(0xf1, 0x50, 0x80) + adts, 6), 0, 0},
      {"reserved emphasis", frames(frame_of(0xfb, 0x90, 0x66), 6), 0, 0},
      {"ID3 tag before the frames", "ID3\x04" + std::string(20, '\0') + run, 0, 0},
      {"Ogg page", "OggS" + run, 0, 0},
      {"RIFF", "RIFF" + run, 0, 0},
      {"MP4 box before a run of frames",
       std::string("\0\0\0\x18" "ftypisom", 12) + std::string(12, '\0') + run, 0, 0},
      {"MPEG program stream pack", std::string("\0\0\1\xba", 4) + run, 0, 0},
      {"nothing", "", 0, 0},
      {"text", std::string(4096, 'a'), 0, 0},
      {"all ones", std::string(4096, '\xff'), 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto chain = find_mpeg_audio_chain(c.head);
    if (c.layer == 0) {
      EXPECT_FALSE(chain.has_value());
      continue;
    }
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->first.layer, c.layer);
    EXPECT_EQ(chain->offset, c.offset);
    EXPECT_GE(chain->frames, mpeg_audio_certain_frames);
  }
}

TEST(MpegAudioChainTest, JudgesTheHeadAloneNotTheBytesAfterIt) {
  // A type finder's window ends where the head ends: what lies past it must
  // not change the answer. Each head is the start of a longer buffer whose
  // bytes after the head would make it look like a transport stream.
  const std::string low_rate = frame_of(0xe3, 0x18, 0xc4);  // MPEG-2.5 layer III, 8k, 8k: 72 bytes
  const struct {
    const char *name;
    std::size_t head_bytes;
    std::vector<std::size_t> syncs;  // where the buffer holds 0x47
  } cases[] = {
      // M2TS: packets of 192 bytes after a 4-byte time code; the third sync
      // byte (388) lies past a head of 385 to 388 bytes.
      {"M2TS syncs, the third past the head", 385, {4, 196, 388}},
      {"M2TS syncs, the third just past the head", 388, {4, 196, 388}},
      // TS: packets of 188 bytes; the third sync byte (376) past the head.
      {"TS syncs, the third past the head", 376, {0, 188, 376}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = frames(low_rate, 10);
    for (std::size_t at : c.syncs) buffer[at] = '\x47';
    // A TS sync at 0 is no frame start: the chain begins at the next frame.
    const std::size_t first = c.syncs.front() == 0 ? 72 : 0;
    const auto chain = find_mpeg_audio_chain(std::string_view(buffer).substr(0, c.head_bytes));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->offset, first);
    EXPECT_EQ(chain->first.layer, 3);
    // The whole buffer is a transport stream's start, and left alone.
    EXPECT_FALSE(find_mpeg_audio_chain(std::string_view(buffer).substr(0, 400)).has_value());
  }
}

// ---------------------------------------------------------------------------
// The type finder on encoder output

// Made by gst-launch-1.0 in a process of its own: some muxers keep buffers
// past their end, and a leak checker would take that for this test's.
std::string encode(const std::string &encoder) {
  char path[] = "/tmp/kaldo-typed-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  const std::string command =
      "gst-launch-1.0 -q audiotestsrc num-buffers=200 freq=1320 volume=0.2 ! "
      "audio/x-raw,rate=44100,channels=2 ! audioconvert ! " +
      encoder + " ! filesink location=" + path;
  gchar **argv = nullptr;
  gint status = -1;
  std::string bytes;
  if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr) &&
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                   nullptr, &status, nullptr) &&
      g_spawn_check_wait_status(status, nullptr))
    bytes = kaldo_test::read_file(path);
  g_strfreev(argv);
  unlink(path);
  return bytes;
}

std::string type_of(const std::string &bytes, std::size_t offset, std::size_t size,
                    GstTypeFindProbability *probability = nullptr) {
  if (offset >= bytes.size()) return "(past the end)";
  size = std::min(size, bytes.size() - offset);
  GstTypeFindProbability found = GST_TYPE_FIND_NONE;
  GstCaps *caps = gst_type_find_helper_for_data(
      nullptr, reinterpret_cast<const guint8 *>(bytes.data()) + offset, size, &found);
  if (probability != nullptr) *probability = found;
  if (caps == nullptr) return "(none)";
  gchar *text = gst_caps_to_string(caps);
  std::string result = text;
  g_free(text);
  gst_caps_unref(caps);
  return result;
}

// What the program's finder alone suggests for the head, "" for nothing;
// with told_length, the finder is told that the whole stream is that long
// (a local file, an HTTP body with Content-Length).
std::string own_suggestion(const std::string &head, guint64 told_length = 0) {
  struct Found {
    const std::string *head;
    guint64 length;
    std::string caps;
  } found{&head, told_length, ""};
  GstTypeFind find{};
  find.data = &found;
  find.get_length = [](gpointer data) -> guint64 { return static_cast<Found *>(data)->length; };
  find.peek = [](gpointer data, gint64 offset, guint size) -> const guint8 * {
    const std::string &bytes = *static_cast<Found *>(data)->head;
    if (offset < 0 || static_cast<std::size_t>(offset) + size > bytes.size()) return nullptr;
    return reinterpret_cast<const guint8 *>(bytes.data()) + offset;
  };
  find.suggest = [](gpointer data, guint probability, GstCaps *caps) {
    gchar *text = gst_caps_to_string(caps);
    static_cast<Found *>(data)->caps = std::string(text) + " @" + std::to_string(probability);
    g_free(text);
  };
  GstPluginFeature *factory =
      gst_registry_lookup_feature(gst_registry_get(), "kaldo/mpeg-audio");
  if (factory == nullptr) return "(not registered)";
  gst_type_find_factory_call_function(GST_TYPE_FIND_FACTORY(factory), &find);
  gst_object_unref(factory);
  return found.caps;
}

constexpr std::size_t head_bytes = 16384;

struct Sample {
  const char *name;
  const char *encoder;
  std::vector<std::size_t> offsets;  // where a listener might join it
};

const Sample others[] = {
    {"ID3-tagged MP3", "lamemp3enc ! taginject tags=title=Tagged ! id3v2mux", {0}},
    {"Ogg Vorbis", "vorbisenc ! oggmux", {0}},
    {"RIFF WAV", "wavenc", {0}},
    {"RIFF AVI with MP3", "lamemp3enc ! mpegaudioparse ! avimux", {0}},
    {"FLAC", "flacenc", {0}},
    {"MP4 with MP3", "lamemp3enc ! mpegaudioparse ! mp4mux", {0}},
    {"Matroska with MP3", "lamemp3enc ! mpegaudioparse ! matroskamux", {0}},
    {"ASF with MP3", "lamemp3enc ! mpegaudioparse ! asfmux", {0}},
    {"MPEG-TS with MP3", "lamemp3enc ! mpegaudioparse ! mpegtsmux", {0, 1000, 5000}},
    {"MPEG-PS with MP3", "lamemp3enc ! mpegaudioparse ! mpegpsmux", {0, 1000, 5000}},
    {"AAC ADTS", "voaacenc ! aacparse ! audio/mpeg,stream-format=adts", {0, 1000, 5000}},
};

class MpegAudioTypeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    mp3_ = new std::string(encode("lamemp3enc target=bitrate bitrate=128 cbr=true"));
    mp2_ = new std::string(encode("twolamemp2enc"));
    media_ = new std::map<std::string, std::string>;
    before_ = new std::map<std::string, std::string>;
    // The stock finders' answers, before the program's finder exists.
    for (const auto &sample : others) {
      const std::string bytes = encode(sample.encoder);
      (*media_)[sample.name] = bytes;
      for (std::size_t offset : sample.offsets)
        (*before_)[key(sample.name, offset)] = type_of(bytes, offset, head_bytes);
    }
    register_media_plugin();
  }
  static void TearDownTestSuite() {
    delete mp3_;
    delete mp2_;
    delete media_;
    delete before_;
  }
  static std::string key(const std::string &name, std::size_t offset) {
    return name + " at " + std::to_string(offset);
  }

  static std::string *mp3_;
  static std::string *mp2_;
  static std::map<std::string, std::string> *media_;
  static std::map<std::string, std::string> *before_;
};

std::string *MpegAudioTypeTest::mp3_ = nullptr;
std::string *MpegAudioTypeTest::mp2_ = nullptr;
std::map<std::string, std::string> *MpegAudioTypeTest::media_ = nullptr;
std::map<std::string, std::string> *MpegAudioTypeTest::before_ = nullptr;

TEST_F(MpegAudioTypeTest, MpegAudioIsCertainFromEveryByte) {
  const struct {
    const char *name;
    const std::string *bytes;
    const char *caps;
    // Three frames' worth or more: as Icecast's first block comes (1400
    // bytes) and as the typefind element first sees a stream (2 KiB).
    std::vector<std::size_t> sizes;
  } streams[] = {
      {"MP3 at 128 kbit/s", mp3_,
       "audio/mpeg, mpegversion=(int)1, layer=(int)3, parsed=(boolean)false", {1400, 2048}},
      {"MP2 at 192 kbit/s", mp2_,
       "audio/mpeg, mpegversion=(int)1, layer=(int)2, parsed=(boolean)false", {2048, 4096}},
  };
  for (const auto &stream : streams) {
    SCOPED_TRACE(stream.name);
    ASSERT_GT(stream.bytes->size(), 20000u) << "the encoder gave nothing";
    // Every start within the first frames, and every start that subtitle
    // finders take for LRC lyrics.
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset < 3000; ++offset) offsets.push_back(offset);
    int lrc_starts = 0;
    for (std::size_t at = 0; at + 20000 < stream.bytes->size(); ++at) {
      if ((*stream.bytes)[at] != '[' || stream.bytes->substr(at + 1, 128).find('\n') !=
                                            std::string::npos)
        continue;
      offsets.push_back(at);
      ++lrc_starts;
    }
    for (std::size_t size : stream.sizes) {
      int wrong = 0;
      for (std::size_t offset : offsets) {
        GstTypeFindProbability probability;
        const std::string found = type_of(*stream.bytes, offset, size, &probability);
        if (found == stream.caps && probability == GST_TYPE_FIND_MAXIMUM) continue;
        if (++wrong <= 5)
          ADD_FAILURE() << size << " bytes from " << offset << ": " << found << " @"
                        << probability;
      }
      EXPECT_EQ(wrong, 0) << "of " << offsets.size() << " starts (" << lrc_starts
                          << " LRC-like), " << size << " bytes each";
    }
  }
}

TEST_F(MpegAudioTypeTest, ShortHeadsAreLeftToTheOtherFinders) {
  // Under three frames nothing is certain: the program's finder keeps out.
  for (std::size_t size : {std::size_t{4}, std::size_t{100}, std::size_t{500}, std::size_t{800}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(own_suggestion(mp3_->substr(0, size)), "");
    EXPECT_EQ(own_suggestion(mp3_->substr(1000, size)), "");
  }
  EXPECT_NE(own_suggestion(mp3_->substr(1000, 1400)), "");
}

TEST_F(MpegAudioTypeTest, AShortStreamOfKnownLengthIsTypedWhole) {
  // Shorter than the finder's window, its length told: the finder takes the
  // whole of it, from a frame or from inside one, as a file or an HTTP body
  // with Content-Length comes.
  const std::string certain =
      "audio/mpeg, mpegversion=(int)1, layer=(int)3, parsed=(boolean)false @100";
  for (std::size_t offset : {std::size_t{0}, std::size_t{1000}, std::size_t{1001}}) {
    for (std::size_t size : {std::size_t{1400}, std::size_t{3000}, std::size_t{8191}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(offset));
      const std::string stream = mp3_->substr(offset, size);
      EXPECT_EQ(own_suggestion(stream, stream.size()), certain);
      EXPECT_EQ(own_suggestion(stream), certain);
    }
  }
}

TEST_F(MpegAudioTypeTest, OtherFormatsTypeAsBefore) {
  for (const auto &sample : others) {
    SCOPED_TRACE(sample.name);
    const std::string &bytes = media_->at(sample.name);
    ASSERT_GT(bytes.size(), 6000u) << "the encoder gave nothing";
    for (std::size_t offset : sample.offsets) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(type_of(bytes, offset, head_bytes), before_->at(key(sample.name, offset)));
      EXPECT_EQ(own_suggestion(bytes.substr(offset, head_bytes)), "");
    }
  }
}

}  // namespace
