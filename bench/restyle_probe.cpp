// What GTK 3 charges for laying out one group of station rows after a change
// among the list's children: the rows are built as the program builds them
// (a vertical box of 8 rows of two buttons, padding 5, in a vertical box of
// spacing 5 in a viewport), shown, and each group's box is allocated again
// after one of these changes, 12 times, on a display of its own:
//
//   nothing          the box allocated as it stands
//   box-moved        the box itself moved among the list's children
//   shown-sibling    a shown empty box moved next to it
//   hidden-sibling   a hidden group's box moved next to it
//   hidden-shown     the box hidden and shown again
//
// Prints the mean allocation time of each, and its ratio to "nothing".
//   tests/support/with-display build-bench/kaldo-restyle-probe

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int groups_in_list = 4;
constexpr int rows_per_group = 8;
constexpr int rounds = 3;

GtkWidget *new_row() {
  GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  for (const char *label : {"Play", "Stop"}) {
    GtkWidget *button = gtk_button_new_with_label(label);
    atk_object_set_description(gtk_widget_get_accessible(button), "http://127.0.0.1:9/");
    gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(row);
  return row;
}

GtkWidget *new_group() {
  GtkWidget *group = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  for (int i = 0; i < rows_per_group; ++i)
    gtk_box_pack_start(GTK_BOX(group), new_row(), FALSE, FALSE, 5);
  return group;
}

struct List {
  GtkWidget *window;
  GtkWidget *box;
  std::vector<GtkWidget *> groups;
  GtkWidget *shown_spacer;
  GtkWidget *hidden_group;
};

List build_list() {
  List list{};
  list.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(list.window), 800, 600);
  GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget *viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(list.window), scroller);
  gtk_container_add(GTK_CONTAINER(scroller), viewport);
  list.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  gtk_container_add(GTK_CONTAINER(viewport), list.box);
  for (int i = 0; i < groups_in_list; ++i) {
    list.groups.push_back(new_group());
    gtk_box_pack_start(GTK_BOX(list.box), list.groups.back(), FALSE, FALSE, 0);
  }
  list.shown_spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(list.box), list.shown_spacer, FALSE, FALSE, 0);
  gtk_widget_show_all(list.window);
  list.hidden_group = new_group();
  gtk_box_pack_start(GTK_BOX(list.box), list.hidden_group, FALSE, FALSE, 0);
  return list;
}

int position_of(const List &list, GtkWidget *child) {
  int position = 0;
  gtk_container_child_get(GTK_CONTAINER(list.box), child, "position", &position, nullptr);
  return position;
}

// Before, then after the group: each round the moved child changes sides.
void move_beside(const List &list, GtkWidget *child, GtkWidget *group, int round) {
  const int here = position_of(list, group);
  gtk_box_reorder_child(GTK_BOX(list.box), child, round % 2 == 0 ? here : here + 1);
}

void change(const char *what, const List &list, GtkWidget *group, int round) {
  if (strcmp(what, "box-moved") == 0)
    gtk_box_reorder_child(GTK_BOX(list.box), group, round % 2 == 0 ? groups_in_list : 0);
  else if (strcmp(what, "shown-sibling") == 0)
    move_beside(list, list.shown_spacer, group, round);
  else if (strcmp(what, "hidden-sibling") == 0)
    move_beside(list, list.hidden_group, group, round);
  else if (strcmp(what, "hidden-shown") == 0) {
    gtk_widget_hide(group);
    gtk_widget_show(group);
  }
}

double mean_allocation_us(const char *what, const List &list) {
  gint64 total = 0;
  int count = 0;
  for (int round = 0; round < rounds; ++round) {
    for (GtkWidget *group : list.groups) {
      GtkAllocation box_place;
      gtk_widget_get_allocation(list.box, &box_place);
      GtkAllocation place{box_place.x, round * 1000, box_place.width, 8 * 49 - 5};
      change(what, list, group, round);
      int minimum, natural;
      gtk_widget_get_preferred_width(group, &minimum, &natural);
      gtk_widget_get_preferred_height(group, &minimum, &natural);
      const gint64 start = g_get_monotonic_time();
      gtk_widget_size_allocate(group, &place);
      total += g_get_monotonic_time() - start;
      ++count;
    }
  }
  return static_cast<double>(total) / count;
}

gboolean measure(gpointer data) {
  const List &list = *static_cast<const List *>(data);
  // The first round of allocations loads fonts and fills caches.
  mean_allocation_us("nothing", list);
  const double reference = mean_allocation_us("nothing", list);
  printf("%-16s %8.0f us\n", "nothing", reference);
  for (const char *what : {"box-moved", "shown-sibling", "hidden-sibling", "hidden-shown"}) {
    const double us = mean_allocation_us(what, list);
    printf("%-16s %8.0f us  %5.2fx\n", what, us, us / reference);
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  List list = build_list();
  // Once the window has had its first frame.
  g_signal_connect(gtk_widget_get_frame_clock(list.window), "after-paint",
                   G_CALLBACK(+[](GdkFrameClock *clock, gpointer data) {
                     g_signal_handlers_disconnect_by_data(clock, data);
                     g_idle_add(measure, data);
                   }),
                   &list);
  gtk_main();
  return 0;
}
