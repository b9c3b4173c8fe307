#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "station_rows.h"

namespace {

// A GtkBox places each new child by walking all the children it has, so one
// box of n rows takes n² steps to fill (100 000 stations took many minutes).
// The rows therefore stand in groups: boxes packed so that every row is as
// far from the next as it would be in main_box itself.
constexpr int rows_per_group = 8;
// Beside the view's own; a short list has all of its rows.
constexpr int rows_kept_around_view = 128;
// Built from an idle at a time: a few milliseconds, so no frame waits long.
constexpr size_t rows_built_a_turn = 2;
// Around each row, and between two rows or groups.
constexpr int row_padding = 5;
constexpr int row_spacing = 5;

// Every station's widgets, with their styles and GDK windows, took 18 KB and
// a third of a millisecond each, and even an empty box per group made every
// layout of main_box walk thousands of children. So only the groups near the
// view have a box and rows; each run of the others is one empty box in
// main_box, as tall as its rows would be, so that the list keeps its height
// and every row its place.
struct RowGroup {
  std::vector<Stream *> stations;
  GtkWidget *box = nullptr;  // null while none of the group's rows is built
  // The rows are built top down; until all are, the box keeps their height.
  size_t rows_built = 0;
  bool complete() const { return box != nullptr && rows_built == stations.size(); }
};

std::vector<std::unique_ptr<RowGroup>> groups;  // top to bottom, as `streams`
std::unordered_map<const Stream *, RowGroup *> group_of;
// The stand-ins for the runs of groups without rows, top to bottom.
std::vector<GtkWidget *> spacers;
GtkWidget *groups_parent = nullptr;
// The natural height of a row, once one has been built: all rows are alike.
int row_height = 0;
// Stations in the groups that follow the last built group: the last
// spacer's height, given to it before the next layout.
int rows_after_last_box = 0;
bool bottom_spacer_pending = false;
guint tend_source = 0;
guint bottom_spacer_source = 0;

// Only a group in view is shown. GTK restyles every shown sibling of a
// changed box, with all of its rows, before the next frame: the kept groups
// around the view, shown though unmapped, made each far jump of the view
// restyle hundreds of rows. A hidden group takes no place in main_box, so
// its rows count in the spacers' heights.
bool stands(const RowGroup &group) {
  return group.box != nullptr && gtk_widget_get_visible(group.box);
}

int pitch() { return row_height + 2 * row_padding + row_spacing; }

int height_of_rows(int count) { return count * pitch() - row_spacing; }

void forget_groups(GtkWidget *, gpointer) {
  groups.clear();
  group_of.clear();
  spacers.clear();
  groups_parent = nullptr;
  row_height = 0;
  rows_after_last_box = 0;
  bottom_spacer_pending = false;
  for (guint *source : {&tend_source, &bottom_spacer_source}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
}

// The groups belong to one main_box; tests build many windows in a process.
void follow_main_box() {
  if (groups_parent == main_box) return;
  forget_groups(nullptr, nullptr);
  groups_parent = main_box;
  g_signal_connect_data(main_box, "destroy", G_CALLBACK(forget_groups), nullptr, nullptr,
                        G_CONNECT_DEFAULT);
}

GtkWidget *new_box_in_main_box(bool shown) {
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(GTK_BOX(main_box)));
  gtk_box_pack_start(GTK_BOX(main_box), box, FALSE, FALSE, 0);
  if (shown) gtk_widget_show(box);
  return box;
}

// Puts main_box's children in order: a spacer for each run of groups
// without rows, the box of each group with rows. Few children, few steps.
void lay_out_groups() {
  std::vector<GtkWidget *> order;
  std::vector<int> spacer_rows;
  int run = 0;
  for (const auto &group : groups) {
    if (!stands(*group)) {
      run += static_cast<int>(group->stations.size());
      if (group->box != nullptr) order.push_back(group->box);
      continue;
    }
    if (run > 0) spacer_rows.push_back(run);
    if (run > 0) order.push_back(nullptr);
    run = 0;
    order.push_back(group->box);
  }
  if (run > 0) spacer_rows.push_back(run);
  if (run > 0) order.push_back(nullptr);
  rows_after_last_box = run;
  bottom_spacer_pending = false;

  while (spacers.size() > spacer_rows.size()) {
    gtk_widget_destroy(spacers.back());
    spacers.pop_back();
  }
  while (spacers.size() < spacer_rows.size()) spacers.push_back(new_box_in_main_box(true));
  size_t next_spacer = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    GtkWidget *child = order[i];
    if (child == nullptr) {
      child = spacers[next_spacer];
      gtk_widget_set_size_request(child, -1, height_of_rows(spacer_rows[next_spacer]));
      ++next_spacer;
    }
    int position = -1;
    gtk_container_child_get(GTK_CONTAINER(main_box), child, "position", &position, nullptr);
    if (position != static_cast<int>(i))
      gtk_box_reorder_child(GTK_BOX(main_box), child, static_cast<int>(i));
  }
}

