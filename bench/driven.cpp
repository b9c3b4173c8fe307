// The program itself (run_station_player), with a command channel on
// standard input so that the benchmark can click its buttons and read its
// timings, memory and CPU from inside the process. One command a line, one
// JSON answer a line on standard output; the program's own messages are
// dropped so that they do not mix with the answers.
//
//   paint             waits for the first frame (answers at once if drawn)
//   add URL           types URL and clicks "Add Stream"
//   play I / stop I   clicks Play / Stop on row I (0-based)
//   rss               resident size, its peak and its anonymous part, kB
//   cpu               CPU time of the process so far, us
//   heartbeat on|off  a 1 ms timer that notes the longest main-loop stall
//   stall             the longest stall since "heartbeat on", us
//   save              runs the station-file writer alone and waits for it (what
//                     Add hands to the writer's thread)
//   trim              malloc_trim(0), then rss (to tell heap slack from leaks)
//   phases            monotonic times (us) of main, the reading of the station
//                     file, gtk_main and the first frame
//   parse PATH        times libxml2 reading that file into a tree, alone
//   scroll pages|drag N
//                     scrolls the list from the top to the bottom, a page a
//                     frame or in N jumps as a dragged scroll bar does; each
//                     step waits for the frame that shows it and for the
//                     work the main loop has left after it; answers with the
//                     main-loop time of each step's frame (the step's own
//                     handling plus the frame clock's work from before-paint
//                     to after-paint, not its wait for the next frame slot:
//                     worst, 99th percentile, median, how many over 16 ms,
//                     the worst one's step, layout and painting, the median
//                     step) and the
//                     longest stall of the loop (what any frame may have
//                     waited behind); the first 3 frames (fonts, glyphs) are
//                     left out of both
//   focus I           puts the keyboard focus on row I's Play button
//   built             how many stations have their row built
//   quit              closes the window as a window manager would; once the
//                     main loop has ended, {"loop_ended_us": ...} follows
//
// Every click answers with the handler's duration ("handler_us"), the part of
// it spent handing the list to the station file's writer ("save_us") and the
// monotonic time it started ("start_us", CLOCK_MONOTONIC like Python's
// time.monotonic()).

#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/resource.h>

#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "station_file/station_file.h"
#include "station_player.h"
#include "window/station_rows.h"

namespace {

gint64 main_us = 0, load_start_us = 0, load_end_us = 0, gtk_main_us = 0;
// The station-file saves asked for since the last click began (the list
// handed to the writer's thread): a click's handler less these is the
// window's own part, measured in the same call.
gint64 saves_in_click_us = 0;

}  // namespace

// Linked with --wrap, so that the program's own start-up can be timed step
// by step without a change to it.
extern "C" {
void __real__Z21load_streams_from_xmlv();
void __real_gtk_main();
void __real__Z17save_streams_soonv();
void __wrap__Z21load_streams_from_xmlv() {
  load_start_us = g_get_monotonic_time();
  __real__Z21load_streams_from_xmlv();
  load_end_us = g_get_monotonic_time();
}
void __wrap__Z17save_streams_soonv() {
  const gint64 start = g_get_monotonic_time();
  __real__Z17save_streams_soonv();
  saves_in_click_us += g_get_monotonic_time() - start;
}
void __wrap_gtk_main() {
  gtk_main_us = g_get_monotonic_time();
  __real_gtk_main();
}
}

namespace {

GtkWidget *window = nullptr;
GtkWidget *add_button = nullptr;
bool painted = false;
gint64 first_paint_us = 0;
bool paint_wanted = false;

guint heartbeat_id = 0;
gint64 heartbeat_last = 0;
gint64 longest_stall_us = 0;

void answer(const std::string &json) {
  fprintf(stdout, "%s\n", json.c_str());
  fflush(stdout);
}

std::string field(const char *name, long long value) {
  return std::string("\"") + name + "\": " + std::to_string(value);
}

void drop_print(const gchar * /*text*/) {}

GtkWidget *find_button(GtkWidget *widget, const char *label) {
  if (GTK_IS_BUTTON(widget)) {
    const char *text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text != nullptr && strcmp(text, label) == 0) return widget;
  }
  if (!GTK_IS_CONTAINER(widget) || widget == main_box) return nullptr;
  GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget *found = nullptr;
  for (GList *l = children; l != nullptr && found == nullptr; l = l->next)
    found = find_button(static_cast<GtkWidget *>(l->data), label);
  g_list_free(children);
  return found;
}

