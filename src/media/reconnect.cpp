#include "media/reconnect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "glue.h"
#include "media/player_report.h"
#include "media/sound_on_time.h"
#include "media/uri_demux.h"

namespace {

enum class Phase {
  first_run,  // the user's Play, not heard yet
  playing,    // heard in this run
  down,       // going down, or waiting to be opened again
  attempt,    // opened again, not heard yet
  ended,      // failed or finished, not retried
  stopped,
};

// Checked twice a second while a run is on.
constexpr guint tick_ms = 500;
// An attempt that has had no data this long after it was opened has failed.
constexpr gint64 attempt_quiet_bound = 10 * G_TIME_SPAN_SECOND;
// One that is not heard in this long has failed, whatever trickles in.
constexpr gint64 attempt_bound = 30 * G_TIME_SPAN_SECOND;
constexpr gint64 stall_bound = stall_seconds * G_TIME_SPAN_SECOND;

struct Keeper {
  std::mutex lock;
  PlayerReport report;
  GstElement *player = nullptr;  // not owned: everything that outlives a call holds a reference
  // The playlist entry that was played last, if the station is a playlist.
  std::string entry;
  Phase phase = Phase::first_run;
  // Counts the runs: what a run posts after it is given up is no news.
  int generation = 0;
  bool finite = false;
  int attempts = 0;
  gint64 lost_since = 0;
  gint64 run_started = 0;
  guint tick = 0;
  guint wait = 0;
  // Players being brought down off the main loop just now.
  int descending = 0;
  std::condition_variable descended;
  // Written by streaming threads.
  std::atomic<gint64> last_source{0};
  std::atomic<gint64> last_sound{0};
  std::atomic<int> heard_generation{-1};
  std::atomic<int> ended_generation{-1};
};
using KeeperRef = std::shared_ptr<Keeper>;

gpointer new_handle(const KeeperRef &keeper) { return new KeeperRef(keeper); }
void drop_handle(gpointer handle) { delete static_cast<KeeperRef *>(handle); }
const KeeperRef &keeper_of_handle(gpointer handle) { return *static_cast<KeeperRef *>(handle); }

GQuark keeper_quark() {
  static const GQuark quark = g_quark_from_static_string("kaldo-player-keeper");
  return quark;
}

KeeperRef keeper_of(GstElement *player) {
  auto *handle = static_cast<KeeperRef *>(g_object_get_qdata(G_OBJECT(player), keeper_quark()));
  return handle != nullptr ? *handle : KeeperRef();
}

// A call on the main loop. It holds the keeper, but not the player: Stop
// lets go of the player at once, whatever is still queued for it.
struct MainCall {
  KeeperRef keeper;
  int generation;
  std::string words;
  void (*run)(MainCall &call);
  GstMessage *message = nullptr;
  GWeakRef weak_player;
  // While it runs.
  glue::GstElement_ptr player;
};

// Runs the call if its player is still there.
bool run_with_player(MainCall &call) {
  auto *player = static_cast<GstElement *>(g_weak_ref_get(&call.weak_player));
  if (player == nullptr) return false;
  call.player.reset(player);
  call.run(call);
  call.player.reset();
  return true;
}

gboolean run_main_call(gpointer data) {
  run_with_player(*static_cast<MainCall *>(data));
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) {
  auto *call = static_cast<MainCall *>(data);
  if (call->message != nullptr) gst_message_unref(call->message);
  g_weak_ref_clear(&call->weak_player);
  delete call;
}

MainCall *make_call(const KeeperRef &keeper, int generation, void (*run)(MainCall &),
                    std::string words = {}) {
  auto *call = new MainCall{keeper, generation, std::move(words), run, nullptr, {}, {}};
  g_weak_ref_init(&call->weak_player, keeper->player);
  return call;
}

// Queued, never run on the calling thread (as g_main_context_invoke would
// while no thread iterates the loop).
void on_main_loop(MainCall *call) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, call, free_main_call);
}

guint after_ms(guint ms, MainCall *call) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_main_call, call, free_main_call);
}

// Takes the ids of the keeper's waits; the caller removes them once the lock
// is released (removing one lets go of a reference to the player).
void take_waits(Keeper &keeper, guint *tick, guint *wait) {
  *tick = keeper.tick;
  *wait = keeper.wait;
  keeper.tick = keeper.wait = 0;
}

void remove_waits(guint tick, guint wait) {
  if (tick != 0) g_source_remove(tick);
  if (wait != 0) g_source_remove(wait);
}

void start_attempt(MainCall &call);

struct Descent {
  KeeperRef keeper;
  GstElement *player;
  bool reopen;
};

