// The playlist demuxer and type finder the program registers with the media
// framework, so that playbin plays a playlist's first entry that opens.
#pragma once

#include <gst/gst.h>

// Adds them to the program's plug-in.
gboolean add_playlist_features(GstPlugin *plugin);
