// A station that plays stays playing. Each player's messages are read here:
// a station that never played, or a finite one that ended, says why in its
// one line and its player goes down; one that was heard and then lost its
// stream (closed, reset, silent, its source gone) is opened again by itself,
// at once and then less and less often, until Stop. Knows nothing of the
// window.
#pragma once

#include <gst/gst.h>

// Takes charge of a new player for the station at `url`, before it first
// goes to PLAYING. On the main thread, as everything here but the message
// handler: the waits are the main loop's.
void keep_playing(GstElement *player, const char *url);

// Stop: from now on the player says nothing and nothing is retried or
// waited for.
void stop_keeping(GstElement *player);

// Waits, until the monotonic time `until` at the latest, for what the keeper
// itself is bringing down of the player to let go of it, so that the
// caller's reference can be the last.
void settle_keeping(GstElement *player, gint64 until);

// A playing station with neither data from the network nor sound for this
// long has lost its stream.
inline constexpr int stall_seconds = 3;

// The wait before attempt `attempt` (0 for the first) to open a station lost
// for `lost_for_ms`: at once, then every second for 10 s, every 2 s until
// 20 s, then doubling up to 30 s.
int reconnect_delay_ms(int attempt, gint64 lost_for_ms);
