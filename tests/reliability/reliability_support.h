// Pieces shared by the reliability tests: a hang guard, a loopback listener
// that only counts who knocks, resident memory, and running as a user whom
// file permissions apply to.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kaldo_reliability {

// Ends the process with a message if it is still alive after the given time:
// a hang fails the test instead of stalling the run.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1 at a free port that accepts nothing;
// connections() takes every connection waiting in its backlog and counts
// them.
class KnockCounter {
 public:
  KnockCounter();
  ~KnockCounter();
  KnockCounter(const KnockCounter &) = delete;
  KnockCounter &operator=(const KnockCounter &) = delete;
  int port() const { return port_; }
  int connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  int seen_ = 0;
};

// Resident set size of this process, in KiB.
long resident_kib();

// While it lives, the calling thread loses the capabilities that let root
// read and write past file permissions, so that a test run as root meets
// permissions as a user would. Does nothing for other users.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride();
  ~WithoutPermissionOverride();
  WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
  WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;

 private:
  bool dropped_ = false;
};

// Seconds on the steady clock since an arbitrary start.
double steady_seconds();

}  // namespace kaldo_reliability

namespace kaldo_reliability {

// A loopback server script started for a test: it prints "NAME VALUE"
// lines, then "ready", and ends when its standard input closes.
struct StartedScript {
  int pid = -1;
  int stdin_fd = -1;
  // Its lines before "ready", by their first word.
  std::map<std::string, std::string> values;
  std::string output;
};

// Starts the script (args[0] is the interpreter) and waits up to
// timeout_seconds for its "ready". False, with *error, when it could not be
// started or did not get ready; a started one is left to the caller to end.
bool start_server_script(const std::vector<std::string> &args, double timeout_seconds,
                         StartedScript *started, std::string *error);

// How long a server script may take to print "ready": far beyond its start
// on a loaded machine (a second or two), so that only a hang runs into it.
inline constexpr double server_start_hang_bound_seconds = 300;

// The misbehaving loopback servers of bad_servers.py, started for the
// lifetime of this object (the script also ends when this process does).
class BadServers {
 public:
  // names: the servers to start; empty starts them all.
  // extra: more arguments for the script (--tone HZ, --volume V).
  // script: another server script beside it with the same life and log.
  explicit BadServers(const std::vector<std::string> &names = {}, int max_seconds = 900,
                      const std::vector<std::string> &extra = {},
                      const std::string &script = "bad_servers.py");
  ~BadServers();
  BadServers(const BadServers &) = delete;
  BadServers &operator=(const BadServers &) = delete;
  bool ready() const { return !urls_.empty(); }
  const std::string &error() const { return error_; }
  std::string url(const std::string &name) const;
  // Connections each server has accepted so far: the lines of its log that
  // are just this (bad_servers.py logs each connection as its name).
  int connections(const std::string &name) const;

 private:
  std::map<std::string, std::string> urls_;
  std::string log_path_;
  std::string error_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// Milliseconds that the call took, on the steady clock.
template <typename Call>
double milliseconds_of(Call &&call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Unsets the proxy variables, so that no player goes through a proxy off
// this machine.
void no_proxies();

// True in a build with AddressSanitizer.
bool sanitized_build();

// The title in the tags the player holds for its audio, or "".
std::string audio_title(GstElement *player);

}  // namespace kaldo_reliability
