// Small pieces the playback tests share: clicking a row's buttons the way a
// user does, a hang detector, and loopback sockets that never serve sound.
#pragma once

#include <gst/gst.h>

#include <string>

#include "media/playback.h"

namespace kaldo_test {

// Emits "clicked" on the record's Play or Stop button.
void click_play(Stream *stream);
void click_stop(Stream *stream);

// The URI the player was given: playbin reports it as "uri" until it starts
// on it, then as "current-uri".
std::string player_uri(GstElement *player);

// Watches a player without holding it: released() turns true once the last
// reference to it is gone.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(GstElement *player);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch &) = delete;
  ReleaseWatch &operator=(const ReleaseWatch &) = delete;
  bool released() const { return object_ == nullptr; }

 private:
  gpointer object_;
};

// Aborts the test process with a message if it is not destroyed within the
// given time: a hang detector, far above any normal duration.
class Watchdog {
 public:
  Watchdog(std::string what, int seconds);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  struct State;
  State *state_;
};

// True when the main loop, turned for about this long, kept running a 20 ms
// timer: no gap between its ticks longer than max_gap_ms (a hang detector).
bool main_loop_keeps_answering(int milliseconds, int max_gap_ms, int *worst_gap_ms = nullptr);

// A TCP socket on 127.0.0.1 that stays open for its lifetime. `listening`:
// connections are accepted by the kernel and then never answered; otherwise
// the port is bound but refuses connections.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket &) = delete;
  LoopbackSocket &operator=(const LoopbackSocket &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kaldo_test
