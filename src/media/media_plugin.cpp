/*
 * Registers the program's elements and type finders as a static plug-in inside the process, so no
 * plug-in file has to be found on disk.
 */
#include "media/media_plugin.h"

#include <gst/gst.h>

#include "media/fragment_timeline.h"
#include "media/mpeg_audio_type.h"
#include "media/playlist_element.h"
#include "media/sound_on_time.h"

namespace {

// Stops at the first step that fails and reports the failure to GStreamer; the steps after it are
// then not run.
gboolean plugin_init(GstPlugin *plugin) {
  return add_playlist_features(plugin) && add_mpeg_audio_features(plugin) &&
         register_fragment_timeline_demux(plugin) && add_sound_on_time_feature(plugin);
}

}  // namespace

void register_media_plugin() {
  static gsize once = 0;
  // A second thread arriving here waits until the first has finished registering.
  if (g_once_init_enter(&once)) {
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "kaldosumra",
                               "Playlists that radio sites link instead of a stream, MPEG "
                               "audio recognised wherever a stream starts, and HLS in MP4 "
                               "fragments on time",
                               plugin_init, "1.0", "unknown", "kaldo-sumra", "kaldo-sumra",
                               "https://github.com/kaldo-sumra");
    g_once_init_leave(&once, 1);
  }
}
