// What reaches the disk, and in which order: this test binary's own fsync
// and rename stand in front of the C library's and, while a FlushWatch is
// on, note each call that succeeds.
#pragma once

#include <string>
#include <vector>

namespace station_file_test {

class FlushWatch {
 public:
  FlushWatch();
  ~FlushWatch();
  FlushWatch(const FlushWatch &) = delete;
  FlushWatch &operator=(const FlushWatch &) = delete;

  // One line a call, with full paths, links resolved: "flush file <path>",
  // "flush folder <path>" or "rename to <path>"; only those under `under`.
  std::vector<std::string> calls(const std::vector<std::string> &under) const;
  // The same, of the calls made by the thread that asks.
  std::vector<std::string> calls_by_this_thread(const std::vector<std::string> &under) const;

 private:
  std::vector<std::string> calls_made(const std::vector<std::string> &under,
                                      bool this_thread_only) const;
};

// Holds the first flush that another thread than its maker makes, as
// if the disk took that long, until release() or the hold goes (or, so that
// a fault hangs no test for ever, a couple of minutes).
class FlushHold {
 public:
  FlushHold();
  ~FlushHold();
  FlushHold(const FlushHold &) = delete;
  FlushHold &operator=(const FlushHold &) = delete;

  // False only if no flush comes to be held.
  bool wait_until_held() const;
  void release();
  // Whether the held flush went on by itself, its time up.
  bool timed_out() const;
};

// The path with every link resolved, or the path itself when it is gone.
std::string resolved(const std::string &path);

}  // namespace station_file_test
