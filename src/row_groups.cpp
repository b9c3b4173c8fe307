#include <memory>
#include <unordered_map>
#include <vector>

#include "station_player.h"

namespace {

// A GtkBox places each new child by walking all the children it has, so one
// box of n rows takes n² steps to fill (100 000 stations took many minutes).
// The rows therefore stand in groups: boxes packed so that every row is as
// far from the next as it would be in main_box itself.
constexpr int rows_per_group = 32;
// Around each row, and between two rows or groups.
constexpr int row_padding = 5;
constexpr int row_spacing = 5;

// Every station's widgets, with their styles and GDK windows, took 18 KB and
// a third of a millisecond each: a group's rows exist only while it is near
// the view. Otherwise the group is an empty box as tall as its rows would
// be, so that the list keeps its height and every row its place.
struct RowGroup {
  GtkWidget *box = nullptr;
  std::vector<Stream *> stations;
  bool built = false;
};

std::vector<std::unique_ptr<RowGroup>> groups;  // top to bottom, as `streams`
std::unordered_map<const Stream *, RowGroup *> group_of;
GtkWidget *groups_parent = nullptr;
// The natural height of a row, once one has been built: all rows are alike.
int row_height = 0;
guint drop_source = 0;
int stations_in_groups = 0;

int pitch() { return row_height + 2 * row_padding + row_spacing; }

int height_of(const RowGroup &group) {
  return static_cast<int>(group.stations.size()) * pitch() - row_spacing;
}

void forget_groups(GtkWidget *, gpointer) {
  groups.clear();
  group_of.clear();
  groups_parent = nullptr;
  row_height = 0;
  stations_in_groups = 0;
  if (drop_source != 0) g_source_remove(drop_source);
  drop_source = 0;
}

// The groups belong to one main_box; tests build many windows in a process.
void follow_main_box() {
  if (groups_parent == main_box) return;
  forget_groups(nullptr, nullptr);
  groups_parent = main_box;
  g_signal_connect_data(main_box, "destroy", G_CALLBACK(forget_groups), nullptr, nullptr,
                        G_CONNECT_DEFAULT);
}

void set_placeholder_height(RowGroup &group) {
  if (!group.built && row_height > 0) gtk_widget_set_size_request(group.box, -1, height_of(group));
}

void add_row(RowGroup &group, Stream *stream) {
  GtkWidget *row = build_station_row(stream);
  gtk_box_pack_start(GTK_BOX(group.box), row, FALSE, FALSE, row_padding);
  if (row_height == 0) gtk_widget_get_preferred_height(row, nullptr, &row_height);
}

void build_group(RowGroup &group) {
  if (group.built) return;
  group.built = true;
  for (Stream *stream : group.stations) add_row(group, stream);
  gtk_widget_set_size_request(group.box, -1, -1);
  // Laid out at once in the place the group already has, so that the focus
  // and the scrolling that follows it find the rows where they will stand,
  // even before the next frame.
  GtkAllocation place;
  gtk_widget_get_allocation(group.box, &place);
  if (place.y >= 0 && place.height == height_of(group)) {
    int minimum, natural;
    gtk_widget_get_preferred_width(group.box, &minimum, &natural);
    gtk_widget_get_preferred_height(group.box, &minimum, &natural);
    gtk_widget_size_allocate(group.box, &place);
  }
}

void drop_group(RowGroup &group) {
  if (!group.built) return;
  gtk_widget_set_child_visible(group.box, FALSE);
  gtk_widget_unrealize(group.box);
  for (Stream *stream : group.stations) {
    if (stream->play_button != nullptr) gtk_widget_destroy(gtk_widget_get_parent(stream->play_button));
    stream->play_button = nullptr;
    stream->stop_button = nullptr;
  }
  group.built = false;
  set_placeholder_height(group);
}

RowGroup *new_group() {
  auto group = std::make_unique<RowGroup>();
  group->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(GTK_BOX(main_box)));
  // Mapped once it is near the view: see map_rows_near_view.
  gtk_widget_set_child_visible(group->box, FALSE);
  gtk_box_pack_start(GTK_BOX(main_box), group->box, FALSE, FALSE, 0);
  gtk_widget_show(group->box);
  groups.push_back(std::move(group));
  return groups.back().get();
}

struct Span {
  double top;
  double bottom;
};

// The part of the list whose rows exist: the view and half a page on either
// side, so that a scroll step finds its rows built. Before the first layout
// the view is taken to be the window's height at the top of the list.
Span near_view() {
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
    if (GTK_IS_WINDOW(top)) gtk_window_get_size(GTK_WINDOW(top), &width, &height);
    page = height;
  }
  return {value - page / 2, value + page + page / 2};
}

