#include "station_player.h"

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

// A GtkBox places each new child by walking all the children it has, so one
// box of n rows takes n² steps to fill (100 000 stations took many minutes).
// The rows therefore stand in groups: boxes packed so that every row is as
// far from the next as it would be in main_box itself.
constexpr int rows_per_group = 32;

int child_count(GtkWidget *container) {
  int count = 0;
  gtk_container_foreach(
      GTK_CONTAINER(container), [](GtkWidget *, gpointer data) { ++*static_cast<int *>(data); },
      &count);
  return count;
}

GtkWidget *group_for_new_row(const Stream *last_station) {
  GtkWidget *last_row = last_station != nullptr ? station_row_of(last_station) : nullptr;
  GtkWidget *group = last_row != nullptr ? gtk_widget_get_parent(last_row) : nullptr;
  if (group != nullptr && child_count(group) < rows_per_group) return group;
  group = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(GTK_BOX(main_box)));
  // Mapped once it is laid out near the view: see map_group_if_near.
  gtk_widget_set_child_visible(group, FALSE);
  gtk_box_pack_start(GTK_BOX(main_box), group, FALSE, FALSE, 0);
  gtk_widget_show(group);
  return group;
}

struct View {
  double top;
  double bottom;
};

// Each mapped button holds a GdkWindow, and GDK 3 frees each one by
// searching a list as long as the number of windows alive: with every row
// mapped, closing a window of 20 000 stations took seconds, of 100 000
// minutes. Groups far from the view are therefore neither mapped nor
// realized; they keep their place in the layout all the same.
void map_group_if_near(GtkWidget *group, gpointer data) {
  const View *view = static_cast<const View *>(data);
  GtkAllocation place;
  gtk_widget_get_allocation(group, &place);
  // Not laid out yet (GTK's placeholder allocation): its turn comes with
  // main_box's allocation, which follows.
  if (place.y < 0) return;
  const bool near = place.y < view->bottom && place.y + place.height > view->top;
  if (near == static_cast<bool>(gtk_widget_get_child_visible(group))) return;
  gtk_widget_set_child_visible(group, near);
  if (!near) gtk_widget_unrealize(group);
}

}  // namespace

bool is_storable_text(const char *text) {
  const gchar *end = nullptr;
  if (!g_utf8_validate(text, -1, &end)) return false;
  for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char(p))
    if (!is_storable_character(g_utf8_get_char(p))) return false;
  return true;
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

  auto *stream = g_new0(Stream, 1);
  stream->url = g_strdup(text);
  stream->location = g_strdup("Unknown Location");
  stream->latitude = 0.0;
  stream->longitude = 0.0;
  stream->pipeline = nullptr;
  append_station_row(stream);
  // The new row alone: showing all of the box would revisit every row.
  show_station_row(stream);
  save_streams_to_xml();
}

void append_station_row(Stream *stream) {
  stream->play_button = gtk_button_new_with_label("Play");
  g_signal_connect_data(stream->play_button, "clicked", G_CALLBACK(play_stream),
                        stream, nullptr, G_CONNECT_DEFAULT);
  stream->stop_button = gtk_button_new_with_label("Stop");
  g_signal_connect_data(stream->stop_button, "clicked", G_CALLBACK(stop_stream),
                        stream, nullptr, G_CONNECT_DEFAULT);

  append_to_streams(stream);

  GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_box_pack_start(GTK_BOX(row), stream->play_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), stream->stop_button, FALSE, FALSE, 0);
  const GList *previous = known_tail->prev;
  GtkWidget *group =
      group_for_new_row(previous != nullptr ? static_cast<const Stream *>(previous->data) : nullptr);
  gtk_box_pack_start(GTK_BOX(group), row, FALSE, FALSE, 5);
}

void map_rows_near_view() {
  GtkWidget *viewport = main_box != nullptr ? gtk_widget_get_parent(main_box) : nullptr;
  if (viewport == nullptr || !GTK_IS_SCROLLABLE(viewport)) return;
  GtkAdjustment *scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(viewport));
  const double page = gtk_adjustment_get_page_size(scroll);
  const double value = gtk_adjustment_get_value(scroll);
  // A page above and below, so that a scroll step finds its rows mapped.
  View view{value - page, value + 2 * page};
  gtk_container_foreach(GTK_CONTAINER(main_box), map_group_if_near, &view);
}

void show_station_row(const Stream *stream) {
  gtk_widget_show(main_box);
  gtk_widget_show_all(station_row_of(stream));
}

GtkWidget *station_row_of(const Stream *stream) {
  return stream->play_button != nullptr
             ? gtk_widget_get_parent(stream->play_button)
             : nullptr;
}

void delete_stream(GtkWidget * /*button*/, gpointer data) {
  auto *stream = static_cast<Stream *>(data);
  g_print("Deleting stream from URL: %s\n", stream->url);

  release_player(stream);
  // The row goes with the record: its buttons carry the record's address.
  if (GtkWidget *row = station_row_of(stream)) {
    GtkWidget *group = gtk_widget_get_parent(row);
    gtk_widget_destroy(row);
    // An empty group would still take main_box's spacing.
    if (group != main_box && child_count(group) == 0) gtk_widget_destroy(group);
  }

  streams = g_list_remove(streams, stream);
  known_tail = nullptr;
  g_free(stream->url);
  g_free(stream->location);
  g_free(stream);

  save_streams_to_xml();
}
