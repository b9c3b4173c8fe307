#include <gtk/gtk.h>

#include "station_rows.h"

namespace {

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

GtkWidget *group_for_new_row(GtkWidget *row_above) {
  GtkWidget *group = row_above != nullptr ? gtk_widget_get_parent(row_above) : nullptr;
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

void pack_station_row(GtkWidget *row, GtkWidget *row_above) {
  gtk_box_pack_start(GTK_BOX(group_for_new_row(row_above)), row, FALSE, FALSE, 5);
}

void destroy_station_row(GtkWidget *row) {
  GtkWidget *group = gtk_widget_get_parent(row);
  gtk_widget_destroy(row);
  // An empty group would still take main_box's spacing.
  if (group != main_box && child_count(group) == 0) gtk_widget_destroy(group);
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
