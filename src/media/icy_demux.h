// An ICY demuxer that types the stream on a head long enough to be sure of:
// the framework's icydemux, fed its first bytes in one piece. icydemux types
// each piece as it comes and takes any answer, so a few hundred bytes of MP3
// can become H.264 or subtitles.
#pragma once

#include <gst/gst.h>

// Registers the element with the plug-in, ranked over icydemux; nothing when
// icydemux is not installed.
gboolean register_icy_demux(GstPlugin *plugin);

// Bytes held back before icydemux sees any: one ICY metadata interval of the
// usual servers, several frames of MPEG audio at any bit rate.
inline constexpr gsize icy_typing_head_bytes = 8192;
