// Which libsoup the HTTP elements get. The first test needs a process where
// nothing has played yet, so this binary holds its own.
#include <gtest/gtest.h>

#include "http_library.h"
#include "playback_helpers.h"
#include "test_support.h"

namespace {

using kaldo_test::StationWindowTest;

TEST_F(StationWindowTest, FirstHttpPlayLeavesTheChosenLibsoupResident) {
  ASSERT_FALSE(library_resident(soup2_soname));
  ASSERT_FALSE(library_resident(soup3_soname));
  const std::optional<LibraryVersion> installed = installed_soup3_version();
  const bool want_soup2 =
      choose_http_library(false, false, installed) == HttpLibraryChoice::make_soup2_resident;

  // Nothing listens on that port: the player's HTTP source is made and
  // loads its libsoup all the same.
  kaldo_test::LoopbackSocket refusing(false);
  add_station("http://127.0.0.1:" + std::to_string(refusing.port()) + "/stream.mp3");
  kaldo_test::click_play(station(0));
  ASSERT_NE(station(0)->pipeline, nullptr);
  GstElement *source = nullptr;
  g_object_get(station(0)->pipeline, "source", &source, nullptr);
  ASSERT_NE(source, nullptr) << "playbin made no source for an http URL";
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(source), "GstSoupHTTPSrc");
  gst_object_unref(source);

  EXPECT_EQ(library_resident(soup2_soname), want_soup2);
  EXPECT_EQ(library_resident(soup3_soname), !want_soup2);
  kaldo_test::click_stop(station(0));
  EXPECT_EQ(station(0)->pipeline, nullptr);
}

TEST(HttpLibrary, InstalledSoup3IsAskedWithoutLoadingItHere) {
  const std::optional<LibraryVersion> installed = installed_soup3_version();
  // Debian's GStreamer HTTP plug-ins depend on libsoup 3 (or 2.4); this
  // machine has libsoup 3.
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->major, 3u);
  EXPECT_FALSE(library_resident(soup3_soname)) << "the version probe left libsoup 3 loaded";
  // Asked again, the same answer: a probe is a process of its own each time.
  const std::optional<LibraryVersion> again = installed_soup3_version();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->minor, installed->minor);
  EXPECT_EQ(again->micro, installed->micro);
}

TEST(HttpLibrary, Soup3ReleasesWithTheCancelFix) {
  const struct {
    LibraryVersion version;
    bool fixed;
  } cases[] = {
      {{3, 0, 0}, false}, {{3, 2, 3}, false},  {{3, 4, 4}, false}, {{3, 6, 0}, false},
      {{3, 6, 5}, false}, {{3, 6, 6}, true},   {{3, 6, 12}, true}, {{3, 7, 0}, false},
      {{3, 7, 1}, true},  {{3, 7, 9}, true},   {{3, 8, 0}, true},  {{3, 10, 2}, true},
      {{4, 0, 0}, true},  {{2, 74, 3}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(soup3_survives_early_cancel(c.version), c.fixed)
        << c.version.major << "." << c.version.minor << "." << c.version.micro;
  }
}

TEST(HttpLibrary, ChoiceNeverLoadsASecondLibsoupAndKeepsAFixedOne) {
  const std::optional<LibraryVersion> none;
  const std::optional<LibraryVersion> broken = LibraryVersion{3, 2, 3};
  const std::optional<LibraryVersion> fixed = LibraryVersion{3, 6, 6};
  const struct {
    bool soup3_resident;
    bool soup2_resident;
    std::optional<LibraryVersion> installed;
    HttpLibraryChoice choice;
  } cases[] = {
      {false, false, broken, HttpLibraryChoice::make_soup2_resident},
      {false, false, none, HttpLibraryChoice::make_soup2_resident},
      {false, false, fixed, HttpLibraryChoice::leave_as_is},
      // Loading the other one would abort the process.
      {true, false, broken, HttpLibraryChoice::leave_as_is},
      {true, false, none, HttpLibraryChoice::leave_as_is},
      {false, true, broken, HttpLibraryChoice::leave_as_is},
      {false, true, fixed, HttpLibraryChoice::leave_as_is},
  };
  int row = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(choose_http_library(c.soup3_resident, c.soup2_resident, c.installed), c.choice)
        << "row " << row;
    ++row;
  }
}

}  // namespace
