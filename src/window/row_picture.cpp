#include "window/row_picture.h"

#include <vector>

namespace {

// A theme's fades take a few hundred milliseconds; a row is painted from a
// picture only once its buttons have kept their states for this long.
gint64 fade_us = G_USEC_PER_SEC;
bool pictures_on = true;
// Looks differ by the row's place in its group (first, last, even, odd;
// the last group may be short), a lit row or button, the window's state:
// a dozen or so at a time. Beyond this many, all go and those still in use
// are drawn again.
constexpr size_t pictures_kept = 16;

struct Look {
  // Where the row stands among its neighbours: a theme may tell first, last,
  // even and odd children apart.
  bool first = false;
  bool last = false;
  bool even = false;
  GtkStateFlags row = GTK_STATE_FLAG_NORMAL;
  GtkStateFlags play = GTK_STATE_FLAG_NORMAL;
  GtkStateFlags stop = GTK_STATE_FLAG_NORMAL;
  int scale = 1;
  // What the row paints, shadows included, from the row's corner: its size
  // with them.
  int clip_x = 0;
  int clip_y = 0;
  int clip_width = 0;
  int clip_height = 0;
  bool operator==(const Look &) const = default;
};

struct Picture {
  Look look;
  cairo_surface_t *surface = nullptr;
};

std::vector<Picture> pictures;
bool drawing_picture = false;
int pictures_drawn = 0;
long painted_from_pictures = 0;
const char *const changed_at_key = "kaldo-row-state-changed-at";
// How many times states changed in the row; and, on each part, that count
// (plus one) when the part was last restyled.
const char *const state_changes_key = "kaldo-row-state-changes";
const char *const styled_at_key = "kaldo-row-part-styled-at";
const char *const settings_followed_key = "kaldo-row-pictures-follow";

void forget_pictures() {
  for (Picture &picture : pictures) cairo_surface_destroy(picture.surface);
  pictures.clear();
}

void note_state_change(GtkWidget *, GtkStateFlags, gpointer row) {
  g_object_set_data(G_OBJECT(row), changed_at_key,
                    GSIZE_TO_POINTER(static_cast<gsize>(g_get_monotonic_time())));
  const gsize changes = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(row), state_changes_key));
  g_object_set_data(G_OBJECT(row), state_changes_key, GSIZE_TO_POINTER(changes + 1));
}

// A theme, font or style sheet gives every row another look: the settings
// change, or a part of a row is restyled while no state in the row changed.
// A change of state restyles the parts too (a lit button's label with it),
// but gives only its row another look, which has a picture of its own:
// pictures dropped for each would be drawn again in every frame that moves
// rows under the pointer; so would those dropped for each row built.
void note_settings_change(GObject *, GParamSpec *, gpointer) { forget_pictures(); }

void note_style_change(GtkWidget *part, gpointer row) {
  // The count plus one: a part never restyled reads as null.
  const gpointer changes_now =
      GSIZE_TO_POINTER(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(row), state_changes_key)) + 1);
  const gpointer changes_then = g_object_get_data(G_OBJECT(part), styled_at_key);
  g_object_set_data(G_OBJECT(part), styled_at_key, changes_now);
  if (changes_then == changes_now) forget_pictures();
}