void after_scroll_frame();
gint64 frame_began_us = 0;
// When GTK's layout and GDK's painting of the frame were done: connected
// after, these run after their handlers, however late those were connected.
gint64 frame_laid_out_us = 0;
gint64 frame_painted_us = 0;

void on_before_paint(GdkFrameClock * /*clock*/, gpointer /*data*/) {
  frame_began_us = g_get_monotonic_time();
  frame_laid_out_us = frame_painted_us = frame_began_us;
}

void on_layout(GdkFrameClock * /*clock*/, gpointer /*data*/) {
  frame_laid_out_us = frame_painted_us = g_get_monotonic_time();
}

void on_paint(GdkFrameClock * /*clock*/, gpointer /*data*/) {
  frame_painted_us = g_get_monotonic_time();
}

void on_after_paint(GdkFrameClock * /*clock*/, gpointer /*data*/) {
  after_scroll_frame();
  if (painted) return;
  painted = true;
  first_paint_us = g_get_monotonic_time();
  if (paint_wanted) answer("{" + field("first_paint_us", first_paint_us) + "}");
}

// First thing the main loop runs: before any frame, so none is missed.
gboolean on_loop_started(gpointer /*data*/) {
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *l = toplevels; l != nullptr; l = l->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) || window == nullptr)
      window = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  add_button = find_button(window, "Add Stream");
  GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
  if (clock != nullptr) {
    g_signal_connect(clock, "before-paint", G_CALLBACK(on_before_paint), nullptr);
    g_signal_connect_after(clock, "layout", G_CALLBACK(on_layout), nullptr);
    g_signal_connect_after(clock, "paint", G_CALLBACK(on_paint), nullptr);
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_heartbeat(gpointer /*data*/) {
  const gint64 now = g_get_monotonic_time();
  if (heartbeat_last != 0 && now - heartbeat_last > longest_stall_us)
    longest_stall_us = now - heartbeat_last;
  heartbeat_last = now;
  return G_SOURCE_CONTINUE;
}

Stream *stream_at(long index) {
  return static_cast<Stream *>(g_list_nth_data(streams, static_cast<guint>(index)));
}

std::string rss_fields() {
  long rss = -1, hwm = -1, anon = -1;
  if (FILE *f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, "VmRSS:", 6) == 0) rss = strtol(line + 6, nullptr, 10);
      if (strncmp(line, "VmHWM:", 6) == 0) hwm = strtol(line + 6, nullptr, 10);
      if (strncmp(line, "RssAnon:", 8) == 0) anon = strtol(line + 8, nullptr, 10);
    }
    fclose(f);
  }
  return field("rss_kb", rss) + ", " + field("hwm_kb", hwm) + ", " + field("anon_kb", anon);
}

std::string timed_click(GtkWidget *button) {
  saves_in_click_us = 0;
  const gint64 start = g_get_monotonic_time();
  gtk_button_clicked(GTK_BUTTON(button));
  const gint64 end = g_get_monotonic_time();
  return "{" + field("start_us", start) + ", " + field("handler_us", end - start) + ", " +
         field("save_us", saves_in_click_us) + "}";
}

// One scroll run at a time: the positions to show, and the main-loop time
// of the frame that showed each.
struct ScrollRun {
  std::vector<double> values;
  size_t next = 0;
  gint64 issued_us = 0;
  gint64 step_us = 0;  // the step's own handling, before its frame
  std::vector<gint64> frame_us;
  // Of each frame: the step, GTK's layout, GDK's painting.
  std::vector<std::array<gint64, 3>> parts_us;
};
ScrollRun scroll_run;
// The first frames of a run load fonts and glyphs, and are not counted.
constexpr size_t warm_up_frames = 3;
bool scrolling = false;

