// Each station's row in main_box: found, shown, and packed in groups of which
// only those near the view are mapped, since GTK 3 spends time with every row
// in a box, and GDK with every window alive, that grows with the list.
#pragma once

#include "station_player.h"

// The row's box, which holds the record's Play and Stop buttons.
GtkWidget *station_row_of(const Stream *stream);
// Makes the record's row visible, and main_box with it, without revisiting
// the other rows.
void show_station_row(const Stream *stream);

// Packs a new row at the bottom of main_box: into the group of the row above
// it (null for the first row) while that group has room, else a new group.
void pack_station_row(GtkWidget *row, GtkWidget *row_above);
// Destroys a row, and its group with it once the group is empty.
void destroy_station_row(GtkWidget *row);
// Maps the rows in and near the visible part of the list, and unmaps and
// unrealizes the others.
void map_rows_near_view();