gboolean give_bottom_spacer_its_height(gpointer) {
  bottom_spacer_source = 0;
  if (bottom_spacer_pending && !spacers.empty())
    gtk_widget_set_size_request(spacers.back(), -1, height_of_rows(rows_after_last_box));
  bottom_spacer_pending = false;
  return G_SOURCE_REMOVE;
}

// Stations read from the file come one after another: the bottom spacer
// grows once for all of them, before the layout that needs it.
void grow_bottom_spacer() {
  ++rows_after_last_box;
  if (rows_after_last_box == 1 || spacers.empty()) {
    lay_out_groups();
    return;
  }
  bottom_spacer_pending = true;
  if (bottom_spacer_source == 0)
    bottom_spacer_source =
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, give_bottom_spacer_its_height, nullptr, nullptr);
}

void add_row(RowGroup &group) {
  GtkWidget *row = build_station_row(group.stations[group.rows_built++]);
  gtk_box_pack_start(GTK_BOX(group.box), row, FALSE, FALSE, row_padding);
  if (row_height == 0) gtk_widget_get_preferred_height(row, nullptr, &row_height);
}

void keep_height_while_partial(RowGroup &group) {
  const int rows = static_cast<int>(group.stations.size());
  const int height = group.complete() ? -1 : height_of_rows(rows);
  gtk_widget_set_size_request(group.box, -1, height);
}

int rows_above(const RowGroup &group) {
  int count = 0;
  for (const auto &each : groups) {
    if (each.get() == &group) break;
    count += static_cast<int>(each->stations.size());
  }
  return count;
}

// Laid out at once where it will stand, so that the focus and the scrolling
// that follows it find the rows in place before the next frame.
void place_group(RowGroup &group) {
  GtkAllocation list;
  gtk_widget_get_allocation(main_box, &list);
  if (list.y < 0 || list.width <= 1) return;
  GtkAllocation place{list.x, list.y + rows_above(group) * pitch(), list.width,
                      height_of_rows(static_cast<int>(group.stations.size()))};
  // GTK allocates no hidden widget; once hidden again, its rows keep their
  // places.
  const bool hidden = !gtk_widget_get_visible(group.box);
  if (hidden) gtk_widget_show(group.box);
  int minimum, natural;
  gtk_widget_get_preferred_width(group.box, &minimum, &natural);
  gtk_widget_get_preferred_height(group.box, &minimum, &natural);
  gtk_widget_size_allocate(group.box, &place);
  if (hidden) gtk_widget_hide(group.box);
}

// Builds up to `count` more of the group's rows, in a box shown only if the
// group is in view (see map_rows_near_view).
void build_rows(RowGroup &group, size_t count, bool in_view = false) {
  if (group.complete()) return;
  if (group.box == nullptr) {
    group.box = new_box_in_main_box(in_view);
    lay_out_groups();
  }
  for (; count > 0 && group.rows_built < group.stations.size(); --count) add_row(group);
  keep_height_while_partial(group);
  if (group.complete()) place_group(group);
}

void build_group(RowGroup &group) { build_rows(group, group.stations.size()); }

