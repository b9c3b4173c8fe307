#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "window/row_plan.h"
#include "window/station_rows.h"

namespace {

// A GtkBox places each new child by walking all the children it has, so one
// box of n rows takes n² steps to fill (100 000 stations took many minutes).
// The rows therefore stand in groups: boxes packed so that every row is as
// far from the next as it would be in main_box itself.
constexpr int rows_per_group = 8;
// A list of up to this many groups has all of its rows, the view's at once
// and the others group by group from an idle, so that assistive
// technologies show the whole of a short list.
constexpr size_t groups_all_built = 32;
// Around each row, and between two rows or groups.
constexpr int row_padding = 5;
constexpr int row_spacing = 5;

// Every station's widgets, with their styles and GDK windows, took 18 KB and
// a third of a millisecond each. So only the groups in view, and one on
// either side, have a box with rows; each run of the others is one empty box
// in main_box, as tall as its rows would be, so that the list keeps its
// height and every row its place.
//
// When the view moves, the boxes stay where they are and are handed, in
// order, to the groups that come into view: their buttons change stations,
// the spacers change height, nothing else. GTK restyles a box with all of
// its rows (some 1.5 ms) whenever the box, or a shown box beside it, is
// moved among main_box's children, and building rows costs more still: a
// far jump of the view that did either took up to 30 ms.
struct RowGroup {
  std::vector<Stream *> stations;
  GtkWidget *box = nullptr;  // the group's rows, while it has them
  size_t index = 0;          // in `groups`
};

std::vector<std::unique_ptr<RowGroup>> groups;  // top to bottom, as `streams`
std::unordered_map<const Stream *, RowGroup *> group_of;
// The stations before each group, and all of them at the end: where a group
// stands, found without a walk over the groups above it.
std::vector<int> first_station{0};
// The groups that have a box, top to bottom: a step of the view looks at
// these alone, whatever the length of the list.
std::vector<RowGroup *> built;
// The stand-ins for the runs of groups without rows, top to bottom.
std::vector<GtkWidget *> spacers;
// Boxes no group needs any more: hidden at once, destroyed from an idle.
std::vector<GtkWidget *> boxes_to_destroy;
// Groups whose rows a caller asked for; they keep them until the next idle.
std::vector<RowGroup *> requested;
GtkWidget *groups_parent = nullptr;
// The natural height of a row, once one has been built: all rows are alike.
int row_height = 0;
// Stations in the groups that follow the last group with rows: the last
// spacer's height, given to it before the next layout.
int rows_after_last_box = 0;
bool bottom_spacer_pending = false;
guint tend_source = 0;
guint bottom_spacer_source = 0;

int pitch() { return row_height + 2 * row_padding + row_spacing; }

int height_of_rows(int count) { return count * pitch() - row_spacing; }

int height_of(const RowGroup &group) {
  return height_of_rows(static_cast<int>(group.stations.size()));
}

void forget_groups(GtkWidget *, gpointer) {
  groups.clear();
  group_of.clear();
  first_station.assign(1, 0);
  built.clear();
  spacers.clear();
  boxes_to_destroy.clear();
  requested.clear();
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

GtkWidget *new_box_in_main_box() {
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(GTK_BOX(main_box)));
  gtk_box_pack_start(GTK_BOX(main_box), box, FALSE, FALSE, 0);
  gtk_widget_show(box);
  return box;
}

// Puts main_box's children in order: a spacer for each run of groups
// without rows, the box of each group with rows. Few children, few steps;
// the boxes waiting to be destroyed stand hidden after all of them, so that
// no shown child moves for them.
//
// In a long list every box has a spacer before it and the last one after
// it, hidden while its run is empty: a spacer made or destroyed beside the
// boxes moves every one after it among main_box's children, and GTK then
// restyles them all (5-8 ms), each time a far jump leaves the rows around
// the keyboard focus or comes back to them.
void lay_out_groups() {
  std::vector<int> runs;
  int next_station = 0;
  for (const RowGroup *group : built) {
    runs.push_back(first_station[group->index] - next_station);
    next_station = first_station[group->index + 1];
  }
  runs.push_back(first_station.back() - next_station);
  rows_after_last_box = runs.back();
  bottom_spacer_pending = false;
  const bool every_slot = groups.size() > groups_all_built;
  size_t needed = 0;
  for (const int run : runs)
    if (run > 0 || every_slot) ++needed;

  while (spacers.size() > needed) {
    gtk_widget_destroy(spacers.back());
    spacers.pop_back();
  }
  while (spacers.size() < needed) {
    spacers.push_back(new_box_in_main_box());
    // Shown only while its run has stations, also when the window is shown.
    gtk_widget_set_no_show_all(spacers.back(), TRUE);
  }
  std::vector<GtkWidget *> order;
  size_t next_spacer = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    if (runs[k] > 0 || every_slot) {
      GtkWidget *spacer = spacers[next_spacer++];
      // Shown first: GTK keeps a hidden widget's old size through a new request.
      gtk_widget_set_visible(spacer, runs[k] > 0);
      if (runs[k] > 0) gtk_widget_set_size_request(spacer, -1, height_of_rows(runs[k]));
      order.push_back(spacer);
    }
    if (k < built.size()) order.push_back(built[k]->box);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    GtkWidget *child = order[i];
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

// Every row looks like every other, so a box handed on to the next group,
// which GTK moves down by a group's height, need not be painted again where
// it was and where it goes: the view's scroll paints what it uncovers, and
// a button whose state changes (lit, pressed, focused) paints itself. Left
// to GTK, each hand-over repainted the whole view (3.5 of 4.4 ms a frame).
void no_redraw_on_move(GtkWidget *widget, gpointer) {
  gtk_widget_set_redraw_on_allocate(widget, FALSE);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), no_redraw_on_move, nullptr);
}

