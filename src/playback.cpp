#include "glue.h"
#include "station_player.h"

namespace {

// A sync handler that drops a message owns it: each message holds a
// reference to the element that posted it, so a leaked one keeps the whole
// player alive after Stop.
GstBusSyncReply drop_message(GstBus * /*bus*/, GstMessage *message, gpointer /*data*/) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

void release_player(Stream *stream) {
  if (stream->pipeline == nullptr) return;
  // An error posted by a streaming thread while the player goes down can
  // fail the change half way, in READY; a second request finishes it.
  if (gst_element_set_state(stream->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    gst_element_set_state(stream->pipeline, GST_STATE_NULL);
  gst_object_unref(stream->pipeline);
  stream->pipeline = nullptr;
}

void play_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Playing stream from URL: %s\n", stream->url);

  prepare_http_library();
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  register_playlist_support();

  // A second Play restarts the station; otherwise the old player would go on
  // with no button left that could stop it.
  release_player(stream);

  GstElement *player = gst_element_factory_make("playbin", nullptr);
  if (player == nullptr) return;
  gst_object_ref_sink(player);
  g_object_set(player, "uri", stream->url, nullptr);

  // Nothing reads the player's messages: drop them as they are posted, or
  // tags and buffering reports would pile up for as long as it plays. (A
  // flushing bus would not do: the pipeline unflushes it on its way up.)
  glue::GstBus_ptr bus(gst_element_get_bus(player));
  gst_bus_set_sync_handler(bus.get(), drop_message, nullptr, nullptr);

  stream->pipeline = player;
  gst_element_set_state(player, GST_STATE_PLAYING);
}

void stop_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Stopping stream from URL: %s\n", stream->url);
  release_player(stream);
}
