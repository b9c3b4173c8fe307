#include "window/row_plan.h"

#include <algorithm>

namespace {

// The first group in [from, to) for which is_past holds, where is_past
// holds for every group after the first one for which it does.
template <typename Predicate>
size_t first_where(size_t from, size_t to, Predicate is_past) {
  while (from < to) {
    const size_t middle = from + (to - from) / 2;
    if (is_past(middle))
      to = middle;
    else
      from = middle + 1;
  }
  return from;
}

}  // namespace

RowPlan plan_rows(const RowPlanInput &input) {
  RowPlan plan;
  const std::vector<int> &first = *input.first_station;
  const size_t count = first.size() > 0 ? first.size() - 1 : 0;
  if (count == 0) return plan;
  const double view_bottom = input.view_top + input.view_height;
  const auto top_of = [&](size_t group) { return double(first[group]) * input.pitch; };
  const auto bottom_of = [&](size_t group) {
    return double(first[group + 1]) * input.pitch - input.spacing;
  };

  // The first group that ends below the view's top, and the first that
  // starts at or below its bottom.
  const size_t first_in_view =
      first_where(0, count, [&](size_t group) { return bottom_of(group) > input.view_top; });
  const size_t past_view =
      first_where(0, count, [&](size_t group) { return top_of(group) >= view_bottom; });
  if (first_in_view < past_view) {
    plan.first_in_view = first_in_view;
    plan.last_in_view = past_view - 1;
  } else {
    plan.first_in_view = plan.last_in_view = count - 1;
  }

  // As many groups as a view of this height can ever show, and one more on
  // either side.
  const double group_height = double(input.rows_per_group) * input.pitch;
  const size_t fit =
      (group_height > 0 ? static_cast<size_t>(std::max(0.0, input.view_height) / group_height)
                        : 0) +
      2;
  const size_t length = std::max(fit, plan.last_in_view - plan.first_in_view + 1) + 2;
  const size_t last_start = count > length ? count - length : 0;
  const size_t start =
      std::min(plan.first_in_view > 0 ? plan.first_in_view - 1 : 0, last_start);
  const size_t end = std::min(count, start + length);
  for (size_t group = start; group < end; ++group) plan.groups.push_back(group);

  if (input.focus_group && *input.focus_group < count) {
    const size_t focus = *input.focus_group;
    for (size_t group = focus > 0 ? focus - 1 : 0; group <= std::min(count - 1, focus + 1); ++group)
      plan.groups.push_back(group);
    std::sort(plan.groups.begin(), plan.groups.end());
    plan.groups.erase(std::unique(plan.groups.begin(), plan.groups.end()), plan.groups.end());
  }
  return plan;
}