// The group holding the keyboard focus, and those on either side of it,
// stay built: Tab finds the next row there, and no focused button is dropped.
int focus_index() {
  GtkWidget *focus = gtk_container_get_focus_child(GTK_CONTAINER(main_box));
  if (focus == nullptr) return -2;
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i]->box == focus) return static_cast<int>(i);
  return -2;
}

// Calls on_group(group, near) for every group, top to bottom.
template <typename Visit>
void visit_groups(Visit on_group) {
  const Span view = near_view();
  const int focused = focus_index();
  double y = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    RowGroup &group = *groups[i];
    const double height = height_of(group);
    const int from_focus = static_cast<int>(i) - focused;
    const bool near = (y < view.bottom && y + height > view.top) || (from_focus >= -1 && from_focus <= 1);
    on_group(group, near);
    y += height + row_spacing;
  }
}

gboolean drop_far_groups(gpointer) {
  drop_source = 0;
  visit_groups([](RowGroup &group, bool near) {
    if (!near) drop_group(group);
  });
  return G_SOURCE_REMOVE;
}

// Never at once: the far group may hold the button whose "clicked" handler
// is running, and GTK 3 does not survive a button destroyed under it.
void drop_far_groups_soon() {
  if (drop_source == 0) drop_source = g_idle_add(drop_far_groups, nullptr);
}

// A theme or font change gives the rows another height: the empty groups
// follow what the built rows really take.
void follow_row_height() {
  for (const auto &group : groups) {
    if (!group->built || group->stations.empty()) continue;
    GtkWidget *row = gtk_widget_get_parent(group->stations.front()->play_button);
    const int height = gtk_widget_get_allocated_height(row);
    if (height <= 1 || height == row_height) return;
    row_height = height;
    for (const auto &other : groups) set_placeholder_height(*other);
    return;
  }
}

}  // namespace

void pack_station_row(Stream *stream) {
  follow_main_box();
  RowGroup *group = groups.empty() || groups.back()->stations.size() >= rows_per_group
                        ? new_group()
                        : groups.back().get();
  group->stations.push_back(stream);
  group_of[stream] = group;
  if (group->built) {
    ++stations_in_groups;
    add_row(*group, stream);
    return;
  }
  ++stations_in_groups;
  if (group->stations.size() == 1) {
    // A new group that the view reaches is built at once.
    const Span view = near_view();
    const double top = static_cast<double>(stations_in_groups - 1) * pitch();
    if (row_height == 0 || (top < view.bottom && top + height_of(*group) > view.top)) {
      build_group(*group);
      return;
    }
  }
  set_placeholder_height(*group);
}

void destroy_station_row(Stream *stream) {
  const auto found = group_of.find(stream);
  if (found == group_of.end()) return;
  RowGroup *group = found->second;
  group_of.erase(found);
  --stations_in_groups;
  if (stream->play_button != nullptr) gtk_widget_destroy(gtk_widget_get_parent(stream->play_button));
  stream->play_button = nullptr;
  stream->stop_button = nullptr;
  std::erase(group->stations, stream);
  if (!group->stations.empty()) {
    set_placeholder_height(*group);
    return;
  }
  // An empty group would still take main_box's spacing.
  gtk_widget_destroy(group->box);
  std::erase_if(groups, [group](const auto &each) { return each.get() == group; });
}

GtkWidget *station_row_of(Stream *stream) {
  if (stream->play_button == nullptr) {
    const auto found = group_of.find(stream);
    if (found == group_of.end()) return nullptr;
    build_group(*found->second);
    // Out of view it goes again, once the caller is done with it.
    drop_far_groups_soon();
  }
  return gtk_widget_get_parent(stream->play_button);
}

int station_rows_built() {
  int count = 0;
  for (const auto &group : groups)
    if (group->built) count += static_cast<int>(group->stations.size());
  return count;
}

void map_rows_near_view() {
  if (main_box == nullptr || groups_parent != main_box || groups.empty()) return;
  follow_row_height();
  bool far_built = false;
  visit_groups([&far_built](RowGroup &group, bool near) {
    if (!near) {
      far_built = far_built || group.built;
      return;
    }
    build_group(group);
    if (!gtk_widget_get_child_visible(group.box)) gtk_widget_set_child_visible(group.box, TRUE);
  });
  if (far_built) drop_far_groups_soon();
}