void drop_group(RowGroup &group) {
  if (group.box == nullptr) return;
  gtk_widget_destroy(group.box);
  group.box = nullptr;
  group.rows_built = 0;
  for (Stream *stream : group.stations) {
    stream->play_button = nullptr;
    stream->stop_button = nullptr;
  }
}

struct Span {
  double top;
  double bottom;
  bool holds(double y, double height) const { return y < bottom && y + height > top; }
};

// The visible part of the list. Before the first layout it is taken to be
// the window's height at the top of the list.
Span view_span() {
  GtkWidget *viewport = gtk_widget_get_parent(main_box);
  double value = 0, page = 0;
  if (viewport != nullptr && GTK_IS_SCROLLABLE(viewport)) {
    GtkAdjustment *scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(viewport));
    value = gtk_adjustment_get_value(scroll);
    page = gtk_adjustment_get_page_size(scroll);
  }
  if (page <= 0) {
    GtkWidget *top = gtk_widget_get_toplevel(main_box);
    int width = 0, height = 0;
    // Not gtk_window_get_size: that asks the X server, for every station read.
    if (GTK_IS_WINDOW(top)) gtk_window_get_default_size(GTK_WINDOW(top), &width, &height);
    page = height;
  }
  return {value, value + page};
}

// Rows kept built, though not mapped, around the view, so that a scroll
// step or a page finds them there, and a short list has all of its rows.
Span near_span(const Span &view) {
  const double margin = std::max(view.bottom - view.top, double{rows_kept_around_view} * pitch());
  return {view.top - margin, view.bottom + margin};
}

enum class Nearness { in_view, near, far };

// The group holding the keyboard focus, and those on either side of it,
// are built with the view's: Tab finds the next row there, and no focused
// button is dropped.
int focus_index() {
  GtkWidget *focus = gtk_container_get_focus_child(GTK_CONTAINER(main_box));
  if (focus == nullptr) return -2;
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i]->box == focus) return static_cast<int>(i);
  return -2;
}

// Calls on_group(group, nearness) for every group, top to bottom, until it
// returns false.
template <typename Visit>
void visit_groups(Visit on_group) {
  const Span view = view_span();
  const Span near = near_span(view);
  const int focused = focus_index();
  double y = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    RowGroup &group = *groups[i];
    const double height = height_of_rows(static_cast<int>(group.stations.size()));
    const int from_focus = static_cast<int>(i) - focused;
    const Nearness nearness = view.holds(y, height) || (from_focus >= -1 && from_focus <= 1)
                                  ? Nearness::in_view
                              : near.holds(y, height) ? Nearness::near
                                                      : Nearness::far;
    if (!on_group(group, nearness)) return;
    y += height + row_spacing;
  }
}

// Shown before its rows are built and placed, so that no row comes and
// goes for assistive technologies.
void show_group(RowGroup &group) {
  if (group.box != nullptr && !stands(group)) {
    gtk_widget_show(group.box);
    lay_out_groups();
  }
  build_rows(group, group.stations.size(), true);
}

// A little at a turn, after the frames, so that no frame waits long for
// it: hides a group that has left the view (every frame visits each mapped
// row, and GDK each window alive), builds the next rows near the view, and
// once they are all there, drops a far group. Never at once: such a group
// may hold the button whose "clicked" handler is running, and GTK 3 does
// not survive a button destroyed under it.
gboolean tend_groups(gpointer) {
  bool done_something = false;
  visit_groups([&done_something](RowGroup &group, Nearness nearness) {
    if (nearness != Nearness::near || !stands(group)) return true;
    gtk_widget_hide(group.box);
    gtk_widget_unrealize(group.box);
    lay_out_groups();
    done_something = true;
    return false;
  });
  if (!done_something)
    visit_groups([&done_something](RowGroup &group, Nearness nearness) {
      if (nearness == Nearness::far || group.complete()) return true;
      build_rows(group, rows_built_a_turn);
      done_something = true;
      return false;
    });
  if (!done_something)
    visit_groups([&done_something](RowGroup &group, Nearness nearness) {
      if (nearness != Nearness::far || group.box == nullptr) return true;
      drop_group(group);
      lay_out_groups();
      done_something = true;
      return false;
    });
  if (done_something) return G_SOURCE_CONTINUE;
  tend_source = 0;
  return G_SOURCE_REMOVE;
}

