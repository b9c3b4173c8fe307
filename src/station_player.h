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
// Makes main_box visible, and with it the record's row once it is built.
void show_station_row(const Stream *stream);
void delete_stream(GtkWidget *button, gpointer data);
// A new row box holding the record's new Play and Stop buttons, all shown.
GtkWidget *build_station_row(Stream *stream);

// Rows near the view: the stations stand in groups of rows, and only the
// groups in and near the visible part of the list have a box in main_box
// with their rows (play_button and stop_button are null otherwise); each run
// of the others is one empty box as tall as its rows, so the list keeps its
// height.
// Enters the record at the bottom of main_box, in the last group while it
// has room, else in a new one; builds its row if that group is near the view.
void pack_station_row(Stream *stream);
// Takes the record out of its group, with its row, and the group with it
// once the group is empty.
void destroy_station_row(Stream *stream);
// The row's box, which holds the record's Play and Stop buttons: built now if
// the record has none (and dropped again once out of view). Everything that
// needs a station's row asks for it here.
GtkWidget *station_row_of(Stream *stream);
// Gives main_box the height of the rows packed since the last layout.
void lay_out_station_rows();
// How many stations have their row built.
int station_rows_built();
// Builds and maps the groups in view and around the keyboard focus at once;
// from an idle, a group a turn, those near the view, and then drops the rows
// of the far ones.
void map_rows_near_view();

// Playback.
void play_stream(GtkWidget *button, gpointer data);
void stop_stream(GtkWidget *button, gpointer data);
// Stops and drops the record's player, if it holds one. A player that has
// not come down after this long is left to finish on its own.
void release_player(Stream *stream);
inline constexpr int player_teardown_bound_ms = 5000;
// Once a process, before the first HTTP element loads: makes libsoup 2.4
// resident unless the installed libsoup 3 is a fixed one.
void prepare_http_library();
// Registers the playlist demuxer and type finders with the framework, once
// per process.
void register_playlist_support();

// Station file.
void save_streams_to_xml();
void load_streams_from_xml();