void add_row(GtkWidget *box, Stream *stream) {
  GtkWidget *row = build_station_row(stream);
  no_redraw_on_move(row, nullptr);
  gtk_widget_set_redraw_on_allocate(box, FALSE);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, row_padding);
  if (row_height == 0) gtk_widget_get_preferred_height(row, nullptr, &row_height);
}

// Takes the group's rows from its stations, leaving the box to another group.
GtkWidget *take_box(RowGroup &group) {
  GtkWidget *box = group.box;
  for (Stream *stream : group.stations)
    if (stream->play_button != nullptr) detach_station_row(stream);
  group.box = nullptr;
  std::erase(built, &group);
  return box;
}

// A spare row's buttons are hidden with it: assistive technologies list a
// box's children, and would find buttons of no station among the rows.
void show_spare_row(GtkWidget *row, bool shown) {
  if (gtk_widget_get_visible(row) == shown) return;
  gtk_container_foreach(GTK_CONTAINER(row),
                        [](GtkWidget *button, gpointer on) {
                          gtk_widget_set_visible(button, GPOINTER_TO_INT(on));
                        },
                        GINT_TO_POINTER(shown));
  gtk_widget_set_visible(row, shown);
}

// Gives the group a box taken from another (or a new one): its rows act on
// the group's stations. The rows a shorter group does not need wait hidden
// at the end of the box for a longer one: the box of a short last group
// went back and forth with every End and Home, and five rows were built
// again each time.
void give_box(RowGroup &group, GtkWidget *box) {
  GList *rows = gtk_container_get_children(GTK_CONTAINER(box));
  GList *row = rows;
  for (Stream *stream : group.stations) {
    if (row != nullptr) {
      attach_station_row(GTK_WIDGET(row->data), stream);
      show_spare_row(GTK_WIDGET(row->data), true);
      row = row->next;
    } else {
      add_row(box, stream);
    }
  }
  for (; row != nullptr; row = row->next) show_spare_row(GTK_WIDGET(row->data), false);
  g_list_free(rows);
  group.box = box;
  built.insert(std::lower_bound(built.begin(), built.end(), &group,
                                [](const RowGroup *a, const RowGroup *b) { return a->index < b->index; }),
               &group);
}

void drop_box(GtkWidget *box);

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

// The group holding the keyboard focus, if any.
RowGroup *focus_group() {
  GtkWidget *focus = gtk_container_get_focus_child(GTK_CONTAINER(main_box));
  if (focus == nullptr) return nullptr;
  for (RowGroup *group : built)
    if (group->box == focus) return group;
  return nullptr;
}