// A row painted from a picture must look as GTK would draw it now. The
// focus ring also follows the window (shown after a key, hidden after a
// click), so the row with the focus is always drawn by GTK.
bool picture_can_stand_for(GtkWidget *row, Look &look) {
  const auto changed_at =
      static_cast<gint64>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(row), changed_at_key)));
  if (changed_at != 0 && g_get_monotonic_time() - changed_at < fade_us) return false;
  GList *buttons = gtk_container_get_children(GTK_CONTAINER(row));
  bool alike = g_list_length(buttons) == 2;
  if (alike) {
    GtkWidget *play = GTK_WIDGET(buttons->data), *stop = GTK_WIDGET(buttons->next->data);
    look.play = gtk_widget_get_state_flags(play);
    look.stop = gtk_widget_get_state_flags(stop);
    alike = !gtk_widget_is_focus(play) && !gtk_widget_is_focus(stop);
  }
  g_list_free(buttons);
  if (!alike) return false;
  look.row = gtk_widget_get_state_flags(row);
  // Counted as GTK's style sheets count them: among the shown rows.
  GList *rows = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(row)));
  int position = 0, shown = 0;
  for (GList *link = rows; link != nullptr; link = link->next) {
    if (link->data == row) position = shown;
    if (gtk_widget_get_visible(GTK_WIDGET(link->data))) ++shown;
  }
  g_list_free(rows);
  look.first = position == 0;
  look.last = position == shown - 1;
  look.even = position % 2 == 1;  // :nth-child counts from 1
  GtkAllocation allocation, clip;
  gtk_widget_get_allocation(row, &allocation);
  gtk_widget_get_clip(row, &clip);
  look.scale = gtk_widget_get_scale_factor(row);
  look.clip_x = clip.x - allocation.x;
  look.clip_y = clip.y - allocation.y;
  look.clip_width = clip.width;
  look.clip_height = clip.height;
  return clip.width > 0 && clip.height > 0;
}

cairo_surface_t *picture_of(GtkWidget *row, const Look &look) {
  for (const Picture &picture : pictures)
    if (picture.look == look) return picture.surface;
  if (pictures.size() >= pictures_kept) forget_pictures();
  cairo_surface_t *surface = gdk_window_create_similar_surface(
      gtk_widget_get_window(row), CAIRO_CONTENT_COLOR_ALPHA, look.clip_width, look.clip_height);
  cairo_t *cr = cairo_create(surface);
  cairo_translate(cr, -look.clip_x, -look.clip_y);
  drawing_picture = true;
  gtk_widget_draw(row, cr);
  drawing_picture = false;
  cairo_destroy(cr);
  pictures.push_back({look, surface});
  ++pictures_drawn;
  return surface;
}

gboolean paint_from_picture(GtkWidget *row, cairo_t *cr, gpointer) {
  Look look;
  if (!pictures_on || drawing_picture || !picture_can_stand_for(row, look)) return FALSE;
  cairo_set_source_surface(cr, picture_of(row, look), look.clip_x, look.clip_y);
  cairo_paint(cr);
  ++painted_from_pictures;
  return TRUE;
}

}  // namespace

void paint_row_from_picture(GtkWidget *row) {
  std::vector<GtkWidget *> parts{row};
  GList *buttons = gtk_container_get_children(GTK_CONTAINER(row));
  for (GList *button = buttons; button != nullptr; button = button->next) {
    parts.push_back(GTK_WIDGET(button->data));
    if (GtkWidget *label = gtk_bin_get_child(GTK_BIN(button->data))) parts.push_back(label);
  }
  g_list_free(buttons);
  for (GtkWidget *part : parts) {
    g_signal_connect_object(part, "state-flags-changed", G_CALLBACK(note_state_change), row,
                            G_CONNECT_DEFAULT);
    // A style sheet may reach the buttons or their labels alone.
    g_signal_connect_object(part, "style-updated", G_CALLBACK(note_style_change), row,
                            G_CONNECT_DEFAULT);
  }
  GtkSettings *settings = gtk_widget_get_settings(row);
  if (g_object_get_data(G_OBJECT(settings), settings_followed_key) == nullptr) {
    g_object_set_data(G_OBJECT(settings), settings_followed_key, GINT_TO_POINTER(1));
    g_signal_connect_data(settings, "notify", G_CALLBACK(note_settings_change), nullptr, nullptr,
                          G_CONNECT_DEFAULT);
  }
  g_signal_connect_data(row, "draw", G_CALLBACK(paint_from_picture), nullptr, nullptr,
                        G_CONNECT_DEFAULT);
}

int row_pictures_drawn() { return pictures_drawn; }
long rows_painted_from_pictures() { return painted_from_pictures; }

void set_rows_painted_from_pictures(bool on) { pictures_on = on; }

void set_row_fade_time(gint64 microseconds) { fade_us = microseconds; }
