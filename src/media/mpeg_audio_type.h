// MPEG audio recognised with certainty wherever a stream starts: a type
// finder ranked over the finders that guess from a few bytes, and an ICY
// demuxer that types the stream only once it has enough of it.
#pragma once

#include <gst/gst.h>

// Adds both to the program's plug-in.
gboolean add_mpeg_audio_features(GstPlugin *plugin);
