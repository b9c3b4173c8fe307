// Which libsoup the HTTP elements get. The first test needs a process where
// nothing has played yet, so this binary holds its own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "media/http_library.h"
#include "playback_helpers.h"
#include "test_support.h"

namespace {

using kaldo_test::StationWindowTest;

std::atomic<int> forks{0};
void count_fork() { ++forks; }

TEST_F(StationWindowTest, FirstHttpPlayLeavesTheChosenLibsoupResident) {
  ASSERT_FALSE(library_resident(soup2_soname));
  ASSERT_FALSE(library_resident(soup3_soname));
  const bool want_soup2 =
      choose_http_library(false, false) == HttpLibraryChoice::make_soup2_resident;
  // The choice runs nothing in a forked copy of this process, whose other
  // threads may hold any lock at the fork. It is made before the Play, whose
  // start of the framework may start the framework's plug-in scanner.
  ASSERT_EQ(pthread_atfork(count_fork, nullptr, nullptr), 0);
  prepare_http_library();
  EXPECT_EQ(forks, 0) << "choosing the HTTP library forked this process";
  EXPECT_EQ(library_resident(soup2_soname), want_soup2);
  EXPECT_FALSE(library_resident(soup3_soname));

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

// Whichever libsoup is loaded already stays the only one; with none, 2.4.
TEST(HttpLibrary, ChoiceNeverLoadsASecondLibsoup) {
  const struct {
    bool soup3_resident;
    bool soup2_resident;
    HttpLibraryChoice choice;
  } cases[] = {
      {false, false, HttpLibraryChoice::make_soup2_resident},
      // Loading the other one would abort the process.
      {true, false, HttpLibraryChoice::leave_as_is},
      {false, true, HttpLibraryChoice::leave_as_is},
  };
  int row = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(choose_http_library(c.soup3_resident, c.soup2_resident), c.choice) << "row " << row;
    ++row;
  }
}

}  // namespace
