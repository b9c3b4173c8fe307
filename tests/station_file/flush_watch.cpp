/*
 * Defines fsync and rename for the test binary, forwards each call to the next definition in the
 * search order, and notes the successful ones while a FlushWatch lives. A flush first passes
 * maybe_hold, where a FlushHold may stop it before it reaches the disk. Both classes work on
 * file-level state, the notes under lock and the hold under hold_lock, so a held flush does not
 * block notes from other threads. That shared state allows for one object of each class at a time.
 */
#include "flush_watch.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace station_file_test {
namespace {

std::mutex lock;
bool watching = false;
// Each call with the thread that made it.
std::vector<std::pair<std::string, std::thread::id>> noted;

void note(std::string call) {
  std::lock_guard<std::mutex> hold(lock);
  // Looks at watching again under the lock, since the watch may have gone after the caller's
  // is_watching() check.
  if (watching) noted.emplace_back(std::move(call), std::this_thread::get_id());
}

bool is_watching() {
  std::lock_guard<std::mutex> hold(lock);
  return watching;
}

struct HoldState {
  bool armed = false;
  std::thread::id maker;
  bool held = false;
  bool released = false;
  bool timed_out = false;
};
std::mutex hold_lock;
std::condition_variable hold_changed;
HoldState held_flush;

constexpr auto hold_bound = std::chrono::seconds(120);

// Called before each flush goes to the disk.
void maybe_hold() {
  std::unique_lock<std::mutex> guard(hold_lock);
  // release() leaves held set, so only the first flush from another thread stops here and later
  // ones pass.
  if (!held_flush.armed || held_flush.held || std::this_thread::get_id() == held_flush.maker)
    return;
  held_flush.held = true;
  hold_changed.notify_all();
  // wait_for gives up hold_lock while it sleeps, so release() can take it; the predicate lets the
  // flush through at once when release() came first.
  if (!hold_changed.wait_for(guard, hold_bound, [] { return held_flush.released; }))
    held_flush.timed_out = true;
}

std::string path_of_descriptor(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "?";
}

template <typename Function>
Function *next_definition(const char *name) {
  // RTLD_NEXT skips this binary's own definition; a plain call to fsync from the wrapper would
  // call itself again.
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

FlushWatch::FlushWatch() {
  std::lock_guard<std::mutex> hold(lock);
  noted.clear();
  watching = true;
}

FlushWatch::~FlushWatch() {
  std::lock_guard<std::mutex> hold(lock);
  watching = false;
  noted.clear();
}

std::vector<std::string> FlushWatch::calls(const std::vector<std::string> &under) const {
  return calls_made(under, false);
}

std::vector<std::string> FlushWatch::calls_by_this_thread(
    const std::vector<std::string> &under) const {
  return calls_made(under, true);
}

std::vector<std::string> FlushWatch::calls_made(const std::vector<std::string> &under,
                                                bool this_thread_only) const {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> result;
  for (const auto &[call, thread] : noted) {
    if (this_thread_only && thread != std::this_thread::get_id()) continue;
    const std::string path = call.substr(call.find('/'));
    for (const std::string &folder : under) {
      // An empty folder plus "/" would match every absolute path.
      if (folder.empty()) continue;
      // The added slash keeps "/tmp/a" from matching "/tmp/ab/x", while "/tmp/a/x" still counts.
      if (path == folder || path.rfind(folder + "/", 0) == 0) {
        result.push_back(call);
        break;
      }
    }
  }
  return result;
}

FlushHold::FlushHold() {
  std::lock_guard<std::mutex> guard(hold_lock);
  held_flush = HoldState{};
  held_flush.armed = true;
  held_flush.maker = std::this_thread::get_id();
}

FlushHold::~FlushHold() {
  // Wakes a flush that is still held. release() locks hold_lock itself, so it must run before the
  // guard below takes that mutex.
  release();
  std::lock_guard<std::mutex> guard(hold_lock);
  held_flush.armed = false;
}

bool FlushHold::wait_until_held() const {
  std::unique_lock<std::mutex> guard(hold_lock);
  return hold_changed.wait_for(guard, hold_bound, [] { return held_flush.held; });
}

void FlushHold::release() {
  std::lock_guard<std::mutex> guard(hold_lock);
  held_flush.released = true;
  hold_changed.notify_all();
}

bool FlushHold::timed_out() const {
  std::lock_guard<std::mutex> guard(hold_lock);
  return held_flush.timed_out;
}

std::string resolved(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string result = real;
  free(real);
  return result;
}

}  // namespace station_file_test

extern "C" int fsync(int fd) {
  static auto *const next = station_file_test::next_definition<int(int)>("fsync");
  station_file_test::maybe_hold();
  const int result = next(fd);
  if (result == 0 && station_file_test::is_watching()) {
    struct stat info {};
    const bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    station_file_test::note(std::string(folder ? "flush folder " : "flush file ") +
                            station_file_test::path_of_descriptor(fd));
  }
  return result;
}

extern "C" int rename(const char *from, const char *to) {
  static auto *const next =
      station_file_test::next_definition<int(const char *, const char *)>("rename");
  const int result = next(from, to);
  // The target is resolved after the rename, when the name already stands for the new file.
  if (result == 0 && station_file_test::is_watching())
    station_file_test::note("rename to " + station_file_test::resolved(to));
  return result;
}
