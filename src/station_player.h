// The library's interface: the station record, the three program-wide
// globals, a record's making and freeing, the window and start-up, and the
// station list's operations. Each other concern has a header of its own.
#pragma once

#include <glib.h>

// Only held here: the toolkits' own headers belong to the units that use them.
typedef struct _GtkWidget GtkWidget;
typedef struct _GstElement GstElement;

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

// A record with copies of these fields, no row and no player.
Stream *make_station(const char *url, const char *location, double latitude, double longitude);
// Stops the record's player, if it holds one, and frees the record; its row
// and its place in `streams` are the caller's.
void free_station(Stream *stream);

// Main window and start-up.
GtkWidget *build_main_window();
// The window as start-up leaves it: built, its rows read from the station
// file, shown. The caller connects its destruction.
GtkWidget *show_station_window();
int run_station_player(int argc, char **argv);

// The station list.
void add_stream(GtkWidget *button, gpointer data);
void append_station_row(Stream *stream);
// Makes main_box visible, and with it the record's row once it is built.
void show_station_row(const Stream *stream);
void delete_stream(GtkWidget *button, gpointer data);
