// The saves that "Add Stream" leaves to the station file's own thread: what
// reaches the disk, from which thread, and what is printed, however many
// clicks come before a write is done, and when the window closes at once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flush_watch.h"
#include "window/station_rows.h"
#include "station_file_test_support.h"

namespace {

using kaldo_test::read_file;
using kaldo_test::write_file;
using station_file_test::FlushHold;
using station_file_test::FlushWatch;
using station_file_test::StationFileTest;
using Names = std::vector<std::string>;

// Turns the main loop until done() holds; false only if it never does.
bool wait_until(const std::function<bool()> &done) {
  const gint64 give_up = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > give_up) return false;
    if (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    else
      g_usleep(1000);
  }
  return true;
}

void click_add(const std::string &url) {
  gtk_entry_set_text(GTK_ENTRY(url_entry), url.c_str());
  add_stream(nullptr, nullptr);
}

std::vector<StationFields> added(const std::vector<std::string> &urls) {
  std::vector<StationFields> list;
  for (const std::string &url : urls) list.push_back({url, "Unknown Location", 0.0, 0.0});
  return list;
}

std::vector<std::string> numbered_urls(const std::string &stem, int count) {
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) urls.push_back(stem + std::to_string(i));
  return urls;
}

// Long enough that a write takes many milliseconds.
std::vector<StationFields> long_list() {
  std::vector<StationFields> list;
  for (int i = 0; i < 20000; ++i)
    list.push_back({"http://127.0.0.1:8000/long/" + std::to_string(i),
                    "Place " + std::to_string(i) + " & more", (i % 720) * 0.25, -(i % 9) * 0.5});
  return list;
}

std::optional<std::vector<StationFields>> saved_list() {
  return parse_station_file(read_file(station_file_name));
}

// Files and empty folders.
void remove_entries(const Names &names) {
  for (const std::string &name : names)
    if (remove(name.c_str()) != 0) ADD_FAILURE() << "cannot remove " << name;
}

// Counts the prints that come from another thread than its maker's, and
// passes every print on.
class PrintThreads {
 public:
  PrintThreads() : maker_(g_thread_self()) {
    active = this;
    previous_ = g_set_print_handler(on_print);
  }
  ~PrintThreads() {
    g_set_print_handler(previous_);
    active = nullptr;
  }
  PrintThreads(const PrintThreads &) = delete;
  PrintThreads &operator=(const PrintThreads &) = delete;
  int by_other_threads() const { return by_others_; }

 private:
  static void on_print(const gchar *text) {
    if (g_thread_self() != active->maker_) ++active->by_others_;
    if (active->previous_ != nullptr) active->previous_(text);
  }
  static inline PrintThreads *active = nullptr;
  GThread *maker_;
  GPrintFunc previous_ = nullptr;
  std::atomic<int> by_others_{0};
};

// The click flushes nothing itself; its records may even be freed at once,
// and the file still holds them whole.
TEST_F(StationFileTest, AddStreamLeavesTheWriteToAThreadOfItsOwn) {
  const std::string here = station_file_test::resolved(".");
  FlushWatch watch;
  click_add("http://127.0.0.1:8000/first");
  EXPECT_EQ(watch.calls_by_this_thread({here}), Names{});
  forget_stations();
  finish_station_file_saves();

  EXPECT_EQ(saved_list(), added({"http://127.0.0.1:8000/first"}));
  const Names calls = watch.calls({here});
  ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0].rfind("flush file " + here + "/KALDO.sumra.", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1], "rename to " + here + "/KALDO.sumra");
  EXPECT_EQ(calls[2], "flush folder " + here);
  EXPECT_EQ(watch.calls_by_this_thread({here}), Names{});
  EXPECT_EQ(output.text(), "");
}