GtkAdjustment *list_scroll() {
  return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(main_box)));
}

void issue_scroll_step() {
  if (scroll_run.next == scroll_run.values.size()) {
    scrolling = false;
    std::vector<gint64> frames = scroll_run.frame_us;
    const size_t warm_up = std::min(warm_up_frames, frames.size());
    frames.erase(frames.begin(), frames.begin() + warm_up);
    std::array<gint64, 3> worst_parts{};
    gint64 worst_seen = -1;
    for (size_t i = warm_up; i < scroll_run.frame_us.size(); ++i)
      if (scroll_run.frame_us[i] > worst_seen) {
        worst_seen = scroll_run.frame_us[i];
        worst_parts = scroll_run.parts_us[i];
      }
    std::vector<gint64> steps;
    for (size_t i = warm_up; i < scroll_run.parts_us.size(); ++i)
      steps.push_back(scroll_run.parts_us[i][0]);
    std::sort(steps.begin(), steps.end());
    std::sort(frames.begin(), frames.end());
    const auto at = [&frames](double share) {
      if (frames.empty()) return gint64{0};
      return frames[std::min(frames.size() - 1, size_t(share * frames.size()))];
    };
    answer("{" + field("frames", static_cast<long long>(frames.size())) + ", " +
           field("worst_us", frames.empty() ? 0 : frames.back()) + ", " +
           field("p99_us", at(0.99)) + ", " +
           field("over_16ms", std::count_if(frames.begin(), frames.end(),
                                            [](gint64 us) { return us > 16000; })) +
           ", " + field("median_us", at(0.5)) + ", " + field("stall_us", longest_stall_us) + ", " +
           field("built", station_rows_built()) + ", " +
           field("worst_step_us", worst_parts[0]) + ", " +
           field("median_step_us", steps.empty() ? 0 : steps[steps.size() / 2]) + ", " +
           field("worst_layout_us", worst_parts[1]) + ", " +
           field("worst_paint_us", worst_parts[2]) + "}");
    return;
  }
  scroll_run.issued_us = g_get_monotonic_time();
  gtk_adjustment_set_value(list_scroll(), scroll_run.values[scroll_run.next++]);
  scroll_run.step_us = g_get_monotonic_time() - scroll_run.issued_us;
}

gboolean scroll_step_later(gpointer) {
  issue_scroll_step();
  return G_SOURCE_REMOVE;
}

void after_scroll_frame() {
  if (!scrolling || scroll_run.issued_us == 0 || frame_began_us < scroll_run.issued_us) return;
  scroll_run.frame_us.push_back(scroll_run.step_us + g_get_monotonic_time() - frame_began_us);
  scroll_run.parts_us.push_back({scroll_run.step_us, frame_laid_out_us - frame_began_us,
                                 frame_painted_us - frame_laid_out_us});
  // The stalls too are counted from the end of the warm-up frames.
  if (scroll_run.frame_us.size() == warm_up_frames) {
    heartbeat_last = 0;
    longest_stall_us = 0;
  }
  scroll_run.issued_us = 0;
  // After whatever else the main loop has to do, as a person's next scroll
  // comes after it.
  g_idle_add_full(G_PRIORITY_LOW, scroll_step_later, nullptr, nullptr);
}

void start_scroll(const std::string &how) {
  GtkAdjustment *scroll = list_scroll();
  const double bottom = gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll);
  scroll_run = ScrollRun{};
  if (how == "pages") {
    const double step = gtk_adjustment_get_page_increment(scroll);
    for (double value = step; value < bottom; value += step) scroll_run.values.push_back(value);
  } else {
    const long jumps = std::max(1L, strtol(how.c_str() + how.find(' ') + 1, nullptr, 10));
    for (long i = 1; i < jumps; ++i) scroll_run.values.push_back(bottom * double(i) / jumps);
  }
  scroll_run.values.push_back(bottom);
  gtk_adjustment_set_value(scroll, 0);
  scrolling = true;
  heartbeat_last = 0;
  longest_stall_us = 0;
  g_idle_add_full(G_PRIORITY_LOW, scroll_step_later, nullptr, nullptr);
}

