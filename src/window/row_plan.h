// Which groups of station rows have their rows, given the visible part of
// the list: the groups in view and one on either side, always as many for
// one height of the view, and those around the keyboard focus. Knows
// nothing of the toolkit, so that any view can be tried.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

struct RowPlanInput {
  // Group i holds the stations from first_station[i] up to, not including,
  // first_station[i + 1]; the last entry is the number of stations.
  const std::vector<int> *first_station = nullptr;
  // From one row's top to the next one's, and the space between two rows.
  int pitch = 0;
  int spacing = 0;
  // The height of a full group's rows, with the spacing after them, is
  // rows_per_group * pitch.
  int rows_per_group = 8;
  // The visible part of the list, in pixels from the list's top.
  double view_top = 0;
  double view_height = 0;
  std::optional<size_t> focus_group;
};

struct RowPlan {
  // The groups the view shows, at least in part; both the last group when
  // the view shows none.
  size_t first_in_view = 0;
  size_t last_in_view = 0;
  // The groups that have their rows, top to bottom.
  std::vector<size_t> groups;
};

// Takes steps that grow with the logarithm of the number of groups, not
// with the groups themselves.
RowPlan plan_rows(const RowPlanInput &input);