// The groups that have rows, top to bottom: those of the plan (in and
// around the view, and around the keyboard focus); the groups a caller
// asked for; and in a short list those built already, with one more if
// `one_more` (the one nearest to the view).
std::vector<RowGroup *> groups_wanted(bool one_more = false) {
  std::vector<RowGroup *> wanted;
  if (groups.empty()) return wanted;
  const Span view = view_span();
  RowPlanInput input;
  input.first_station = &first_station;
  input.pitch = pitch();
  input.spacing = row_spacing;
  input.rows_per_group = rows_per_group;
  input.view_top = view.top;
  input.view_height = view.bottom - view.top;
  // As many boxes with the focus in the list as without it, plus its
  // neighbours: a far jump away from the focus and back then only re-points
  // rows, where building the boxes it needs, or dropping them, took a frame
  // of its own (10-14 ms) at either end of every End and Home.
  size_t boxes_for_view = 0;
  size_t around_focus = 0;
  if (const RowGroup *focused = focus_group()) {
    boxes_for_view = plan_rows(input).groups.size();
    input.focus_group = focused->index;
    around_focus = std::min(groups.size() - 1, focused->index + 1) -
                   (focused->index > 0 ? focused->index - 1 : 0) + 1;
  }
  RowPlan plan = plan_rows(input);
  std::vector<size_t> &in = plan.groups;
  if (around_focus > 0 && !plan.groups.empty()) {
    size_t below = plan.last_in_view, above = plan.first_in_view;
    const auto wanted_here = [&in](size_t i) {
      return std::find(in.begin(), in.end(), i) != in.end();
    };
    while (in.size() < std::min(groups.size(), boxes_for_view + around_focus)) {
      while (below + 1 < groups.size() && wanted_here(below + 1)) ++below;
      while (above > 0 && wanted_here(above - 1)) --above;
      if (below + 1 < groups.size())
        in.push_back(++below);
      else if (above > 0)
        in.push_back(--above);
      else
        break;
    }
  }
  for (const RowGroup *group : requested) in.push_back(group->index);
  if (groups.size() <= groups_all_built) {
    for (const RowGroup *group : built) in.push_back(group->index);
    std::sort(in.begin(), in.end());
    const size_t first_in_view = plan.first_in_view;
    const auto distance = [first_in_view](size_t i) {
      return i > first_in_view ? i - first_in_view : first_in_view - i;
    };
    size_t nearest = groups.size();
    for (size_t i = 0; i < groups.size(); ++i)
      if (!std::binary_search(in.begin(), in.end(), i) &&
          (nearest == groups.size() || distance(i) < distance(nearest)))
        nearest = i;
    if (one_more && nearest < groups.size()) in.push_back(nearest);
  }
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  for (const size_t i : in) wanted.push_back(groups[i].get());
  return wanted;
}

// Whether the group keeps the box it has: the focus must stay on its
// station, and a caller holds the row it asked for.
bool keeps_its_box(const RowGroup *group, const RowGroup *focused) {
  return group->box != nullptr &&
         (group == focused ||
          std::find(requested.begin(), requested.end(), group) != requested.end());
}

// Lays out every box at once where it stands, so that Tab, which orders the
// rows by their places, and the scrolling that follows the focus find them
// in place before the next frame.
void place_boxes() {
  GtkAllocation list;
  gtk_widget_get_allocation(main_box, &list);
  if (list.y < 0 || list.width <= 1) return;
  for (RowGroup *group : built) {
    GtkAllocation place{list.x, list.y + first_station[group->index] * pitch(), list.width,
                        height_of(*group)};
    int minimum, natural;
    gtk_widget_get_preferred_width(group->box, &minimum, &natural);
    gtk_widget_get_preferred_height(group->box, &minimum, &natural);
    gtk_widget_size_allocate(group->box, &place);
  }
}

