// Sound that arrives after a gap in a stream (the network paused, or the
// decoder skipped garbage) carries times from before the gap, so the sound
// output would drop all of it as late. An element set as playbin's audio
// filter moves such sound to the clock's present, so that it is heard.
#pragma once

#include <gst/gst.h>

inline constexpr const char *sound_on_time_factory = "kaldosoundontime";

// Adds it to the program's plug-in.
gboolean add_sound_on_time_feature(GstPlugin *plugin);
