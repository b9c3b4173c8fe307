#include <gtk/gtk.h>

#include <initializer_list>

#include "media/playback.h"
#include "station_file/station_file.h"
#include "station_file/station_xml.h"
#include "station_player.h"
#include "window/row_picture.h"
#include "window/station_rows.h"

GList *streams = nullptr;

namespace {

// g_list_append walks the whole list to find its end, which made reading a
// long station file quadratic. The last link is remembered with the head it
// belongs to, and found afresh whenever `streams` is not that list any more.
GList *known_head = nullptr;
GList *known_tail = nullptr;

void append_to_streams(Stream *stream) {
  if (streams == nullptr || streams != known_head || known_tail == nullptr ||
      known_tail->next != nullptr)
    known_tail = g_list_last(streams);
  if (known_tail == nullptr) {
    streams = g_list_append(nullptr, stream);
    known_tail = streams;
  } else {
    known_tail = g_list_append(known_tail, stream)->next;
  }
  known_head = streams;
}

}  // namespace

Stream *make_station(const char *url, const char *location, double latitude, double longitude) {
  auto *stream = g_new0(Stream, 1);
  stream->url = g_strdup(url);
  stream->location = g_strdup(location);
  stream->latitude = latitude;
  stream->longitude = longitude;
  return stream;
}

void free_station(Stream *stream) {
  // A save under way may still be reading the record.
  finish_station_file_saves();
  release_player(stream);
  g_free(stream->url);
  g_free(stream->location);
  g_free(stream);
}

void add_stream(GtkWidget * /*button*/, gpointer /*data*/) {
  const gchar *text = gtk_entry_get_text(GTK_ENTRY(url_entry));
  if (text == nullptr || text[0] == '\0') {
    g_print("URL input is empty\n");
    return;
  }
  // XML 1.0 has no way to carry these; written out, they would make the
  // whole station file unreadable at the next start.
  if (!is_storable_text(text)) {
    g_print("URL input contains characters that cannot be saved\n");
    return;
  }

  Stream *stream = make_station(text, "Unknown Location", 0.0, 0.0);
  append_station_row(stream);
  // The new row alone: showing all of the box would revisit every row.
  show_station_row(stream);
  // Written by the station file's own thread: a long list takes longer than
  // a frame to format and flush.
  save_streams_soon();
}

void append_station_row(Stream *stream) {
  // The buttons come with the row, when its group comes near the view.
  stream->play_button = nullptr;
  stream->stop_button = nullptr;
  append_to_streams(stream);
  pack_station_row(stream);
}

namespace {

// The record's buttons, as its row's: each acts on the record and is
// described by its URL.
void connect_row_buttons(Stream *stream) {
  g_signal_connect_data(stream->play_button, "clicked", G_CALLBACK(play_stream),
                        stream, nullptr, G_CONNECT_DEFAULT);
  g_signal_connect_data(stream->stop_button, "clicked", G_CALLBACK(stop_stream),
                        stream, nullptr, G_CONNECT_DEFAULT);
  // The rows show no text: without this a screen reader hears only "Play,
  // Stop" for every station.
  for (GtkWidget *button : {stream->play_button, stream->stop_button})
    atk_object_set_description(gtk_widget_get_accessible(button), stream->url);
}

}  // namespace

GtkWidget *build_station_row(Stream *stream) {
  stream->play_button = gtk_button_new_with_label("Play");
  stream->stop_button = gtk_button_new_with_label("Stop");
  connect_row_buttons(stream);

  GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_box_pack_start(GTK_BOX(row), stream->play_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), stream->stop_button, FALSE, FALSE, 0);
  gtk_widget_show_all(row);
  paint_row_from_picture(row);
  return row;
}

void detach_station_row(Stream *stream) {
  // The row's buttons must not reach a record that is no longer theirs: it
  // may be released while they act on another.
  for (GtkWidget *button : {stream->play_button, stream->stop_button})
    g_signal_handlers_disconnect_by_data(button, stream);
  stream->play_button = nullptr;
  stream->stop_button = nullptr;
}

void attach_station_row(GtkWidget *row, Stream *stream) {
  GList *buttons = gtk_container_get_children(GTK_CONTAINER(row));
  stream->play_button = GTK_WIDGET(buttons->data);
  stream->stop_button = GTK_WIDGET(buttons->next->data);
  g_list_free(buttons);
  connect_row_buttons(stream);
}

void show_station_row(const Stream * /*stream*/) {
  // Rows are shown as they are built; main_box may still be hidden.
  gtk_widget_show(main_box);
}

void delete_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Deleting stream from URL: %s\n", stream->url);

  // The row goes with the record: its buttons carry the record's address.
  destroy_station_row(stream);

  streams = g_list_remove(streams, stream);
  known_tail = nullptr;
  free_station(stream);

  save_streams_to_xml();
}
