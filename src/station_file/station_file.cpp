#include "station_file/station_file.h"

#include <optional>
#include <string>
#include <vector>

#include "station_file/atomic_file.h"
#include "station_file/station_xml.h"
#include "station_player.h"

namespace {

// Formatting and flushing a long list takes longer than a frame, so it is
// done by a thread of its own: the click takes the list's records (which
// never change and are freed only once no save reads them), the writer
// writes the latest list it was given, and a burst of clicks meanwhile
// becomes one write. GLib's locks, as they need no destructor at exit.
GMutex lock;
GCond saves_done;
// The newest list not yet being written; a newer one takes its place.
std::optional<std::vector<const Stream *>> next_list;
bool writer_running = false;
// Set when the file found at start could not be read: its bytes are kept
// under another name before the first save of the run may replace it.
bool unreadable_file_pending_backup = false;
// What a save has to say, printed on the main thread.
struct SaveReport {
  enum class Kind { backup_kept, backup_failed, save_failed } kind;
  std::string detail;  // the backup's name, or why it failed
};
std::vector<SaveReport> reports;
bool reports_scheduled = false;

std::string file_text(const std::vector<const Stream *> &list) {
  std::string text = station_file_start();
  // Each station takes some 170 bytes: one allocation for most lists.
  text.reserve(text.size() + list.size() * 192 + 16);
  for (const Stream *stream : list)
    append_station_element(&text, stream->url != nullptr ? stream->url : "",
                           stream->location != nullptr ? stream->location : "", stream->latitude,
                           stream->longitude);
  finish_station_file(&text, !list.empty());
  return text;
}

// What it has to say, if anything. Runs on the writer's thread.
std::vector<SaveReport> write_list(const std::vector<const Stream *> &list, bool keep_backup_first,
                                   bool *backup_kept) {
  *backup_kept = false;
  const std::string text = file_text(list);
  std::string error;
  std::vector<SaveReport> said;
  if (keep_backup_first) {
    std::string kept_as;
    if (!keep_backup(station_file_name, "unreadable", &kept_as, &error))
      return {{SaveReport::Kind::backup_failed, error}};
    if (!kept_as.empty()) said.push_back({SaveReport::Kind::backup_kept, kept_as});
    *backup_kept = true;
  }
  if (!replace_file(station_file_name, text, &error))
    said.push_back({SaveReport::Kind::save_failed, error});
  return said;
}

void print_report(const SaveReport &report) {
  const char *detail = report.detail.c_str();
  switch (report.kind) {
    case SaveReport::Kind::backup_kept:
      g_print("Kept the unreadable station file as %s\n", detail);
      break;
    case SaveReport::Kind::backup_failed:
      g_print("Failed to save the station file: the unreadable file could not be kept: %s\n",
              detail);
      break;
    case SaveReport::Kind::save_failed:
      g_print("Failed to save the station file: %s\n", detail);
      break;
  }
}

// Called with the lock held; lets it go while printing.
void print_reports_locked() {
  std::vector<SaveReport> said;
  said.swap(reports);
  g_mutex_unlock(&lock);
  for (const SaveReport &report : said) print_report(report);
  g_mutex_lock(&lock);
}

gboolean print_reports(gpointer) {
  g_mutex_lock(&lock);
  reports_scheduled = false;
  print_reports_locked();
  g_mutex_unlock(&lock);
  return G_SOURCE_REMOVE;
}

gpointer run_writer(gpointer) {
  g_mutex_lock(&lock);
  while (next_list) {
    const std::vector<const Stream *> list = std::move(*next_list);
    next_list.reset();
    const bool keep_backup_first = unreadable_file_pending_backup;
    g_mutex_unlock(&lock);
    bool backup_kept = false;
    std::vector<SaveReport> said = write_list(list, keep_backup_first, &backup_kept);
    g_mutex_lock(&lock);
    if (backup_kept) unreadable_file_pending_backup = false;
    if (!said.empty()) {
      for (SaveReport &report : said) reports.push_back(std::move(report));
      if (!reports_scheduled) {
        reports_scheduled = true;
        g_idle_add(print_reports, nullptr);
      }
    }
  }
  writer_running = false;
  g_cond_broadcast(&saves_done);
  g_mutex_unlock(&lock);
  return nullptr;
}

}  // namespace

void save_streams_soon() {
  std::vector<const Stream *> list;
  for (GList *link = streams; link != nullptr; link = link->next)
    list.push_back(static_cast<const Stream *>(link->data));
  std::optional<std::vector<const Stream *>> replaced;
  g_mutex_lock(&lock);
  // The list it replaces is freed outside the lock.
  replaced.swap(next_list);
  next_list = std::move(list);
  const bool start = !writer_running;
  writer_running = true;
  g_mutex_unlock(&lock);
  if (start) g_thread_unref(g_thread_new("station-file", run_writer, nullptr));
}

void finish_station_file_saves() {
  g_mutex_lock(&lock);
  while (writer_running) g_cond_wait(&saves_done, &lock);
  print_reports_locked();
  g_mutex_unlock(&lock);
}

void save_streams_to_xml() {
  save_streams_soon();
  finish_station_file_saves();
}

void load_streams_from_xml() {
  // What is read is what the last save left.
  finish_station_file_saves();
  std::optional<std::vector<StationFields>> stations;
  std::string bytes;
  bool missing = false;
  std::string error;
  if (read_regular_file(station_file_name, &bytes, &missing, &error))
    stations = parse_station_file(bytes, station_file_name);
  // Whatever is there and cannot be read is kept before the first save.
  g_mutex_lock(&lock);
  unreadable_file_pending_backup = !stations && !missing;
  g_mutex_unlock(&lock);
  if (!stations) {
    g_print("Failed to parse the XML file\n");
    return;
  }

  for (const StationFields &fields : *stations) {
    Stream *stream = make_station(fields.url.c_str(), fields.location.c_str(), fields.latitude,
                                  fields.longitude);
    append_station_row(stream);
    show_station_row(stream);
  }
}
