#include "glue.h"
#include "station_player.h"

void release_player(Stream *stream) {
  if (stream->pipeline == nullptr) return;
  gst_element_set_state(stream->pipeline, GST_STATE_NULL);
  gst_object_unref(stream->pipeline);
  stream->pipeline = nullptr;
}

void play_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Playing stream from URL: %s\n", stream->url);

  if (!gst_is_initialized()) gst_init(nullptr, nullptr);

  // A second Play restarts the station; otherwise the old player would go on
  // with no button left that could stop it.
  release_player(stream);

  GstElement *player = gst_element_factory_make("playbin", nullptr);
  if (player == nullptr) return;
  gst_object_ref_sink(player);
  g_object_set(player, "uri", stream->url, nullptr);

  // Nothing reads the player's messages; a flushing bus drops them instead
  // of letting tags and buffering reports pile up for as long as it plays.
  glue::GstBus_ptr bus(gst_element_get_bus(player));
  gst_bus_set_flushing(bus.get(), TRUE);

  stream->pipeline = player;
  gst_element_set_state(player, GST_STATE_PLAYING);
}

void stop_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Stopping stream from URL: %s\n", stream->url);
  release_player(stream);
}
