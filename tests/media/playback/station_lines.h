// What players say on standard error, as a test sees it, and the loopback
// server of media files (media_server.py) that the tests play.
#pragma once

#include <glib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kaldo_test {

// Collects what the program prints with g_printerr while it lives, from any
// thread, and passes it on to standard error.
class PrinterrCapture {
 public:
  PrinterrCapture();
  ~PrinterrCapture();
  PrinterrCapture(const PrinterrCapture &) = delete;
  PrinterrCapture &operator=(const PrinterrCapture &) = delete;
  // The lines that name this station ("Station URL: ...").
  std::vector<std::string> station_lines(const std::string &url) const;
  // Turns the main loop until a line names the station, for at most timeout_ms.
  bool wait_for_station_line(const std::string &url, int timeout_ms) const;
  void clear();

 private:
  static void on_printerr(const gchar *text);
  mutable std::mutex mutex_;
  std::string text_;
  GPrintFunc previous_;
};

// media_server.py, started once for the whole test binary (making its media
// takes a while on a loaded machine) and ended, its media removed, at exit.
class MediaServer {
 public:
  // The server, or null with *error set when it could not start.
  static const MediaServer *get(std::string *error);
  std::string url(const std::string &path) const { return base_ + path; }
  ~MediaServer();

 private:
  MediaServer() = default;
  std::string base_;
  std::string dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace kaldo_test
