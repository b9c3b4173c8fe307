// Plays one station through Play as its button calls it, until SIGTERM, then
// presses Stop: what the program does with a station, without its window.
#include <glib-unix.h>

#include <csignal>

#include "media/playback.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: kaldo-reconnect-probe URL\n");
    return 2;
  }
  Stream stream{};
  stream.url = argv[1];
  play_stream(nullptr, &stream);
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  stop_stream(nullptr, &stream);
  g_main_loop_unref(loop);
  return 0;
}
