// Time from PLAYING to the first sound rendered at its time, for live HLS
// stations of hls_server.py, with the program's plug-in and a sound-only
// playbin as the program makes them; the sink is a synchronised fakesink, so
// it renders when a sound card would play. Medians over the rounds, and each
// as a ratio to MPEG-TS measured alternately in the same run.
//   hls_start BASE_URL ROUNDS
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/audio_only.h"
#include "media/media_plugin.h"

namespace {

// Far beyond any start: a station still silent then counts as never heard.
constexpr double never_seconds = 60;

struct Wait {
  GMainLoop *loop;
  gint64 first = 0;
};

double first_sound_seconds(const std::string &uri) {
  GstElement *player = gst_element_factory_make("playbin", nullptr);
  make_audio_only(player);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, "signal-handoffs", TRUE, nullptr);
  Wait wait{g_main_loop_new(nullptr, FALSE)};
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                     auto *w = static_cast<Wait *>(data);
                     if (g_atomic_pointer_get(&w->first) != 0) return;
                     w->first = g_get_monotonic_time();
                     g_main_loop_quit(w->loop);
                   }),
                   &wait);
  g_object_set(player, "uri", uri.c_str(), "audio-sink", sink, nullptr);
  const guint bound = g_timeout_add_seconds(
      static_cast<guint>(never_seconds),
      +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_REMOVE;
      },
      wait.loop);
  const gint64 start = g_get_monotonic_time();
  gst_element_set_state(player, GST_STATE_PLAYING);
  g_main_loop_run(wait.loop);
  const gint64 first = wait.first;
  if (first != 0) g_source_remove(bound);
  gst_element_set_state(player, GST_STATE_NULL);
  gst_object_unref(player);
  g_main_loop_unref(wait.loop);
  return first == 0 ? never_seconds : (first - start) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hls_start BASE_URL ROUNDS\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  register_media_plugin();
  const std::string base = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  const struct {
    const char *name;
    const char *path;
  } stations[] = {
      {"MPEG-TS (reference)", "/ts/live.m3u8"},
      {"fMP4, decode times from zero", "/fmp4/live.m3u8"},
      {"fMP4, decode times 2 min on", "/fmp4-2m/live.m3u8"},
      {"fMP4, decode times 10 h on", "/fmp4-10h/live.m3u8"},
  };
  std::vector<std::vector<double>> times(std::size(stations));
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < std::size(stations); ++i)
      times[i].push_back(first_sound_seconds(base + stations[i].path));
  const double reference = median(times[0]);
  std::printf("| Live HLS station | first sound, median of %d (s) | ratio to MPEG-TS |\n",
              rounds);
  std::printf("|---|---|---|\n");
  for (std::size_t i = 0; i < std::size(stations); ++i) {
    const double m = median(times[i]);
    std::printf("| %s | %s%.3f | %.2f |\n", stations[i].name, m >= never_seconds ? ">= " : "", m,
                m / reference);
  }
  return 0;
}
