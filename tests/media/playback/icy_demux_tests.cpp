// The program's ICY demuxer fed as a station's source feeds it: a stream
// shorter than its 8 KiB head still gets through whole; once the head has
// gone on, every later piece goes on as it comes, not 8 KiB at a time; and
// no buffer outlives the player, however the stream came and ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "media/icy_demux.h"
#include "media/media_plugin.h"
#include "test_support.h"

namespace {

// Generous: a piece normally comes through within milliseconds.
constexpr int piece_bound_ms = 20000;
constexpr int metadata_interval = 8192;

// 32 kbit/s MP3, made by gst-launch-1.0 in a process of its own.
std::string encode_mp3() {
  char path[] = "/tmp/kaldo-icy-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  const std::string command = std::string(
                                  "gst-launch-1.0 -q audiotestsrc num-buffers=300 freq=1320 "
                                  "volume=0.2 ! audio/x-raw,rate=44100,channels=1 ! "
                                  "lamemp3enc target=bitrate bitrate=32 cbr=true ! "
                                  "filesink location=") +
                              path;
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

// The body as an ICY server sends it: an empty metadata block after every
// metadata_interval bytes of sound.
std::string with_icy(const std::string &sound) {
  std::string out;
  for (std::size_t at = 0; at < sound.size(); at += metadata_interval) {
    out += sound.substr(at, metadata_interval);
    if (at + metadata_interval <= sound.size()) out += '\0';
  }
  return out;
}

// The sound in the first `bytes` of such a body.
gsize sound_in(std::size_t bytes) { return bytes - bytes / (metadata_interval + 1); }

// appsrc ! kaldoicydemux ! fakesink, counting the sound that comes out.
class IcyPlayer {
 public:
  IcyPlayer() {
    pipeline_ = gst_parse_launch(
        "appsrc name=source format=bytes caps=application/x-icy,metadata-interval=(int)8192 ! "
        "kaldoicydemux name=demux ! fakesink name=sink sync=false signal-handoffs=true",
        nullptr);
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "source");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    g_signal_connect_data(sink, "handoff",
                          G_CALLBACK(+[](GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
                            static_cast<std::atomic<gsize> *>(data)->fetch_add(
                                gst_buffer_get_size(buffer));
                          }),
                          &received_, nullptr, G_CONNECT_DEFAULT);
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~IcyPlayer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
  void push(const std::string &bytes) {
    // The action signal takes a reference of its own.
    GstBuffer *buffer = buffer_of(bytes);
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source_, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
  }
  void push_as_list(const std::vector<std::string> &pieces) {
    GstBufferList *list = gst_buffer_list_new();
    for (const std::string &piece : pieces) gst_buffer_list_add(list, buffer_of(piece));
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source_, "push-buffer-list", list, &flow);
    gst_buffer_list_unref(list);
  }
  void end() {
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source_, "end-of-stream", &flow);
  }
  // Waits until this much sound has come out, for at most piece_bound_ms.
  bool wait_for_sound(gsize bytes) const {
    const gint64 until = g_get_monotonic_time() + gint64{piece_bound_ms} * 1000;
    while (received_.load() < bytes && g_get_monotonic_time() < until) g_usleep(2000);
    return received_.load() >= bytes;
  }
  // Waits until the source has handed on all it was given.
  bool wait_until_taken() const {
    const gint64 until = g_get_monotonic_time() + gint64{piece_bound_ms} * 1000;
    guint64 queued = 1;
    while ((g_object_get(source_, "current-level-bytes", &queued, nullptr), queued > 0) &&
           g_get_monotonic_time() < until)
      g_usleep(2000);
    return queued == 0;
  }
  bool wait_for_end() const {
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, GST_MSECOND * piece_bound_ms,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    return ended;
  }
  gsize received() const { return received_.load(); }

 private:
  static GstBuffer *buffer_of(const std::string &bytes) {
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
  }
  GstElement *pipeline_ = nullptr;
  GstElement *source_ = nullptr;
  std::atomic<gsize> received_{0};
};

