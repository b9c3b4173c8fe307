// An MP4 demuxer whose samples keep to the timeline of the adaptive demuxer
// (HLS, DASH) that feeds it: the framework's qtdemux stamps a fragmented
// stream's samples from each fragment's own decode time, which may lie hours
// from where the playlist's timeline starts, so that the sink would wait that
// long. This one moves them by that difference.
#pragma once

#include <gst/gst.h>

// Registers the element with the plug-in, ranked over qtdemux; nothing when
// qtdemux is not installed.
gboolean register_fragment_timeline_demux(GstPlugin *plugin);

// How far a sample may lie before a bounded timeline's start and still be
// left where it is: a seek into a fragment of that length, as HLS and DASH
// cut them, starts up to one fragment early.
inline constexpr GstClockTime fragment_timeline_slack = 30 * GST_SECOND;

// The shift that puts a stream's first sample, stamped first_pts, onto the
// timeline `segment` (a TIME segment from an adaptive demuxer): to its start
// when the timeline is open-ended (live) or when the sample lies outside it,
// none when it lies within (a seek that starts inside a fragment).
GstClockTimeDiff fragment_timeline_shift(const GstSegment &segment, GstClockTime first_pts);
