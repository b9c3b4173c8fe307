// A player that never comes down must not freeze the window: a source for
// kaldo-stuck:// URIs whose streaming thread ignores Stop until the test lets
// it go, as GStreamer's HTTP source sometimes does when Stop lands during
// its connect.
#include <cstdio>

#include "media/http_library.h"
#include "playback_helpers.h"
#include "sound_probe.h"
#include "test_support.h"

namespace {

using namespace kaldo_test;

// What the test controls in the stuck source: the source's streaming
// thread reports `entered`, then waits until `released`.
struct StuckControl {
  GMutex lock;
  GCond changed;
  bool entered = false;
  bool released = false;
};
StuckControl control;

void release_stuck_sources() {
  g_mutex_lock(&control.lock);
  control.released = true;
  g_cond_broadcast(&control.changed);
  g_mutex_unlock(&control.lock);
}

bool stuck_source_entered() {
  g_mutex_lock(&control.lock);
  const bool entered = control.entered;
  g_mutex_unlock(&control.lock);
  return entered;
}

}  // namespace

extern "C" {

struct KaldoStuckSrc {
  GstElement parent;
  GstPad *pad;
  gchar *uri;
};
struct KaldoStuckSrcClass {
  GstElementClass parent_class;
};

static void kaldo_stuck_src_uri_handler_init(gpointer iface, gpointer data);
G_DEFINE_TYPE_WITH_CODE(KaldoStuckSrc, kaldo_stuck_src, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              kaldo_stuck_src_uri_handler_init))

}  // extern "C"

namespace {

GstStaticPadTemplate stuck_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void stuck_loop(gpointer data) {
  auto *pad = static_cast<GstPad *>(data);
  g_mutex_lock(&control.lock);
  control.entered = true;
  g_cond_broadcast(&control.changed);
  while (!control.released) g_cond_wait(&control.changed, &control.lock);
  g_mutex_unlock(&control.lock);
  gst_pad_pause_task(pad);
}

// Deactivating joins the streaming thread, which only the test ends: so
// does a state change towards NULL.
gboolean stuck_activate_mode(GstPad *pad, GstObject * /*parent*/, GstPadMode mode,
                             gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (active) return gst_pad_start_task(pad, stuck_loop, pad, nullptr);
  return gst_pad_stop_task(pad);
}

GstURIType stuck_uri_type(GType /*type*/) { return GST_URI_SRC; }

const gchar *const *stuck_protocols(GType /*type*/) {
  static const gchar *const protocols[] = {"kaldo-stuck", nullptr};
  return protocols;
}

gchar *stuck_get_uri(GstURIHandler *handler) {
  return g_strdup(reinterpret_cast<KaldoStuckSrc *>(handler)->uri);
}

gboolean stuck_set_uri(GstURIHandler *handler, const gchar *uri, GError ** /*error*/) {
  auto *self = reinterpret_cast<KaldoStuckSrc *>(handler);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

void stuck_finalize(GObject *object) {
  g_free(reinterpret_cast<KaldoStuckSrc *>(object)->uri);
  G_OBJECT_CLASS(kaldo_stuck_src_parent_class)->finalize(object);
}

}  // namespace

extern "C" {

static void kaldo_stuck_src_uri_handler_init(gpointer iface, gpointer /*data*/) {
  auto *handler = static_cast<GstURIHandlerInterface *>(iface);
  handler->get_type = stuck_uri_type;
  handler->get_protocols = stuck_protocols;
  handler->get_uri = stuck_get_uri;
  handler->set_uri = stuck_set_uri;
}

static void kaldo_stuck_src_class_init(KaldoStuckSrcClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = stuck_finalize;
  auto *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &stuck_src_template);
  gst_element_class_set_static_metadata(element_class, "Stuck source", "Source",
                                        "Ignores Stop until the test lets it go", "kaldo tests");
}

static void kaldo_stuck_src_init(KaldoStuckSrc *self) {
  self->pad = gst_pad_new_from_static_template(&stuck_src_template, "src");
  gst_pad_set_activatemode_function(self->pad, stuck_activate_mode);
  gst_element_add_pad(GST_ELEMENT(self), self->pad);
}

}  // extern "C"

namespace {

constexpr int kSoundTimeoutMs = 15000;
constexpr int kHangSeconds = 30;

class StuckStopTest : public StationWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sound_lab()) << "run inside tests/harness/soundlab run --";
    StationWindowTest::SetUp();
    prepare_http_library();
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    ASSERT_TRUE(gst_element_register(nullptr, "kaldostucksrc", GST_RANK_PRIMARY,
                                     kaldo_stuck_src_get_type()));
    control.entered = false;
    control.released = false;
  }
  void TearDown() override {
    // A source still blocked would keep its player, and the thread bringing
    // it down, past the end of the process.
    release_stuck_sources();
    StationWindowTest::TearDown();
  }

  Stream *add_row(const std::string &url) {
    add_station(url);
    return station(station_count() - 1);
  }
};

TEST_F(StuckStopTest, StopOnAStuckPlayerLeavesTheWindowAndOtherStationsGoing) {
  Stream *good = add_row(lab_stream_url(440));
  Stream *stuck = add_row("kaldo-stuck://station");
  {
    Watchdog watchdog("Play", kHangSeconds);
    click_play(good);
    click_play(stuck);
  }
  ASSERT_NE(stuck->pipeline, nullptr);
  EXPECT_TRUE(wait_for_tones({440}, {}, kSoundTimeoutMs));
  {
    Watchdog watchdog("the stuck source's streaming thread", kHangSeconds);
    while (!stuck_source_entered()) pump_main_loop(10);
  }

  ReleaseWatch stuck_player(stuck->pipeline);
  gint64 stop_us = 0;
  {
    Watchdog watchdog("Stop on the stuck station", kHangSeconds);
    const gint64 start = g_get_monotonic_time();
    click_stop(stuck);
    stop_us = g_get_monotonic_time() - start;
  }
  std::printf("Stop on the stuck station returned after %.0f ms\n", stop_us / 1000.0);
  EXPECT_EQ(stuck->pipeline, nullptr);
  // Still stuck: the player was left to its own thread, not freed.
  EXPECT_FALSE(stuck_player.released());

  int worst_gap_ms = 0;
  EXPECT_TRUE(main_loop_keeps_answering(500, 250, &worst_gap_ms))
      << "the main loop paused for " << worst_gap_ms << " ms";
  ASSERT_NE(good->pipeline, nullptr);
  EXPECT_TRUE(wait_for_tones({440}, {}, kSoundTimeoutMs));

  release_stuck_sources();
  {
    Watchdog watchdog("the abandoned player's release", kHangSeconds);
    while (!stuck_player.released()) pump_main_loop(10);
  }

  // An ordinary Stop still frees its player before it returns.
  ReleaseWatch good_player(good->pipeline);
  click_stop(good);
  EXPECT_EQ(good->pipeline, nullptr);
  EXPECT_TRUE(good_player.released());
}

}  // namespace