// The record the click added, freed at once, while the writer still works
// through the long list before it: the file holds it whole all the same.
TEST_F(StationFileTest, ARecordFreedRightAfterTheClickIsWrittenWhole) {
  write_file(station_file_name, format_station_file(long_list()));
  load_streams_from_xml();
  click_add("http://127.0.0.1:8000/freed-at-once");
  Stream *added = static_cast<Stream *>(g_list_last(streams)->data);
  ASSERT_STREQ(added->url, "http://127.0.0.1:8000/freed-at-once");
  destroy_station_row(added);
  streams = g_list_remove(streams, added);
  free_station(added);
  finish_station_file_saves();

  std::vector<StationFields> expected = long_list();
  expected.push_back({"http://127.0.0.1:8000/freed-at-once", "Unknown Location", 0.0, 0.0});
  EXPECT_EQ(saved_list(), expected);
  EXPECT_EQ(output.text(), "");
}

// Clicks faster than the writes: the file ends with every station, in
// order, with nobody waiting for it but the main loop.
TEST_F(StationFileTest, BurstOfAddsEndsWithEveryStationInOrder) {
  write_file(station_file_name, format_station_file(long_list()));
  load_streams_from_xml();
  std::vector<StationFields> expected = listed();
  ASSERT_EQ(expected, long_list());
  const std::vector<std::string> urls = numbered_urls("http://127.0.0.1:8000/burst/", 40);
  for (const std::string &url : urls) click_add(url);
  for (const StationFields &s : added(urls)) expected.push_back(s);

  EXPECT_TRUE(wait_until([&] { return saved_list() == expected; }))
      << "the file holds " << (saved_list() ? saved_list()->size() : 0) << " stations";
  EXPECT_EQ(directory_entries(), Names{station_file_name});
  EXPECT_EQ(output.text(), "");
}

// A save that fails says so on its line, printed by the main loop on its
// own, once.
TEST_F(StationFileTest, FailedSaveIsReportedByTheMainLoop) {
  ASSERT_EQ(mkdir(station_file_name, 0755), 0);
  click_add("http://127.0.0.1:8000/nowhere");
  const std::string line = "Failed to save the station file: Is a directory\n";
  EXPECT_TRUE(wait_until([&] { return output.text() == line; })) << output.text();
  finish_station_file_saves();
  kaldo_test::pump_main_loop(20);
  EXPECT_EQ(output.text(), line);
  EXPECT_EQ(directory_entries(), Names{station_file_name});
}

// Each save that fails says so on its line, printed by the main loop on its
// own thread, once, however many fail in a row. A save refused for want of
// a backup leaves the unreadable file as it was, at every click.
TEST_F(StationFileTest, EachFailedSaveIsPrintedOnceByTheMainLoop) {
  const std::string unreadable = "KALDO stations, not XML\n";
  struct Case {
    const char *name;
    std::function<void()> make;  // after a start in an empty directory
    std::string line;
  };
  const Case cases[] = {
      {"a folder in the file's place", [] { ASSERT_EQ(mkdir(station_file_name, 0755), 0); },
       "Failed to save the station file: Is a directory\n"},
      {"no name left for the backup",
       [&] {
         write_file(station_file_name, unreadable);
         write_file("KALDO.sumra.unreadable", "");
         for (int n = 2; n <= 1000; ++n)
           write_file("KALDO.sumra.unreadable-" + std::to_string(n), "");
         load_streams_from_xml();
       },
       "Failed to save the station file: the unreadable file could not be kept: no free name "
       "for a backup\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries(directory_entries());
    forget_stations();
    load_streams_from_xml();
    c.make();
    output.clear();
    const std::string file_before = read_file(station_file_name);
    const Names entries_before = directory_entries();

    PrintThreads threads;
    std::string lines;
    for (const std::string &url : numbered_urls("http://127.0.0.1:8000/failing/", 2)) {
      click_add(url);
      lines += c.line;
      ASSERT_TRUE(wait_until([&] { return output.text() == lines; })) << output.text();
    }
    finish_station_file_saves();
    kaldo_test::pump_main_loop(20);
    EXPECT_EQ(output.text(), lines);
    EXPECT_EQ(threads.by_other_threads(), 0);
    EXPECT_EQ(read_file(station_file_name), file_before);
    EXPECT_EQ(directory_entries(), entries_before);
  }
}

// Clicks while a write is still on its way to the disk: each returns at
// once, and together they make one more write, of the list the last one
// left; a file found unreadable is kept once, before the first write.
TEST_F(StationFileTest, ClicksDuringAWriteBecomeOneWriteAfterIt) {
  struct Case {
    const char *name;
    std::optional<std::string> found;  // the file at start, if any
    std::string printed;
    Names entries;
  };
  const std::string unreadable = "KALDO stations, not XML\n";
  const Case cases[] = {
      {"no file", std::nullopt, "", {station_file_name}},
      {"a station file", format_station_file(added({"http://127.0.0.1:8000/found"})), "",
       {station_file_name}},
      {"an unreadable file", unreadable,
       "Kept the unreadable station file as KALDO.sumra.unreadable\n",
       {station_file_name, "KALDO.sumra.unreadable"}},
  };
  const std::string here = station_file_test::resolved(".");
  const std::string rename_to_file = "rename to " + here + "/" + station_file_name;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_entries(directory_entries());
    forget_stations();
    if (c.found) write_file(station_file_name, *c.found);
    load_streams_from_xml();
    output.clear();
    std::vector<StationFields> expected = listed();
    const std::vector<std::string> urls = numbered_urls("http://127.0.0.1:8000/held/", 10);
    for (const StationFields &s : added(urls)) expected.push_back(s);

    FlushWatch watch;
    {
      FlushHold hold;
      click_add(urls[0]);
      ASSERT_TRUE(hold.wait_until_held());
      for (size_t i = 1; i < urls.size(); ++i) click_add(urls[i]);
      hold.release();
      finish_station_file_saves();
      EXPECT_FALSE(hold.timed_out()) << "a click waited for the write";
    }
    EXPECT_EQ(saved_list(), expected);
    const Names calls = watch.calls({here});
    EXPECT_EQ(std::count(calls.begin(), calls.end(), rename_to_file), 2)
        << testing::PrintToString(calls);
    EXPECT_EQ(watch.calls_by_this_thread({here}), Names{});
    EXPECT_EQ(output.text(), c.printed);
    EXPECT_EQ(directory_entries(), c.entries);
    if (c.found == unreadable) {
      EXPECT_EQ(read_file("KALDO.sumra.unreadable"), unreadable);
    }
  }
}

