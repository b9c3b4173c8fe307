// Each station's row in main_box. The stations stand in groups of rows, and
// only the groups in view and one on either side (all of them in a short
// list) have a box in main_box with their rows (play_button and stop_button
// are null otherwise); each run of the others is one empty box as tall as
// its rows, so the list keeps its height: GTK 3 spends time and memory with
// every row in a box, and GDK with every window alive, that grow with the
// list. As the view moves, the boxes are handed on to the groups that come
// into view, their rows re-pointed at other stations.
#pragma once

#include "station_player.h"

// A new row box holding the record's new Play and Stop buttons, all shown.
GtkWidget *build_station_row(Stream *stream);
// Takes the record's row from it, as it stands: its buttons act on no record
// until attached to another, and the record has no row.
void detach_station_row(Stream *stream);
// Gives a record without a row a row detached from another: its buttons act
// on this record from now on.
void attach_station_row(GtkWidget *row, Stream *stream);

// Enters the record at the bottom of main_box, in the last group while it
// has room, else in a new one; builds its row if that group is near the view.
void pack_station_row(Stream *stream);
// Takes the record out of its group, with its row, and the group with it
// once the group is empty.
void destroy_station_row(Stream *stream);
// The row's box, which holds the record's Play and Stop buttons: given it now
// if the record has none; it stays the record's until the main loop turns
// (and goes again then if out of view). Everything that needs a station's
// row asks for it here.
GtkWidget *station_row_of(Stream *stream);
// Gives main_box the height of the rows packed since the last layout.
void lay_out_station_rows();
// How many stations have their row built.
int station_rows_built();
// Gives the groups in view, around the keyboard focus and those asked for
// their boxes at once, taken from the groups that no longer need them; the
// rest of a short list comes from an idle, a group a turn.
void map_rows_near_view();
