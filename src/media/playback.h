// Play and Stop: each station's player.
#pragma once

#include "station_player.h"

void play_stream(GtkWidget *button, gpointer data);
void stop_stream(GtkWidget *button, gpointer data);
// Stops and drops the record's player, if it holds one. A player that has
// not come down after this long is left to finish on its own.
void release_player(Stream *stream);
inline constexpr int player_teardown_bound_ms = 5000;