// The leaks tracer's count of live buffers (GST_TRACERS=leaks(filters=GstBuffer)).
int live_buffers() {
  GList *tracers = gst_tracing_get_active_tracers();
  int count = -1;
  for (GList *item = tracers; item != nullptr; item = item->next) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer") != 0) continue;
    GstStructure *info = nullptr;
    g_signal_emit_by_name(item->data, "get-live-objects", &info);
    if (info == nullptr) continue;
    const GValue *list = gst_structure_get_value(info, "live-objects-list");
    count = static_cast<int>(gst_value_list_get_size(list));
    gst_structure_free(info);
  }
  g_list_free_full(tracers, gst_object_unref);
  return count;
}

class IcyDemuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    register_media_plugin();
    mp3_ = new std::string(encode_mp3());
  }
  static void TearDownTestSuite() { delete mp3_; }
  void SetUp() override {
    ASSERT_GT(mp3_->size(), 3 * metadata_interval) << "the encoder gave nothing";
  }
  static std::string *mp3_;
};

std::string *IcyDemuxTest::mp3_ = nullptr;

TEST_F(IcyDemuxTest, AStreamShorterThanTheHeadGetsThroughWhole) {
  for (gsize length : {gsize{1500}, gsize{3000}, gsize{metadata_interval - 1}}) {
    SCOPED_TRACE(length);
    IcyPlayer player;
    player.push(mp3_->substr(0, length));
    player.end();
    EXPECT_TRUE(player.wait_for_end());
    EXPECT_EQ(player.received(), length) << "the stream ended";
  }
}

TEST_F(IcyDemuxTest, AfterTheHeadEachPieceGoesOnAsItComes) {
  const std::string body = with_icy(*mp3_);
  const struct {
    const char *name;
    std::size_t head;  // bytes of the body sent first, at least the 8 KiB head
  } cases[] = {{"a head of exactly 8 KiB", metadata_interval},
               {"a head of a metadata block more", metadata_interval + 1 + 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    IcyPlayer player;
    player.push(body.substr(0, c.head));
    ASSERT_TRUE(player.wait_for_sound(sound_in(c.head)));
    // Then a few small pieces, each awaited before the next is sent.
    for (std::size_t at = c.head, piece = 0; piece < 4; ++piece, at += 300) {
      player.push(body.substr(at, 300));
      EXPECT_TRUE(player.wait_for_sound(sound_in(at + 300))) << "piece " << piece << " held back";
    }
  }
}

TEST_F(IcyDemuxTest, NoBufferOutlivesThePlayer) {
  ASSERT_GE(live_buffers(), 0) << "run with GST_TRACERS=leaks(filters=GstBuffer)";
  const std::string body = with_icy(*mp3_);
  const struct {
    const char *name;
    void (*feed)(IcyPlayer &, const std::string &);
  } cases[] = {
      {"stopped within the head",
       [](IcyPlayer &player, const std::string &b) {
         player.push(b.substr(0, 4000));
         player.wait_until_taken();
       }},
      {"stopped after the head in single buffers",
       [](IcyPlayer &player, const std::string &b) {
         for (std::size_t at = 0; at < 20000; at += 1400) player.push(b.substr(at, 1400));
         player.wait_for_sound(18000);
       }},
      {"stopped after the head in buffer lists",
       [](IcyPlayer &player, const std::string &b) {
         for (std::size_t at = 0; at < 20000; at += 2800)
           player.push_as_list({b.substr(at, 1400), b.substr(at + 1400, 1400)});
         player.wait_for_sound(18000);
       }},
      {"ended shorter than the head",
       [](IcyPlayer &player, const std::string &b) {
         player.push(b.substr(0, 3000));
         player.end();
         player.wait_for_end();
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = live_buffers();
    for (int play = 0; play < 3; ++play) {
      IcyPlayer player;
      c.feed(player, body);
    }
    EXPECT_EQ(live_buffers(), before);
  }
}

}  // namespace