// However many clicks share the first write after an unreadable start, the
// file found is kept once, before anything replaces it.
TEST_F(StationFileTest, BurstAfterAnUnreadableStartKeepsTheFileOnce) {
  const std::string unreadable = "KALDO stations, not XML\n";
  write_file(station_file_name, unreadable);
  load_streams_from_xml();
  ASSERT_EQ(output.text(), "Failed to parse the XML file\n");
  output.clear();

  const std::vector<std::string> urls = numbered_urls("http://127.0.0.1:8000/after/", 12);
  for (const std::string &url : urls) click_add(url);
  finish_station_file_saves();

  EXPECT_EQ(output.text(), "Kept the unreadable station file as KALDO.sumra.unreadable\n");
  EXPECT_EQ(read_file("KALDO.sumra.unreadable"), unreadable);
  EXPECT_EQ(saved_list(), added(urls));
  EXPECT_EQ(directory_entries(), (Names{station_file_name, "KALDO.sumra.unreadable"}));
}

// The window closed by the click's own turn of the main loop: the program
// ends with the station in the file, though its write took a while.
TEST(StationFileExit, ClosingRightAfterAnAddKeepsTheStation) {
  kaldo_test::ScratchDirectory scratch;
  kaldo_test::PrintCapture output;
  const std::vector<StationFields> stations = long_list();
  write_file(station_file_name, format_station_file(stations));

  g_idle_add(
      +[](gpointer) -> gboolean {
        click_add("http://127.0.0.1:8000/last");
        gtk_widget_destroy(gtk_widget_get_toplevel(url_entry));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  char name[] = "kaldo-sumra";
  char *argv[] = {name, nullptr};
  EXPECT_EQ(run_station_player(1, argv), 0);

  std::vector<StationFields> expected = stations;
  expected.push_back({"http://127.0.0.1:8000/last", "Unknown Location", 0.0, 0.0});
  EXPECT_EQ(saved_list(), expected);
  EXPECT_EQ(output.text(), "");
  kaldo_test::release_all_stations();
  url_entry = nullptr;
  main_box = nullptr;
}

}  // namespace
