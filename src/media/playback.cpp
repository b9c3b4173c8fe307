#include "media/playback.h"

#include <gst/gst.h>

#include <memory>
#include <string>

#include "glue.h"
#include "media/audio_only.h"
#include "media/http_library.h"
#include "media/media_plugin.h"
#include "media/player_report.h"
#include "media/reconnect.h"
#include "media/station_uri.h"

namespace {

// Shared by the main thread and the thread that brings a player down; the
// last of the two to let go frees it.
struct Teardown {
  explicit Teardown(GstElement *p) : player(p) {
    g_mutex_init(&lock);
    g_cond_init(&done);
  }
  ~Teardown() {
    g_cond_clear(&done);
    g_mutex_clear(&lock);
  }
  Teardown(const Teardown &) = delete;
  Teardown &operator=(const Teardown &) = delete;
  GMutex lock;
  GCond done;
  bool finished = false;
  GstElement *player;
};

void finish_player(GstElement *player) {
  // An error posted by a streaming thread while the player goes down can
  // fail the change half way, in READY; a second request finishes it.
  if (gst_element_set_state(player, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    gst_element_set_state(player, GST_STATE_NULL);
  gst_object_unref(player);
}

gpointer bring_player_down(gpointer data) {
  auto *teardown = static_cast<std::shared_ptr<Teardown> *>(data);
  finish_player((*teardown)->player);
  g_mutex_lock(&(*teardown)->lock);
  (*teardown)->finished = true;
  g_cond_signal(&(*teardown)->done);
  g_mutex_unlock(&(*teardown)->lock);
  delete teardown;
  return nullptr;
}

// Far above a normal Stop (a sanitized process's first HTTP Stop takes up to
// about 2.5 s), so only a player that never comes down runs into it.
constexpr gint64 teardown_bound = player_teardown_bound_ms * G_TIME_SPAN_MILLISECOND;

}  // namespace

void release_player(Stream *stream) {
  if (stream->pipeline == nullptr) return;
  GstElement *player = stream->pipeline;
  stream->pipeline = nullptr;
  stop_keeping(player);

  // GStreamer 1.22's HTTP source can wait forever for a libsoup callback when
  // a Stop lands during its connect, and the state change waits with it: the
  // player comes down on a thread of its own, so such a player is left to
  // that thread instead of freezing the window and every other station.
  // Ours until the keeper's own descent of it, if one is on, has let go too:
  // a player that came down is then freed here, at once.
  glue::GstElement_ptr held(GST_ELEMENT(gst_object_ref(player)));
  auto teardown = std::make_shared<Teardown>(player);
  auto *handle = new std::shared_ptr<Teardown>(teardown);
  GThread *thread = g_thread_try_new("kaldo-stop", bring_player_down, handle, nullptr);
  if (thread == nullptr) {
    delete handle;
    finish_player(player);
    return;
  }
  g_thread_unref(thread);

  const gint64 until = g_get_monotonic_time() + teardown_bound;
  g_mutex_lock(&teardown->lock);
  while (!teardown->finished && g_cond_wait_until(&teardown->done, &teardown->lock, until)) {
  }
  const bool finished = teardown->finished;
  g_mutex_unlock(&teardown->lock);
  if (!finished) {
    g_message("A player did not stop within %d s and is left to finish on its own",
              player_teardown_bound_ms / 1000);
    return;
  }
  settle_keeping(player, until);
}

void play_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Playing stream from URL: %s\n", stream->url);

  prepare_http_library();
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  register_media_plugin();

  // A second Play restarts the station; otherwise the old player would go on
  // with no button left that could stop it.
  release_player(stream);

  GstElement *player = gst_element_factory_make("playbin", nullptr);
  if (player == nullptr) {
    g_printerr("%s\n", no_player_line(stream->url).c_str());
    return;
  }
  gst_object_ref_sink(player);
  g_object_set(player, "uri", player_uri_for(stream->url).c_str(), nullptr);
  make_audio_only(player);

  // What it says, and what becomes of it when it fails or its stream is
  // lost, is the keeper's.
  keep_playing(player, stream->url);

  stream->pipeline = player;
  gst_element_set_state(player, GST_STATE_PLAYING);
}

void stop_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Stopping stream from URL: %s\n", stream->url);
  release_player(stream);
}
