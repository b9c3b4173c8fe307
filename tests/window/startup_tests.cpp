/*
 * Checks what the station window holds as soon as show_station_window returns, with the main loop
 * never run by the tests themselves. One test writes a station file first and compares the global
 * streams list, the rows and the file with it, position by position; the other starts without a
 * file. Both leave the window to the fixture, which takes it down before the stations are
 * released.
 */
#include "station_file/station_file.h"
#include "test_support.h"
#include "window/station_rows.h"

namespace {

// The addresses go in unescaped, so they must be free of XML's special characters. The result also
// serves as the exact bytes expected after start-up.
std::string station_file_with(const std::vector<std::string> &urls) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sumra version=\"1.2.0\">\n";
  for (const auto &url : urls)
    text += "  <station uri=\"" + url + "\">\n    <location lat=\"1.5\" lon=\"2.5\">Here</location>\n"
            "    <stream>" + url + "</stream>\n  </station>\n";
  return text + "</sumra>\n";
}

class StartupTest : public ::testing::Test {
 protected:
  // The window goes first, while the records its buttons belong to still exist. The globals are
  // then cleared because they would point at destroyed widgets.
  void TearDown() override {
    if (window != nullptr) gtk_widget_destroy(window);
    kaldo_test::release_all_stations();
    url_entry = nullptr;
    main_box = nullptr;
  }

  kaldo_test::ScratchDirectory scratch;
  kaldo_test::PrintCapture output;
  GtkWidget *window = nullptr;
};

// Before the main loop has turned once, every restored row is in place, in
// file order, mapped (so in the first frame) and answering its buttons.
TEST_F(StartupTest, RestoredRowsAreThereFromTheFirstFrame) {
  // The second and fourth are equal and the order is not alphabetical, so merging or sorting would
  // show.
  const std::vector<std::string> urls = {"http://127.0.0.1:1/c", "http://127.0.0.1:1/a",
                                         "http://127.0.0.1:1/b", "http://127.0.0.1:1/a"};
  kaldo_test::write_file(station_file_name, station_file_with(urls));
  window = show_station_window();

  EXPECT_TRUE(gtk_widget_get_mapped(window));
  const std::vector<GtkWidget *> rows = kaldo_test::station_rows();
  ASSERT_EQ(rows.size(), urls.size());
  ASSERT_EQ(g_list_length(streams), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    auto *stream = static_cast<Stream *>(g_list_nth_data(streams, static_cast<guint>(i)));
    EXPECT_EQ(stream->url, urls[i]);
    EXPECT_EQ(station_row_of(stream), rows[i]);
    EXPECT_TRUE(gtk_widget_get_mapped(rows[i])) << i;
    EXPECT_TRUE(gtk_widget_get_mapped(stream->play_button)) << i;
    EXPECT_TRUE(gtk_widget_get_mapped(stream->stop_button)) << i;
  }

  // Drops what start-up may have printed, so that the exact comparison sees the click alone.
  output.clear();
  gtk_button_clicked(GTK_BUTTON(static_cast<Stream *>(g_list_nth_data(streams, 2))->stop_button));
  EXPECT_EQ(output.text(), "Stopping stream from URL: http://127.0.0.1:1/b\n");
  // Start-up writes nothing back.
  EXPECT_EQ(kaldo_test::read_file(station_file_name), station_file_with(urls));
}

TEST_F(StartupTest, NoStationFileGivesTheMessageAndAnEmptyWindow) {
  window = show_station_window();
  EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
  EXPECT_TRUE(gtk_widget_get_mapped(window));
  EXPECT_TRUE(gtk_widget_get_visible(main_box));
  EXPECT_EQ(streams, nullptr);
  // Failing to read must not create a file.
  EXPECT_FALSE(kaldo_test::file_exists(station_file_name));
}

}  // namespace