void run_command(const std::string &line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

  if (verb == "paint") {
    if (painted)
      answer("{" + field("first_paint_us", first_paint_us) + "}");
    else
      paint_wanted = true;
  } else if (verb == "add") {
    gtk_entry_set_text(GTK_ENTRY(url_entry), arg.c_str());
    answer(timed_click(add_button));
  } else if (verb == "play" || verb == "stop") {
    Stream *stream = stream_at(strtol(arg.c_str(), nullptr, 10));
    if (stream == nullptr) {
      answer("{\"error\": \"no such row\"}");
      return;
    }
    station_row_of(stream);
    answer(timed_click(verb == "play" ? stream->play_button : stream->stop_button));
  } else if (verb == "parse") {
    const gint64 start = g_get_monotonic_time();
    xmlDoc *doc = xmlReadFile(arg.c_str(), nullptr, XML_PARSE_NONET);
    const gint64 end = g_get_monotonic_time();
    if (doc == nullptr) {
      answer("{\"error\": \"not parsed\"}");
      return;
    }
    xmlFreeDoc(doc);
    answer("{" + field("parse_us", end - start) + "}");
  } else if (verb == "scroll") {
    if (heartbeat_id == 0)
      heartbeat_id = g_timeout_add_full(G_PRIORITY_HIGH, 1, on_heartbeat, nullptr, nullptr);
    start_scroll(arg);
  } else if (verb == "focus") {
    // The keyboard focus on row I's Play button, as after Tab into the list.
    Stream *stream = stream_at(strtol(arg.c_str(), nullptr, 10));
    if (stream == nullptr) {
      answer("{\"error\": \"no such row\"}");
      return;
    }
    station_row_of(stream);
    gtk_widget_grab_focus(stream->play_button);
    answer("{}");
  } else if (verb == "built") {
    answer("{" + field("built", station_rows_built()) + "}");
  } else if (verb == "save") {
    const gint64 start = g_get_monotonic_time();
    save_streams_to_xml();
    answer("{" + field("save_us", g_get_monotonic_time() - start) + "}");
  } else if (verb == "rss") {
    answer("{" + rss_fields() + ", " + field("stations", g_list_length(streams)) + "}");
  } else if (verb == "trim") {
    malloc_trim(0);
    answer("{" + rss_fields() + "}");
  } else if (verb == "cpu") {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long long us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    answer("{" + field("cpu_us", us) + ", " + field("now_us", g_get_monotonic_time()) + "}");
  } else if (verb == "heartbeat") {
    if (heartbeat_id != 0) g_source_remove(heartbeat_id);
    heartbeat_id = 0;
    heartbeat_last = 0;
    longest_stall_us = 0;
    if (arg == "on")
      heartbeat_id = g_timeout_add_full(G_PRIORITY_HIGH, 1, on_heartbeat, nullptr, nullptr);
    answer("{}");
  } else if (verb == "stall") {
    answer("{" + field("stall_us", longest_stall_us) + "}");
  } else if (verb == "phases") {
    answer("{" + field("main_us", main_us) + ", " + field("load_start_us", load_start_us) + ", " +
           field("load_end_us", load_end_us) + ", " + field("gtk_main_us", gtk_main_us) + ", " +
           field("first_paint_us", painted ? first_paint_us : 0) + "}");
  } else if (verb == "quit") {
    answer("{}");
    gtk_window_close(GTK_WINDOW(window));
  } else {
    answer("{\"error\": \"unknown command\"}");
  }
}

gboolean on_command(GIOChannel *channel, GIOCondition /*condition*/, gpointer /*data*/) {
  gchar *line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
  }
  if (line != nullptr) {
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) run_command(text);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  main_us = g_get_monotonic_time();
  g_set_print_handler(drop_print);
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, nullptr, nullptr);
  const int status = run_station_player(argc, argv);
  answer("{" + field("loop_ended_us", g_get_monotonic_time()) + "}");
  return status;
}