// The HTTP source's session, and the thread it runs on, live for as long as
// the player keeps the context that shares it among its sources: playbin in
// its own list of what its children announced, and each bin in its
// contexts. One that names no session takes its place everywhere
// (persistent, as only such a one replaces the one the source made).
void forget_http_session(GstElement *player) {
  GstContext *no_session = gst_context_new("gst.soup.session", TRUE);
  gst_element_set_context(player, no_session);
  GstIterator *children = gst_bin_iterate_elements(GST_BIN(player));
  GValue child = G_VALUE_INIT;
  if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
    auto *element = static_cast<GstElement *>(g_value_get_object(&child));
    gst_element_post_message(element, gst_message_new_have_context(GST_OBJECT(element),
                                                                   gst_context_ref(no_session)));
    g_value_unset(&child);
  }
  gst_iterator_free(children);
  gst_context_unref(no_session);
}

// Brought down off the main loop: GStreamer 1.22's HTTP source can wait on
// libsoup for as long as it likes.
gpointer descend(gpointer data) {
  auto *descent = static_cast<Descent *>(data);
  if (gst_element_set_state(descent->player, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    gst_element_set_state(descent->player, GST_STATE_NULL);
  if (!descent->reopen) {
    forget_http_session(descent->player);
  } else {
    Keeper &keeper = *descent->keeper;
    // Under the lock, so that a Stop either sees the wait to remove or is
    // seen here.
    std::lock_guard guard(keeper.lock);
    if (keeper.phase == Phase::down) {
      const int delay_ms = reconnect_delay_ms(
          keeper.attempts, (g_get_monotonic_time() - keeper.lost_since) / 1000);
      ++keeper.attempts;
      MainCall *call = make_call(descent->keeper, keeper.generation, start_attempt);
      if (delay_ms == 0) {
        on_main_loop(call);
      } else {
        keeper.wait = after_ms(static_cast<guint>(delay_ms), call);
      }
    }
  }
  gst_object_unref(descent->player);
  {
    std::lock_guard guard(descent->keeper->lock);
    --descent->keeper->descending;
  }
  descent->keeper->descended.notify_all();
  delete descent;
  return nullptr;
}

// Ends the run: the player goes down, and is opened again when `reopen`.
void go_down(const KeeperRef &keeper, Phase phase, bool reopen) {
  guint tick = 0;
  guint wait = 0;
  {
    std::lock_guard guard(keeper->lock);
    if (keeper->phase == Phase::stopped) return;
    keeper->phase = phase;
    ++keeper->generation;
    ++keeper->descending;
    take_waits(*keeper, &tick, &wait);
  }
  remove_waits(tick, wait);
  auto *descent =
      new Descent{keeper, GST_ELEMENT(gst_object_ref(keeper->player)), reopen};
  GThread *thread = g_thread_try_new("kaldo-down", descend, descent, nullptr);
  if (thread != nullptr) {
    g_thread_unref(thread);
  } else {
    descend(descent);
  }
}

bool is_finite(GstElement *player) {
  gchar *uri = nullptr;
  g_object_get(player, "current-uri", &uri, nullptr);
  glue::GString_ptr owned(uri);
  if (uri != nullptr && g_str_has_prefix(uri, "file:")) return true;
  // An HTTP response with a Content-Length has a size.
  for (GstFormat format : {GST_FORMAT_TIME, GST_FORMAT_BYTES}) {
    gint64 duration = -1;
    if (gst_element_query_duration(player, format, &duration) && duration > 0) return true;
  }
  return false;
}

void check_run(MainCall &call);

void start_tick(const KeeperRef &keeper, int generation) {
  std::lock_guard guard(keeper->lock);
  if (keeper->tick == 0 && keeper->generation == generation)
    keeper->tick = g_timeout_add_full(
        G_PRIORITY_DEFAULT, tick_ms,
        [](gpointer data) -> gboolean {
          return run_with_player(*static_cast<MainCall *>(data)) ? G_SOURCE_CONTINUE
                                                                 : G_SOURCE_REMOVE;
        },
        make_call(keeper, generation, check_run), free_main_call);
}

void lose(const KeeperRef &keeper, int generation, const std::string &cause) {
  bool say = false;
  {
    std::lock_guard guard(keeper->lock);
    if (keeper->generation != generation) return;
    // Heard, even if the news of it is still queued behind this.
    if (keeper->phase == Phase::playing ||
        (keeper->phase == Phase::first_run && keeper->heard_generation == generation)) {
      say = true;
      keeper->attempts = 0;
      keeper->lost_since = g_get_monotonic_time();
    } else if (keeper->phase != Phase::attempt) {
      return;
    }
  }
  if (say) g_printerr("%s\n", lost_line(keeper->report.url, cause).c_str());
  go_down(keeper, Phase::down, true);
}

void check_run(MainCall &call) {
  Keeper &keeper = *call.keeper;
  const gint64 now = g_get_monotonic_time();
  const gint64 activity = std::max(keeper.last_source.load(), keeper.last_sound.load());
  Phase phase;
  gint64 started = 0;
  {
    std::lock_guard guard(keeper.lock);
    if (keeper.generation != call.generation) return;
    phase = keeper.phase;
    started = keeper.run_started;
  }
  if (phase == Phase::playing && now - std::max(activity, started) > stall_bound) {
    lose(call.keeper, call.generation, stall_cause(stall_seconds));
  } else if (phase == Phase::attempt &&
             (now - std::max(activity, started) > attempt_quiet_bound ||
              now - started > attempt_bound)) {
    lose(call.keeper, call.generation, {});
  }
}

void heard(MainCall &call) {
  Keeper &keeper = *call.keeper;
  bool again = false;
  {
    std::lock_guard guard(keeper.lock);
    if (keeper.generation != call.generation ||
        (keeper.phase != Phase::first_run && keeper.phase != Phase::attempt))
      return;
    again = keeper.phase == Phase::attempt;
    keeper.phase = Phase::playing;
    keeper.attempts = 0;
  }
  const bool finite = is_finite(call.player.get());
  {
    std::lock_guard guard(keeper.lock);
    keeper.finite = finite;
  }
  if (again) g_printerr("%s\n", playing_again_line(keeper.report.url).c_str());
  start_tick(call.keeper, call.generation);
}

void start_attempt(MainCall &call) {
  Keeper &keeper = *call.keeper;
  std::string entry;
  {
    std::lock_guard guard(keeper.lock);
    keeper.wait = 0;
    if (keeper.phase != Phase::down || keeper.generation != call.generation) return;
    keeper.phase = Phase::attempt;
    keeper.run_started = g_get_monotonic_time();
    keeper.last_source = keeper.last_sound = 0;
    entry = keeper.entry;
  }
  if (!entry.empty()) g_object_set(call.player.get(), "uri", entry.c_str(), nullptr);
  start_tick(call.keeper, call.generation);
  gst_element_set_state(call.player.get(), GST_STATE_PLAYING);
}

// A run that failed or finished and is not retried: its player goes down.
void end_run(MainCall &call) {
  {
    std::lock_guard guard(call.keeper->lock);
    if (call.keeper->generation != call.generation) return;
  }
  go_down(call.keeper, Phase::ended, false);
}

// A live HLS or DASH stream whose every segment is refused never fails by
// itself: its demuxer asks again for as long as it plays. Before it is heard,
// that is the station's end.
void give_up_on_refused_segments(const KeeperRef &keeper, GstMessage *message) {
  int generation = 0;
  {
    std::lock_guard guard(keeper->lock);
    if (keeper->phase != Phase::first_run) return;
    generation = keeper->generation;
  }
  if (keeper->heard_generation.load() == generation) return;
  const std::string line = segment_fetch_line(keeper->report, message);
  if (line.empty() || keeper->ended_generation.exchange(generation) == generation) return;
  g_printerr("%s\n", line.c_str());
  on_main_loop(make_call(keeper, generation, end_run));
}

// Runs on whichever thread posts. A sync handler that drops a message owns
// it: each message holds a reference to the element that posted it, so a
// leaked one keeps the whole player alive after Stop.
GstBusSyncReply on_message(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  const KeeperRef &keeper = keeper_of_handle(data);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ELEMENT &&
      gst_message_has_name(message, uri_demux_entry_message)) {
    if (const char *uri = gst_structure_get_string(gst_message_get_structure(message), "uri")) {
      std::lock_guard guard(keeper->lock);
      keeper->entry = uri;
    }
  } else if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
    Phase phase;
    int generation = 0;
    bool finite = false;
    {
      std::lock_guard guard(keeper->lock);
      phase = keeper->phase;
      generation = keeper->generation;
      finite = keeper->finite;
    }
    const bool on = phase == Phase::first_run || phase == Phase::playing || phase == Phase::attempt;
    // One end a run: the first error or end of stream decides.
    if (on && keeper->ended_generation.exchange(generation) != generation) {
      const bool was_heard = keeper->heard_generation.load() == generation;
      if (was_heard && !finite) {
        // Whether it was finite may show only now, at its end.
        MainCall *call = make_call(keeper, generation, [](MainCall &ended) {
          if (!is_finite(ended.player.get())) {
            lose(ended.keeper, ended.generation, loss_cause(ended.keeper->report, ended.message));
            return;
          }
          const std::string line = report_line(ended.keeper->report, ended.message);
          if (!line.empty()) g_printerr("%s\n", line.c_str());
          end_run(ended);
        });
        call->message = gst_message_ref(message);
        on_main_loop(call);
      } else if (phase == Phase::attempt) {
        on_main_loop(make_call(keeper, generation,
                               [](MainCall &call) { lose(call.keeper, call.generation, {}); }));
      } else {
        const std::string line = report_line(keeper->report, message);
        if (!line.empty()) g_printerr("%s\n", line.c_str());
        on_main_loop(make_call(keeper, generation, end_run));
      }
    }
  } else {
    report_line(keeper->report, message);
    if (type == GST_MESSAGE_ELEMENT) give_up_on_refused_segments(keeper, message);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

GstPadProbeReturn note_sound(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data) {
  const KeeperRef &keeper = keeper_of_handle(data);
  keeper->last_sound = g_get_monotonic_time();
  int generation = 0;
  {
    std::lock_guard guard(keeper->lock);
    generation = keeper->generation;
  }
  if (keeper->heard_generation.exchange(generation) != generation)
    on_main_loop(make_call(keeper, generation, heard));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn note_source_data(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data) {
  keeper_of_handle(data)->last_source = g_get_monotonic_time();
  return GST_PAD_PROBE_OK;
}

// Every source in the player, also those of playlist entries and HLS
// segments: the network's data as it comes in.
void watch_source(GstBin * /*player*/, GstBin * /*bin*/, GstElement *element, gpointer data) {
  if (GST_IS_BIN(element) || !GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SOURCE)) return;
  gst_element_foreach_src_pad(
      element,
      [](GstElement *, GstPad *pad, gpointer handle) -> gboolean {
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          note_source_data, new_handle(keeper_of_handle(handle)), drop_handle);
        return TRUE;
      },
      data);
}

}  // namespace