// Gives every wanted group a box, and takes them from the others. Between
// two groups that keep their boxes, the boxes there go to the wanted groups
// there in order, so that none moves among main_box's children; a box
// moves, or is built, only where the number of wanted groups between two
// that keep their boxes changed.
void hand_out_boxes(const std::vector<RowGroup *> &wanted) {
  const RowGroup *focused = focus_group();
  struct Stretch {
    std::vector<RowGroup *> holders;  // groups that have a box now
    std::vector<RowGroup *> takers;   // wanted groups that will have one
  };
  std::vector<Stretch> stretches(1);
  {
    // Both lists are top to bottom, and a group that keeps its box is in
    // both: it ends a stretch.
    // Only the groups in either list count: the others neither give nor
    // take.
    size_t next_wanted = 0, next_built = 0;
    while (next_wanted < wanted.size() || next_built < built.size()) {
      RowGroup *group;
      if (next_built == built.size() ||
          (next_wanted < wanted.size() && wanted[next_wanted]->index <= built[next_built]->index))
        group = wanted[next_wanted];
      else
        group = built[next_built];
      const bool wanted_here = next_wanted < wanted.size() && wanted[next_wanted] == group;
      if (wanted_here) ++next_wanted;
      const bool has_box = next_built < built.size() && built[next_built] == group;
      if (has_box) ++next_built;
      if (wanted_here && keeps_its_box(group, focused)) {
        stretches.emplace_back();
        continue;
      }
      if (has_box) stretches.back().holders.push_back(group);
      if (wanted_here) stretches.back().takers.push_back(group);
    }
  }
  std::vector<std::pair<RowGroup *, RowGroup *>> handed;  // from, to
  std::vector<RowGroup *> spare;                           // holders whose box nobody takes
  std::vector<RowGroup *> without;
  for (Stretch &stretch : stretches) {
    const std::vector<RowGroup *> &holders = stretch.holders;
    const std::vector<RowGroup *> &takers = stretch.takers;
    // holders[i] hands its box to takers[i + shift]. As many boxes as
    // groups, as while the view scrolls, go in order: the boxes keep their
    // places, and only the spacers change (moving the box that left the top
    // to the bottom instead made every frame of a scroll by pages restyle
    // it, 16 ms on average). A list that grows or shrinks around the view
    // keeps the boxes with the groups that stay.
    long shift = 0;
    if (holders.size() != takers.size() && !holders.empty() && !takers.empty()) {
      const auto first_kept = std::find(takers.begin(), takers.end(), holders.front());
      const auto first_taker_held = std::find(holders.begin(), holders.end(), takers.front());
      if (first_kept != takers.end())
        shift = first_kept - takers.begin();
      else if (first_taker_held != holders.end())
        shift = -(first_taker_held - holders.begin());
    }
    std::vector<bool> taken(takers.size(), false);
    for (size_t i = 0; i < holders.size(); ++i) {
      const long to = static_cast<long>(i) + shift;
      if (to < 0 || to >= static_cast<long>(takers.size())) {
        spare.push_back(holders[i]);
        continue;
      }
      taken[static_cast<size_t>(to)] = true;
      if (holders[i] != takers[static_cast<size_t>(to)])
        handed.emplace_back(holders[i], takers[static_cast<size_t>(to)]);
    }
    for (size_t i = 0; i < takers.size(); ++i)
      if (!taken[i]) without.push_back(takers[i]);
  }
  if (handed.empty() && spare.empty() && without.empty()) return;
  // Every box leaves its group before any is given: a group may take the
  // box of another while its own goes to a third.
  std::vector<std::pair<RowGroup *, GtkWidget *>> gifts;
  for (const auto &[from, to] : handed) gifts.emplace_back(to, take_box(*from));
  std::vector<GtkWidget *> spare_boxes;
  for (RowGroup *holder : spare) spare_boxes.push_back(take_box(*holder));
  for (const auto &[group, box] : gifts) give_box(*group, box);
  for (RowGroup *group : without) {
    if (!spare_boxes.empty()) {
      give_box(*group, spare_boxes.back());
      spare_boxes.pop_back();
    } else {
      give_box(*group, new_box_in_main_box());
    }
  }
  for (GtkWidget *box : spare_boxes) drop_box(box);
  lay_out_groups();
  if (focused != nullptr) place_boxes();
}

gboolean tend_groups(gpointer);

void tend_groups_soon() {
  if (tend_source == 0) tend_source = g_idle_add(tend_groups, nullptr);
}