void tend_groups_soon() {
  if (tend_source == 0) tend_source = g_idle_add(tend_groups, nullptr);
}

// A theme or font change gives the rows another height: the spacers follow
// what the built rows really take.
void follow_row_height() {
  for (const auto &group : groups) {
    if (!stands(*group) || group->rows_built == 0) continue;
    GList *rows = gtk_container_get_children(GTK_CONTAINER(group->box));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(rows->data));
    g_list_free(rows);
    if (height > 1 && height != row_height) {
      row_height = height;
      lay_out_groups();
    }
    return;
  }
}

}  // namespace

void pack_station_row(Stream *stream) {
  follow_main_box();
  const bool room = !groups.empty() && groups.back()->stations.size() < rows_per_group;
  if (!room) groups.push_back(std::make_unique<RowGroup>());
  RowGroup &group = *groups.back();
  group.stations.push_back(stream);
  group_of[stream] = &group;
  if (stands(group)) {
    if (group.rows_built + 1 == group.stations.size()) add_row(group);
    keep_height_while_partial(group);
    return;
  }
  if (group.box != nullptr) {
    if (group.rows_built + 1 == group.stations.size()) add_row(group);
    keep_height_while_partial(group);
    grow_bottom_spacer();
    return;
  }
  if (group.stations.size() == 1) {
    // A new group in view is built at once; near it, soon.
    const Span view = view_span();
    const double top = static_cast<double>(group_of.size() - 1) * pitch();
    if (row_height == 0 || view.holds(top, pitch())) {
      show_group(group);
      return;
    }
    if (near_span(view).holds(top, pitch())) tend_groups_soon();
  }
  grow_bottom_spacer();
}

void destroy_station_row(Stream *stream) {
  const auto found = group_of.find(stream);
  if (found == group_of.end()) return;
  RowGroup *group = found->second;
  group_of.erase(found);
  if (stream->play_button != nullptr) {
    gtk_widget_destroy(gtk_widget_get_parent(stream->play_button));
    --group->rows_built;
  }
  stream->play_button = nullptr;
  stream->stop_button = nullptr;
  std::erase(group->stations, stream);
  if (group->box != nullptr && group->rows_built == 0) drop_group(*group);
  if (group->box != nullptr) keep_height_while_partial(*group);
  // An empty group would still take main_box's spacing.
  if (group->stations.empty()) {
    if (group->box != nullptr) gtk_widget_destroy(group->box);
    std::erase_if(groups, [group](const auto &each) { return each.get() == group; });
  }
  lay_out_groups();
  // The hidden groups' rows below it move up, as the shown ones do.
  for (const auto &each : groups)
    if (each->complete() && !stands(*each)) place_group(*each);
}

GtkWidget *station_row_of(Stream *stream) {
  if (stream->play_button == nullptr) {
    const auto found = group_of.find(stream);
    if (found == group_of.end()) return nullptr;
    build_group(*found->second);
    // Out of view it goes again, once the caller is done with it.
    tend_groups_soon();
  }
  return gtk_widget_get_parent(stream->play_button);
}

int station_rows_built() {
  int count = 0;
  for (const auto &group : groups)
    count += static_cast<int>(group->rows_built);
  return count;
}

void lay_out_station_rows() {
  if (main_box != nullptr && groups_parent == main_box && bottom_spacer_pending)
    give_bottom_spacer_its_height(nullptr);
}

void map_rows_near_view() {
  if (main_box == nullptr || groups_parent != main_box || groups.empty()) return;
  lay_out_station_rows();
  follow_row_height();
  bool more = false;
  visit_groups([&more](RowGroup &group, Nearness nearness) {
    if (nearness == Nearness::in_view)
      show_group(group);
    else if (nearness == Nearness::near)
      more = more || !group.complete() || stands(group);
    else
      more = more || group.box != nullptr;
    return true;
  });
  if (more) tend_groups_soon();
}
