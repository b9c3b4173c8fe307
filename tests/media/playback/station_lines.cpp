/*
 * Captures what is printed through g_printerr and picks out one station's complete lines, and
 * starts the media server script that tests share. The print handler is a plain function, so it
 * finds its capture through one file-wide pointer; this allows a single capture at a time. The
 * text is guarded by a mutex, as printing may come from another thread than the reading.
 */
#include "station_lines.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "reliability_support.h"
#include "test_support.h"

namespace kaldo_test {
namespace {

PrinterrCapture *active = nullptr;

}  // namespace

PrinterrCapture::PrinterrCapture() : previous_(g_set_printerr_handler(on_printerr)) {
  active = this;
}

PrinterrCapture::~PrinterrCapture() {
  g_set_printerr_handler(previous_);
  active = nullptr;
}

void PrinterrCapture::on_printerr(const gchar *text) {
  // Still passed on to stderr, so the test's log stays complete.
  std::fputs(text, stderr);
  if (active == nullptr) return;
  std::lock_guard guard(active->mutex_);
  active->text_ += text;
}

std::vector<std::string> PrinterrCapture::station_lines(const std::string &url) const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> lines;
  const std::string start = "Station " + url + ": ";
  // Text after the last line break is not looked at, so a half-printed line counts only once it is
  // finished.
  for (size_t at = 0, end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text_.substr(at, end - at);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
  }
  return lines;
}

bool PrinterrCapture::wait_for_station_line(const std::string &url, int timeout_ms) const {
  const gint64 until = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (station_lines(url).empty() && g_get_monotonic_time() < until) pump_main_loop(50);
  return !station_lines(url).empty();
}

void PrinterrCapture::clear() {
  std::lock_guard guard(mutex_);
  text_.clear();
}

const MediaServer *MediaServer::get(std::string *error) {
  static std::unique_ptr<MediaServer> server;
  static std::string failure;
  // A failure is remembered as well as a server, so later calls report it again without another
  // attempt.
  if (server == nullptr && failure.empty()) {
    server.reset(new MediaServer);
    gchar *dir = g_dir_make_tmp("kaldo-media-XXXXXX", nullptr);
    server->dir_ = dir;
    g_free(dir);
    kaldo_reliability::StartedScript started;
    const bool ok = kaldo_reliability::start_server_script(
        {"/usr/bin/python3", KALDO_MEDIA_SERVER, "--dir", server->dir_}, 600, &started, &failure);
    server->pid_ = started.pid;
    server->stdin_fd_ = started.stdin_fd;
    if (!ok || !started.values.count("base")) {
      failure = "media_server.py did not start: " + (ok ? started.output : failure);
      // Runs the destructor, which also removes the directory just made.
      server.reset();
    } else {
      server->base_ = started.values.at("base");
    }
  }
  if (server == nullptr) *error = failure;
  return server.get();
}

MediaServer::~MediaServer() {
  // Has to come before the wait, which would otherwise never return.
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the script ends when its input does
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (!dir_.empty()) {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
}

}  // namespace kaldo_test
