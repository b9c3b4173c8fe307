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
// Maps the rows in and near the visible part of the list, and unmaps and
// unrealizes the others.
void map_rows_near_view();
void delete_stream(GtkWidget *button, gpointer data);
// The row's box, which holds the record's Play and Stop buttons.
GtkWidget *station_row_of(const Stream *stream);
// Whether an XML 1.0 file can carry the character at all (not even as a
// character reference): C0 controls other than tab, LF and CR, and U+FFFE
// and U+FFFF, cannot.
inline bool is_storable_character(gunichar c) {
  const bool c0_control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  return !c0_control && c != 0xFFFE && c != 0xFFFF;
}
// True when the text is UTF-8 and every character of it is storable.
bool is_storable_text(const char *text);

// Playback.
void play_stream(GtkWidget *button, gpointer data);
void stop_stream(GtkWidget *button, gpointer data);
// Stops and drops the record's player, if it holds one.
void release_player(Stream *stream);
// Registers the playlist demuxer and type finders with the framework, once
// per process.
void register_playlist_support();

// Station file.
void save_streams_to_xml();
void load_streams_from_xml();

// ---------------------------------------------------------------------------
// Station-file internals, declared for the station-file tests and the fuzzer.
// They touch neither the toolkit nor the file itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the file stores of one station.
struct StationFields {
  std::string url;
  std::string location;
  double latitude = 0.0;
  double longitude = 0.0;
};

// The stations held in a station file's bytes, in file order; nothing when
// the bytes are not one well-formed XML document.
std::optional<std::vector<StationFields>> parse_station_file(std::string_view bytes);
// The whole station file for these stations, as the writer stores it; empty
// if the document could not be dumped.
std::string format_station_file(const std::vector<StationFields> &stations);
