// A player whose way down fails half way is still brought down and freed: a
// source for kaldo-fail-stop:// URIs refuses its first change from PAUSED to
// READY, as an element does when an error is posted while it goes down.
#include <atomic>

#include "playback_helpers.h"
#include "test_support.h"

namespace {

using namespace kaldo_test;

// Written on the thread that brings the player down.
std::atomic<int> refused_changes{0};
std::atomic<bool> reached_null{false};

}  // namespace

extern "C" {

// GObject casts one pointer between this struct and its parent, so parent has to be the first
// member. The instance starts zeroed, which leaves uri null until a URI is set; the string belongs
// to the element.
struct KaldoFailStopSrc {
  GstElement parent;
  gchar *uri;
};
struct KaldoFailStopSrcClass {
  GstElementClass parent_class;
};

// Declared ahead because the type definition below names it, while its body needs functions that
// come later.
static void kaldo_fail_stop_src_uri_handler_init(gpointer iface, gpointer data);
G_DEFINE_TYPE_WITH_CODE(KaldoFailStopSrc, kaldo_fail_stop_src, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              kaldo_fail_stop_src_uri_handler_init))

}  // extern "C"

namespace {

GstStaticPadTemplate fail_stop_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The refusal returns before the parent class runs, so the element stays in PAUSED. With
// refused_changes at 0 the first PAUSED to READY makes it 1 and fails; a second attempt finds 1,
// goes to the parent and can carry on to NULL.
GstStateChangeReturn fail_stop_change_state(GstElement *element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && refused_changes == 0) {
    ++refused_changes;
    return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(kaldo_fail_stop_src_parent_class)->change_state(element, transition);
  // Noted after the parent has finished, so a failed last step does not count as having reached
  // NULL.
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && result == GST_STATE_CHANGE_SUCCESS)
    reached_null = true;
  return result;
}

GstURIType fail_stop_uri_type(GType /*type*/) { return GST_URI_SRC; }

// Callers get the array itself and read up to the null entry, so it is static and null-terminated.
const gchar *const *fail_stop_protocols(GType /*type*/) {
  static const gchar *const protocols[] = {"kaldo-fail-stop", nullptr};
  return protocols;
}

// The interface hands the string over to the caller, who frees it, hence the copy.
gchar *fail_stop_get_uri(GstURIHandler *handler) {
  return g_strdup(reinterpret_cast<KaldoFailStopSrc *>(handler)->uri);
}

gboolean fail_stop_set_uri(GstURIHandler *handler, const gchar *uri, GError ** /*error*/) {
  auto *self = reinterpret_cast<KaldoFailStopSrc *>(handler);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

// The parent's finalize comes last because the instance, uri field included, is not to be touched
// after it.
void fail_stop_finalize(GObject *object) {
  g_free(reinterpret_cast<KaldoFailStopSrc *>(object)->uri);
  G_OBJECT_CLASS(kaldo_fail_stop_src_parent_class)->finalize(object);
}

}  // namespace

extern "C" {

static void kaldo_fail_stop_src_uri_handler_init(gpointer iface, gpointer /*data*/) {
  auto *handler = static_cast<GstURIHandlerInterface *>(iface);
  handler->get_type = fail_stop_uri_type;
  handler->get_protocols = fail_stop_protocols;
  handler->get_uri = fail_stop_get_uri;
  handler->set_uri = fail_stop_set_uri;
}

static void kaldo_fail_stop_src_class_init(KaldoFailStopSrcClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = fail_stop_finalize;
  auto *element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = fail_stop_change_state;
  gst_element_class_add_static_pad_template(element_class, &fail_stop_src_template);
  gst_element_class_set_static_metadata(element_class, "Source that fails to stop once", "Source",
                                        "Refuses its first way down from PAUSED", "kaldo tests");
}

static void kaldo_fail_stop_src_init(KaldoFailStopSrc *self) {
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_pad_new_from_static_template(&fail_stop_src_template, "src"));
}

}  // extern "C"

namespace {

TEST_F(StationWindowTest, StopThatFailsOnceStillReleasesThePlayer) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  // playbin picks a source by the URI's scheme from the registry, so the registration has to come
  // before Play.
  ASSERT_TRUE(gst_element_register(nullptr, "kaldofailstopsrc", GST_RANK_PRIMARY,
                                   kaldo_fail_stop_src_get_type()));
  add_station("kaldo-fail-stop://station");
  Stream *stream = station(0);
  click_play(stream);
  ASSERT_NE(stream->pipeline, nullptr);
  GstElement *source = nullptr;
  g_object_get(stream->pipeline, "source", &source, nullptr);
  ASSERT_NE(source, nullptr) << "playbin made no kaldo-fail-stop source";
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(source), "KaldoFailStopSrc");
  GstState state = GST_STATE_VOID_PENDING;
  // A timeout of 0 asks without waiting. The source has to be in PAUSED already, or Stop would not
  // pass through the step it refuses.
  ASSERT_EQ(gst_element_get_state(source, &state, nullptr, 0), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(state, GST_STATE_PAUSED);
  // Both watches are set up before Stop, which clears stream->pipeline.
  ReleaseWatch player(stream->pipeline);
  ReleaseWatch source_watch(source);
  // g_object_get gave the test a reference; kept past Stop, it would hold the source alive and
  // fail the last check.
  gst_object_unref(source);

  click_stop(stream);
  EXPECT_EQ(stream->pipeline, nullptr);
  EXPECT_EQ(refused_changes, 1) << "the source was never asked to come down";
  // All the way down before the last reference went (GStreamer logs a
  // critical for an element freed in another state; the fixture counts it).
  EXPECT_TRUE(reached_null) << "the source was left in READY or PAUSED";
  EXPECT_TRUE(player.released()) << "Stop left the player alive";
  EXPECT_TRUE(source_watch.released()) << "Stop left the source alive";
}

}  // namespace
