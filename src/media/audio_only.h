// Players that play sound only: the program has no picture to show.
#pragma once

#include <gst/gst.h>

// Sets up a new playbin so that it decodes and plays only the audio of what
// it opens: video, subtitles and visualisations are neither decoded nor shown.
void make_audio_only(GstElement *player);
