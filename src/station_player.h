// The station record, the program-wide state and the operations the units
// call across one another.
#pragma once

#include <gst/gst.h>
#include <gtk/gtk.h>

struct Stream {
  gchar *url;
  gchar *location;
  double latitude;
  double longitude;
  GtkWidget *play_button;
  GtkWidget *stop_button;
  GstElement *pipeline;
};

// Owns its Stream records, in creation order (which is also row order and
// file order).
extern GList *streams;
extern GtkWidget *url_entry;
extern GtkWidget *main_box;

inline constexpr const char *station_file_name = "KALDO.sumra";

// Main window and start-up.
GtkWidget *build_main_window();
// The window as start-up leaves it: built, its rows read from the station
// file, shown. The caller connects its destruction.
GtkWidget *show_station_window();
int run_station_player(int argc, char **argv);

// Stations.
void add_stream(GtkWidget *button, gpointer data);
void append_station_row(Stream *stream);
// Makes the record's row visible, and main_box with it, without revisiting
// the other rows.
void show_station_row(const Stream *stream);
void delete_stream(GtkWidget *button, gpointer data);
// The row's box, which holds the record's Play and Stop buttons.
GtkWidget *station_row_of(const Stream *stream);

// Rows in groups: main_box holds the station rows in groups, and only the
// groups near the view are mapped, since GTK 3 spends time with every row in
// a box, and GDK with every window alive, that grows with the list.
// Packs a new row at the bottom of main_box: into the group of the row above
// it (null for the first row) while that group has room, else a new group.
void pack_station_row(GtkWidget *row, GtkWidget *row_above);
// Destroys a row, and its group with it once the group is empty.
void destroy_station_row(GtkWidget *row);
// Maps the rows in and near the visible part of the list, and unmaps and
// unrealizes the others.
void map_rows_near_view();

// Playback.
void play_stream(GtkWidget *button, gpointer data);
void stop_stream(GtkWidget *button, gpointer data);
// Stops and drops the record's player, if it holds one. A player that has
// not come down after this long is left to finish on its own.
void release_player(Stream *stream);
inline constexpr int player_teardown_bound_ms = 5000;
// Once a process, before the first HTTP element loads: makes libsoup 2.4
// resident, if it is installed and no libsoup is loaded yet.
void prepare_http_library();
// Registers the playlist demuxer and type finders with the framework, once
// per process.
void register_playlist_support();

// Station file.
void save_streams_to_xml();
void load_streams_from_xml();
