// Rows look alike: two buttons, "Play" and "Stop". A row is painted from a
// picture of one that looks the same (the same size and place among its
// neighbours, the same states), drawn once, instead of anew: the theme's
// buttons, their blurred shadows above all, took some 60 % of every frame
// that scrolled the list by more than a few pixels. The row with the
// keyboard focus, and a row whose states changed within the last second
// (the theme may still be fading it), are drawn as GTK draws them.
#pragma once

#include <gtk/gtk.h>

// The row is a box of exactly its two buttons.
void paint_row_from_picture(GtkWidget *row);

// For tests: how many pictures have been drawn since the start, and how many
// rows painted from one; pictures off (every row drawn as GTK draws it) or
// on, as from the start; how long a row counts as fading after a change of
// state (a second from the start).
int row_pictures_drawn();
long rows_painted_from_pictures();
void set_rows_painted_from_pictures(bool on);
void set_row_fade_time(gint64 microseconds);
