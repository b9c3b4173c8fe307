// Which groups have their rows, for views anywhere in lists of any shape:
// no toolkit, only the arithmetic of the list's places.
#include "window/row_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Rows 25 pixels high with a padding of 5 around each and a spacing of 5:
// 40 pixels from one row to the next, groups of 8 rows 320 apart.
constexpr int pitch = 40;
// It counts only between rows, so a list ends 5 pixels before the next row would start.
constexpr int spacing = 5;

// Turns group sizes into running totals with a leading 0, so n groups give n + 1 entries: {8, 8,
// 4} becomes {0, 8, 16, 20}. Group i holds the stations from first[i] up to, but not including,
// first[i + 1].
std::vector<int> first_stations(const std::vector<int> &sizes) {
  std::vector<int> first{0};
  for (const int size : sizes) first.push_back(first.back() + size);
  return first;
}

// The inner vector needs round brackets: with braces it would hold the two numbers count and 8
// instead of count eights.
std::vector<int> full_groups(int count) { return first_stations(std::vector<int>(count, 8)); }

// Both ends are included, so run(0, 4) is five groups.
std::vector<size_t> run(size_t from, size_t to) {
  std::vector<size_t> groups;
  for (size_t i = from; i <= to; ++i) groups.push_back(i);
  return groups;
}

// Joins without sorting or dropping duplicates. Since the plans are compared in order, the lower
// run must stand on the left and the two must not overlap.
std::vector<size_t> operator+(std::vector<size_t> a, const std::vector<size_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RowPlan, GroupsInAndAroundTheView) {
  const std::vector<int> long_list = full_groups(1000);        // 8000 stations
  const std::vector<int> short_list = first_stations({8, 8, 4});
  const std::vector<int> one_group = first_stations({5});
  // Starts at stations 0, 8, 11, 19, 20 and so on. A view from row 19 therefore begins in group 3,
  // which has a single row, and 200 pixels on it is in group 4.
  const std::vector<int> uneven = first_stations({8, 3, 8, 1, 8, 8, 8, 8, 8, 8});
  const double end_of_long = 1000 * 320 - spacing;
  struct Case {
    const char *what;
    const std::vector<int> *list;
    double top;
    double height;
    // Empty braces in the table mean no focus, while 0 is a focus on the first group.
    std::optional<size_t> focus;
    size_t first_in_view;
    size_t last_in_view;
    std::vector<size_t> groups;
  };
  // For example, a view from 160100 to 160500 touches group 500 (from 160000) and group 501 (from
  // 160320), but not 502 (from 160640); 499 to 503 get rows. At an end of the list the five groups
  // shift inwards instead of becoming fewer.
  const Case cases[] = {
      // 400 pixels show two groups at most: three fit, and one on either side.
      {"top", &long_list, 0, 400, {}, 0, 1, run(0, 4)},
      {"one pixel down", &long_list, 1, 400, {}, 0, 1, run(0, 4)},
      {"middle", &long_list, 500 * 320 + 100, 400, {}, 500, 501, run(499, 503)},
      {"bottom", &long_list, end_of_long - 400, 400, {}, 998, 999, run(995, 999)},
      {"a far jump from the top", &long_list, 900 * 320, 400, {}, 900, 901, run(899, 903)},
      {"view starting in the spacing after a group", &long_list, 317, 400, {}, 1, 2, run(0, 4)},
      {"the group above the view is kept", &long_list, 40 * 320 + 10, 300, {}, 40, 40,
       run(39, 42)},
      {"a taller view", &long_list, 0, 1000, {}, 0, 3, run(0, 6)},
      {"focus in the view", &long_list, 0, 400, 1, 0, 1, run(0, 4)},
      {"focus outside the view, below", &long_list, 0, 400, 600, 0, 1,
       run(0, 4) + run(599, 601)},
      {"focus outside the view, above", &long_list, 500 * 320, 400, 7, 500, 501,
       run(6, 8) + run(499, 503)},
      {"focus just past the view's groups", &long_list, 0, 400, 5, 0, 1, run(0, 6)},
      {"focus on the last group", &long_list, 0, 400, 999, 0, 1, run(0, 4) + run(998, 999)},
      {"focus on the first group, view at the bottom", &long_list, end_of_long - 400, 400, 0,
       998, 999, run(0, 1) + run(995, 999)},
      {"a list shorter than the view", &short_list, 0, 400, {}, 0, 1, run(0, 2)},
      {"a list shorter than the view, focus given", &short_list, 0, 400, 2, 0, 1, run(0, 2)},
      {"one group", &one_group, 0, 400, {}, 0, 0, run(0, 0)},
      {"groups of other sizes after removals", &uneven, 19 * pitch, 200, {}, 3, 4, run(2, 5)},
      {"the view past the end of a list that shrank", &long_list, 2e6, 400, {}, 999, 999,
       run(995, 999)},
  };
  for (const Case &c : cases) {
    RowPlanInput input;
    input.first_station = c.list;
    input.pitch = pitch;
    input.spacing = spacing;
    // Stays 8 for the uneven list too, whose groups hold between 1 and 8 stations.
    input.rows_per_group = 8;
    input.view_top = c.top;
    input.view_height = c.height;
    input.focus_group = c.focus;
    const RowPlan plan = plan_rows(input);
    EXPECT_EQ(plan.first_in_view, c.first_in_view) << c.what;
    EXPECT_EQ(plan.last_in_view, c.last_in_view) << c.what;
    EXPECT_EQ(plan.groups, c.groups) << c.what;
  }
}

// The same number of groups has rows wherever a view of one height stands,
// so that scrolling only hands the boxes on.
TEST(RowPlan, AsManyGroupsForOneHeightOfView) {
  const std::vector<int> list = full_groups(300);
  for (const double height : {100.0, 400.0, 777.0}) {
    // Zero means not measured yet; the plan at the top of the list sets the count for each height.
    size_t expected = 0;
    // 37 shares no factor with 320, so within 320 steps the view has started at every pixel offset
    // inside a group.
    for (double top = 0; top + height <= 300 * 320 - spacing; top += 37) {
      RowPlanInput input;
      input.first_station = &list;
      input.pitch = pitch;
      input.spacing = spacing;
      // No focus is set, because a focus away from the view adds groups of its own and the count
      // would depend on the position.
      input.view_top = top;
      input.view_height = height;
      const RowPlan plan = plan_rows(input);
      if (expected == 0) expected = plan.groups.size();
      ASSERT_EQ(plan.groups.size(), expected) << "view of " << height << " at " << top;
      ASSERT_LE(plan.groups.front(), plan.first_in_view) << top;
      ASSERT_GE(plan.groups.back(), plan.last_in_view) << top;
    }
  }
}

TEST(RowPlan, NoStationsNoGroups) {
  // A list without stations still has its leading 0: one entry, zero groups.
  const std::vector<int> empty{0};
  RowPlanInput input;
  input.first_station = &empty;
  input.pitch = pitch;
  input.view_height = 400;
  EXPECT_TRUE(plan_rows(input).groups.empty());
}

}  // namespace
