/*
 * Runs GTK inside the test process and gives each window test a clean start. A static initialiser
 * registers the toolkit environment, which sets the log writer and starts GTK before the first
 * test. Each `StationWindowTest` then enters a scratch directory, captures g_print, builds the
 * window and takes it all down again. The warning count, the active capture, the working directory
 * and the program's globals belong to the whole process, so fixtures must live one after another.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "station_file/station_file.h"

namespace kaldo_test {
namespace {

// A g_print handler gets no user data, so `on_print` finds its object through this pointer; only
// one capture may live at a time.
PrintCapture *active_capture = nullptr;
int warnings_logged = 0;

GLogWriterOutput count_warnings(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                gpointer /*data*/) {
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) ++warnings_logged;
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

// GTK is initialised once for the whole test binary, as start-up does.
class ToolkitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // GLib allows this call once per process, so it belongs here and not in a fixture that runs
    // for each test.
    g_log_set_writer_func(count_warnings, nullptr, nullptr);
    int argc = 0;
    char **argv = nullptr;
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display";
  }
};

const auto *const toolkit_environment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

}  // namespace

PrintCapture::PrintCapture() : previous_(g_set_print_handler(on_print)) { active_capture = this; }

PrintCapture::~PrintCapture() {
  g_set_print_handler(previous_);
  active_capture = nullptr;
}

void PrintCapture::on_print(const gchar *text) {
  if (active_capture != nullptr) active_capture->text_ += text;
}

int glib_warnings_logged() { return warnings_logged; }

void pump_main_loop(int milliseconds) {
  // Widened before multiplying, then in microseconds: 20 becomes 20000. The deadline is checked
  // after a drain, so even 0 handles what is pending once.
  const gint64 until = g_get_monotonic_time() + gint64{milliseconds} * 1000;
  do {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  } while (g_get_monotonic_time() < until);
}

ScratchDirectory::ScratchDirectory() {
  char *cwd = g_get_current_dir();
  previous_ = cwd;
  g_free(cwd);
  gchar *dir = g_dir_make_tmp("kaldo-test-XXXXXX", nullptr);
  path_ = dir;
  g_free(dir);
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path_;
}

ScratchDirectory::~ScratchDirectory() {
  if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_;
  // The chmod comes first because a test may have taken permissions away, which would stop rm. The
  // status checked below is that of rm, the last command.
  const std::string command = "chmod -R u+rwX '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
}

std::string read_file(const std::string &path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

void StationWindowTest::SetUp() {
  // Taken before the window is built, so warnings from building it count against the test as well.
  warnings_at_start_ = glib_warnings_logged();
  window = build_main_window();
  gtk_widget_show_all(window);
  pump_main_loop(20);
}

void release_all_stations() {
  g_list_free_full(streams, [](gpointer stream) { free_station(static_cast<Stream *>(stream)); });
  streams = nullptr;
}

void StationWindowTest::TearDown() {
  // The window first: its rows' buttons point at the records.
  gtk_widget_destroy(window);
  release_all_stations();
  // Both widgets went with the window, so the old pointers would dangle.
  url_entry = nullptr;
  main_box = nullptr;
  pump_main_loop(10);
  EXPECT_EQ(glib_warnings_logged(), warnings_at_start_) << "GLib warnings or criticals were logged";
}

void StationWindowTest::add_station(const std::string &url) {
  gtk_entry_set_text(GTK_ENTRY(url_entry), url.c_str());
  add_stream(nullptr, nullptr);
  // The click's save is written by a thread of its own: the file and the
  // save's message as the click leaves them.
  finish_station_file_saves();
}

Stream *StationWindowTest::station(int index) const {
  // Past the end GLib gives null; a negative index turns into a huge unsigned one and gives null
  // too.
  return static_cast<Stream *>(g_list_nth_data(streams, static_cast<guint>(index)));
}

int StationWindowTest::station_count() const { return static_cast<int>(g_list_length(streams)); }

std::vector<GtkWidget *> children_of(GtkWidget *container) {
  std::vector<GtkWidget *> result;
  GList *children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList *link = children; link != nullptr; link = link->next)
    result.push_back(GTK_WIDGET(link->data));
  g_list_free(children);
  return result;
}

std::vector<GtkWidget *> station_rows() {
  std::vector<GtkWidget *> result;
  for (GtkWidget *group : children_of(main_box))
    for (GtkWidget *row : children_of(group))
      if (gtk_widget_get_visible(row)) result.push_back(row);
  return result;
}

std::vector<GtkWidget *> StationWindowTest::rows() const { return station_rows(); }

}  // namespace kaldo_test
