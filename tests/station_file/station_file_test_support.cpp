/*
 * Gives the station-file tests a known start and changes to the file system that undo themselves.
 * The fixture adds records to the program's global list, drops them again and copies them out as
 * plain `StationFields`, so a test can save, forget, load and compare. The scoped classes put back
 * mounts, folders and the working directory in their destructors. The set-up calls that may be
 * refused return false and leave the reason in `why`.
 */
#include "station_file_test_support.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "window/station_rows.h"

// Coordinates compare exactly, with no tolerance: 0.0 equals -0.0, and a station with a NaN
// coordinate does not equal even itself.
bool operator==(const StationFields &a, const StationFields &b) {
  return a.url == b.url && a.location == b.location && a.latitude == b.latitude &&
         a.longitude == b.longitude;
}

void PrintTo(const StationFields &station, std::ostream *out) {
  *out << "{url \"" << station.url << "\", location \"" << station.location << "\", "
       << station.latitude << ", " << station.longitude << "}";
}

namespace station_file_test {

void StationFileTest::SetUp() {
  StationWindowTest::SetUp();
  // A start in an empty directory: nothing to read, nothing pending.
  load_streams_from_xml();
  ASSERT_EQ(output.text(), "Failed to parse the XML file\n");
  output.clear();
}

Stream *StationFileTest::add_record(const StationFields &fields) {
  Stream *stream = make_station(fields.url.c_str(), fields.location.c_str(), fields.latitude,
                                fields.longitude);
  append_station_row(stream);
  gtk_widget_show_all(station_row_of(stream));
  return stream;
}

void StationFileTest::forget_stations() {
  for (GList *link = streams; link != nullptr; link = link->next) {
    auto *stream = static_cast<Stream *>(link->data);
    // The row goes while its record still exists, as the call reaches it through the record.
    // Freeing the record leaves the list node alone, so `link->next` can still be read.
    destroy_station_row(stream);
    free_station(stream);
  }
  g_list_free(streams);
  streams = nullptr;
}

std::vector<StationFields> StationFileTest::listed() const {
  std::vector<StationFields> result;
  for (GList *link = streams; link != nullptr; link = link->next) {
    const auto *stream = static_cast<const Stream *>(link->data);
    result.push_back({stream->url, stream->location, stream->latitude, stream->longitude});
  }
  return result;
}

std::vector<std::string> StationFileTest::directory_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives names in no set order; sorting lets a test compare them with a fixed list. A
  // directory that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

ScopedMount::~ScopedMount() {
  // Newest first, as a later mount may lie on or inside an earlier one.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

namespace {
bool refused(const char *what, std::string *why) {
  *why = std::string(what) + ": " + std::strerror(errno);
  return false;
}
}  // namespace

bool ScopedMount::mount_tmpfs(const std::string &dir, const std::string &options,
                              std::string *why) {
  if (geteuid() != 0) return refused("not root", why);
  if (mount("kaldo-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return refused("mount -t tmpfs", why);
  mounted_.push_back(dir);
  return true;
}

bool ScopedMount::bind_read_only(const std::string &dir, std::string *why) {
  if (geteuid() != 0) return refused("not root", why);
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return refused("mount --bind", why);
  // Recorded before the remount, so the destructor undoes the bind even when the next step is
  // refused. That step is separate because Linux ignores the read-only flag on the call that
  // creates a bind mount.
  mounted_.push_back(dir);
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return refused("mount -o remount,bind,ro", why);
  return true;
}

OtherFileSystemFolder::~OtherFileSystemFolder() {
  if (path_.empty()) return;
  // The mount goes first: until then the folder is a mount point, which rm cannot remove.
  mount_.reset();
  const std::string command = "chmod -R u+rwX '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
}

bool OtherFileSystemFolder::make(std::string *why) {
  struct stat here {};
  if (stat(".", &here) != 0) return refused("stat .", why);
  // /dev/shm is a tmpfs that any user may write to on most systems.
  for (const char *base : {"/dev/shm", "/run/shm", "/var/tmp", "/tmp"}) {
    struct stat there {};
    // Device numbers tell file systems apart: when the working directory is on the same device as
    // /tmp, /tmp is passed over.
    if (stat(base, &there) != 0 || there.st_dev == here.st_dev) continue;
    std::string folder = std::string(base) + "/kaldo-other-XXXXXX";
    if (g_mkdtemp(folder.data()) == nullptr) continue;
    path_ = folder;
    return true;
  }
  // Root can make one.
  gchar *folder = g_dir_make_tmp("kaldo-other-XXXXXX", nullptr);
  if (folder == nullptr) return refused("no folder for a mount", why);
  // Set before mounting, so the destructor removes the folder even if the mount is refused.
  path_ = folder;
  g_free(folder);
  mount_ = std::make_unique<ScopedMount>();
  return mount_->mount_tmpfs(path_, "size=1m", why);
}

ScopedChdir::ScopedChdir(const std::string &dir) {
  char *cwd = g_get_current_dir();
  previous_ = cwd;
  g_free(cwd);
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
}

ScopedChdir::~ScopedChdir() {
  if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_;
}

}  // namespace station_file_test