int reconnect_delay_ms(int attempt, gint64 lost_for_ms) {
  if (attempt <= 0) return 0;
  if (lost_for_ms < 10000) return 1000;
  if (lost_for_ms < 20000) return 2000;
  int seconds = 4;
  for (gint64 span = 40000; lost_for_ms >= span && seconds < 30; span *= 2) seconds *= 2;
  return std::min(seconds, 30) * 1000;
}

void keep_playing(GstElement *player, const char *url) {
  auto keeper = std::make_shared<Keeper>();
  keeper->player = player;
  keeper->report.url = url;
  keeper->run_started = g_get_monotonic_time();
  g_object_set_qdata_full(G_OBJECT(player), keeper_quark(), new_handle(keeper), drop_handle);

  if (GstElement *filter = gst_element_factory_make(sound_on_time_factory, nullptr)) {
    glue::GstPad_ptr src(gst_element_get_static_pad(filter, "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, note_sound, new_handle(keeper),
                      drop_handle);
    g_object_set(player, "audio-filter", filter, nullptr);
  }
  g_signal_connect_data(player, "deep-element-added", G_CALLBACK(watch_source),
                        new_handle(keeper),
                        [](gpointer handle, GClosure *) { drop_handle(handle); },
                        G_CONNECT_DEFAULT);

  // Every message is dropped once read, or tags and buffering reports would
  // pile up for as long as it plays. (A flushing bus would not do: the
  // pipeline unflushes it on its way up.) The bus owns what it reads with:
  // a message from a thread of no element can come after the player is gone.
  glue::GstBus_ptr bus(gst_element_get_bus(player));
  gst_bus_set_sync_handler(bus.get(), on_message, new_handle(keeper), drop_handle);
}

void stop_keeping(GstElement *player) {
  KeeperRef keeper = keeper_of(player);
  if (!keeper) return;
  guint tick = 0;
  guint wait = 0;
  {
    std::lock_guard guard(keeper->lock);
    keeper->phase = Phase::stopped;
    ++keeper->generation;
    take_waits(*keeper, &tick, &wait);
  }
  close_report(keeper->report);
  remove_waits(tick, wait);
}

void settle_keeping(GstElement *player, gint64 until) {
  KeeperRef keeper = keeper_of(player);
  if (!keeper) return;
  std::unique_lock guard(keeper->lock);
  keeper->descended.wait_for(guard,
                             std::chrono::microseconds(std::max<gint64>(0, until - g_get_monotonic_time())),
                             [&] { return keeper->descending == 0; });
}
