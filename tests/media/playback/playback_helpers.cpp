/*
 * Clicks a station's buttons, reads back a player's URI, and detects hangs and surviving players
 * for the playback tests. The click helpers have the row built before they use the record's button
 * pointer. The watchdog's thread and its owner share one heap state, which the destructor frees
 * after the join. The main loop check instead measures stalls on the calling thread by turning the
 * loop itself.
 */
#include "playback_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "window/station_rows.h"

namespace kaldo_test {

// The row is built if it is out of view, as a scroll to it would.
void click_play(Stream *stream) {
  station_row_of(stream);
  gtk_button_clicked(GTK_BUTTON(stream->play_button));
}
void click_stop(Stream *stream) {
  station_row_of(stream);
  gtk_button_clicked(GTK_BUTTON(stream->stop_button));
}

std::string player_uri(GstElement *player) {
  std::string result;
  // Asking for current-uri first lets it win when both are set. g_object_get hands over a new
  // string, freed even if unused.
  for (const char *property : {"current-uri", "uri"}) {
    gchar *uri = nullptr;
    g_object_get(player, property, &uri, nullptr);
    if (uri != nullptr && result.empty()) result = uri;
    g_free(uri);
  }
  return result;
}

ReleaseWatch::ReleaseWatch(GstElement *player) : object_(player) {
  g_object_add_weak_pointer(G_OBJECT(player), &object_);
}

ReleaseWatch::~ReleaseWatch() {
  // A registration left behind would have GObject write null into a destroyed member when the
  // player goes.
  if (object_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(object_), &object_);
}

struct Watchdog::State {
  std::mutex mutex;
  std::condition_variable done;
  bool disarmed = false;
  std::thread thread;
};

Watchdog::Watchdog(std::string what, int seconds) : state_(new State) {
  state_->thread = std::thread([state = state_, what = std::move(what), seconds] {
    std::unique_lock lock(state->mutex);
    // The predicate covers stray wake-ups and a disarm that comes before this wait begins.
    if (!state->done.wait_for(lock, std::chrono::seconds(seconds),
                              [state] { return state->disarmed; })) {
      std::fprintf(stderr, "HANG: %s did not finish within %d s\n", what.c_str(), seconds);
      std::fflush(stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    // The inner scope releases the mutex before the join, as the thread must retake it to leave
    // its wait.
    std::lock_guard lock(state_->mutex);
    state_->disarmed = true;
  }
  state_->done.notify_one();
  state_->thread.join();
  delete state_;
}

namespace {

struct Ticks {
  gint64 last = 0;
  gint64 worst = 0;
};

gboolean on_tick(gpointer data) {
  auto *ticks = static_cast<Ticks *>(data);
  const gint64 now = g_get_monotonic_time();
  ticks->worst = std::max(ticks->worst, now - ticks->last);
  ticks->last = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool main_loop_keeps_answering(int milliseconds, int max_gap_ms, int *worst_gap_ms) {
  Ticks ticks;
  ticks.last = g_get_monotonic_time();
  const guint source = g_timeout_add(20, on_tick, &ticks);
  const gint64 until = ticks.last + gint64{milliseconds} * 1000;
  while (g_get_monotonic_time() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
  g_source_remove(source);
  // One last tick counts the gap still open at the end: if a callback blocks for 6 s with a 5000
  // ms limit, worst is at least 6000000 and the result is false.
  on_tick(&ticks);
  if (worst_gap_ms != nullptr) *worst_gap_ms = int(ticks.worst / 1000);
  return ticks.worst <= gint64{max_gap_ms} * 1000;
}

LoopbackSocket::LoopbackSocket(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Port 0 has the kernel pick a free port, so getsockname must follow bind.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      (listening && listen(fd_, 16) != 0)) {
    ADD_FAILURE() << "cannot set up a loopback socket";
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kaldo_test