// Hidden at once, after the shown children, and destroyed from an idle:
// such a box may hold the button whose "clicked" handler is running, and
// GTK 3 does not survive a button destroyed under it.
void drop_box(GtkWidget *box) {
  gtk_widget_hide(box);
  gtk_box_reorder_child(GTK_BOX(main_box), box, -1);
  boxes_to_destroy.push_back(box);
  tend_groups_soon();
}

// A theme or font change gives the rows another height: the spacers follow
// what the built rows really take.
void follow_row_height() {
  for (const RowGroup *group : built) {
    if (group->stations.empty()) continue;
    GtkWidget *row = gtk_widget_get_parent(group->stations[0]->play_button);
    const int height = gtk_widget_get_allocated_height(row);
    if (height > 1 && height != row_height) {
      row_height = height;
      lay_out_groups();
    }
    return;
  }
}

bool short_list_incomplete() {
  return groups.size() <= groups_all_built &&
         std::any_of(groups.begin(), groups.end(),
                     [](const auto &group) { return group->box == nullptr; });
}

gboolean tend_groups(gpointer) {
  tend_source = 0;
  for (GtkWidget *box : boxes_to_destroy) gtk_widget_destroy(box);
  boxes_to_destroy.clear();
  if (!requested.empty()) {
    requested.clear();
    map_rows_near_view();
  } else if (short_list_incomplete()) {
    hand_out_boxes(groups_wanted(true));
  }
  if (short_list_incomplete()) tend_groups_soon();
  return G_SOURCE_REMOVE;
}

void renumber_groups() {
  first_station.assign(1, 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i]->index = i;
    first_station.push_back(first_station.back() + static_cast<int>(groups[i]->stations.size()));
  }
}

}  // namespace

void pack_station_row(Stream *stream) {
  follow_main_box();
  const bool room = !groups.empty() && groups.back()->stations.size() < rows_per_group;
  if (!room) {
    groups.push_back(std::make_unique<RowGroup>());
    groups.back()->index = groups.size() - 1;
    first_station.push_back(first_station.back());
  }
  RowGroup &group = *groups.back();
  group.stations.push_back(stream);
  ++first_station.back();
  group_of[stream] = &group;
  if (group.box != nullptr) {
    add_row(group.box, stream);
    return;
  }
  if (group.stations.size() == 1) {
    // A new group in view, or just below it, gets its rows at once.
    const Span view = view_span();
    const Span near{view.top, view.bottom + height_of_rows(rows_per_group) + row_spacing};
    const double top = static_cast<double>(group_of.size() - 1) * pitch();
    if (row_height == 0 || near.holds(top, pitch())) {
      map_rows_near_view();
      if (group.box != nullptr) return;
    }
  }
  grow_bottom_spacer();
}

void destroy_station_row(Stream *stream) {
  const auto found = group_of.find(stream);
  if (found == group_of.end()) return;
  RowGroup *group = found->second;
  group_of.erase(found);
  if (stream->play_button != nullptr)
    gtk_widget_destroy(gtk_widget_get_parent(stream->play_button));
  stream->play_button = nullptr;
  stream->stop_button = nullptr;
  std::erase(group->stations, stream);
  // An empty group would still take main_box's spacing.
  if (group->stations.empty()) {
    if (group->box != nullptr) gtk_widget_destroy(group->box);
    std::erase(requested, group);
    std::erase(built, group);
    std::erase_if(groups, [group](const auto &each) { return each.get() == group; });
  }
  renumber_groups();
  lay_out_groups();
}

GtkWidget *station_row_of(Stream *stream) {
  if (stream->play_button == nullptr) {
    const auto found = group_of.find(stream);
    if (found == group_of.end()) return nullptr;
    // Out of view it goes again, once the caller is done with it.
    requested.push_back(found->second);
    tend_groups_soon();
    map_rows_near_view();
  }
  return gtk_widget_get_parent(stream->play_button);
}

int station_rows_built() {
  int count = 0;
  for (const RowGroup *group : built) count += static_cast<int>(group->stations.size());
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
  hand_out_boxes(groups_wanted());
  if (short_list_incomplete()) tend_groups_soon();
}
