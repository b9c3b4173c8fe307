// Shared pieces of the in-process tests: a window built the way start-up
// builds it, captured standard output, and a main loop that keeps turning.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "station_player.h"

namespace kaldo_test {

// Collects what the program prints with g_print while it lives.
class PrintCapture {
 public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture &) = delete;
  PrintCapture &operator=(const PrintCapture &) = delete;
  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void on_print(const gchar *text);
  std::string text_;
  GPrintFunc previous_;
};

// Number of GLib warnings and criticals logged in this process so far.
int glib_warnings_logged();

// Runs the main loop for about this long, handling whatever is pending.
void pump_main_loop(int milliseconds);

// Releases every player and record of `streams` and empties it, as no part
// of the program does (records live until the process ends).
void release_all_stations();

// A fresh temporary directory that becomes the working directory for the
// fixture's lifetime, so that the station file lands there.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

std::vector<GtkWidget *> children_of(GtkWidget *container);
// The station rows from top to bottom: main_box holds them in groups.
std::vector<GtkWidget *> station_rows();

// The window of the program, with url_entry and main_box set as start-up
// sets them, in a scratch working directory. Tear-down releases every player
// and record and resets the three globals.
class StationWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Types into the entry, presses "Add Stream" and waits for its save.
  void add_station(const std::string &url);
  Stream *station(int index) const;
  int station_count() const;
  std::vector<GtkWidget *> rows() const;

  ScratchDirectory scratch;
  PrintCapture output;
  GtkWidget *window = nullptr;

 private:
  int warnings_at_start_ = 0;
};

}  // namespace kaldo_test
