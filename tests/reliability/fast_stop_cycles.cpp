// Play and Stop on an HTTP station, Stop landing just around the moment the
// server's response headers arrive, thousands of times in one process.
//
//   fast_stop_cycles [--cycles N] [--header-ms MS] [--stop-from MS] [--stop-to MS]
//                    [--from-play 1]
//
// The station is a loopback server that answers each request's headers after
// --header-ms and then sends nothing more; Stop comes --stop-from to --stop-to
// ms after the server has the request (with --from-play 1: after Play), so
// that it lands where the headers arrive whatever the build's speed. The cycles run in a child
// process (this program again), so a crash or a hang (no cycle for 30 s; the child is killed) is
// counted and a new child goes on with the cycles left. The summary goes to standard output; the
// exit status is 0 when every cycle ran and no child crashed or hung. KALDO_FAST_STOP_CYCLES
// overrides the default count; with KALDO_FAST_STOP_STACKS set, a hung child's threads are shown
// (gdb's backtraces, on standard error) before it is killed.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/playback.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int hang_after_ms = 30000;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Options {
  long cycles = 2000;
  double header_ms = 22;
  double stop_from_ms = 18;
  double stop_to_ms = 26;
  bool from_play = false;
};

// The delayed-header station: reads a request, waits, sends a response head
// as Icecast does, then holds the connection until the client closes it.
class DelayedHeaderServer {
 public:
  explicit DelayedHeaderServer(double header_ms) : header_ms_(header_ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      std::perror("delayed-header server");
      std::exit(2);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayedHeaderServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    // Connection threads end within their poll timeout once stopping_ is set.
    while (open_connections_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int port() const { return port_; }
  // Where a byte goes as each request arrives; -1 for nowhere.
  void notify_to(int fd) { notify_fd_ = fd; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) return;
        continue;
      }
      ++open_connections_;
      std::thread([this, connection] {
        serve(connection);
        close(connection);
        --open_connections_;
      }).detach();
    }
  }

  // False once the client has closed (or stopping_); waits at most wait_ms.
  bool read_some(int connection, std::string *into, int wait_ms) {
    pollfd poll_fd{connection, POLLIN, 0};
    if (poll(&poll_fd, 1, wait_ms) <= 0) return !stopping_;
    char chunk[4096];
    const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    if (into != nullptr) into->append(chunk, static_cast<size_t>(got));
    return !stopping_;
  }

  void serve(int connection) {
    std::string request;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(connection, &request, 100) || Clock::now() > deadline) return;
    }
    if (const int fd = notify_fd_; fd >= 0) {
      const char byte = 1;
      if (write(fd, &byte, 1) != 1) {
        // The child is gone or behind; it drains stale bytes anyway.
      }
    }
    std::this_thread::sleep_until(Clock::now() +
                                  std::chrono::duration<double, std::milli>(header_ms_));
    static const char head[] =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: fast stop\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    if (send(connection, head, sizeof head - 1, MSG_NOSIGNAL) < 0) return;
    while (read_some(connection, nullptr, 100)) {
    }
  }

  double header_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_connections_{0};
  std::atomic<int> notify_fd_{-1};
  std::thread acceptor_;
};

// The child: Play and Stop as the buttons call them, one line a cycle on
// report_fd: "<stop handler ms> <ms since this process's first Play> <1 when
// no request of this process had reached the server before the cycle>". A
// byte on request_fd says that the server has a request.
int run_cycles(const char *url, long cycles, double stop_from_ms, double stop_to_ms, unsigned seed,
               bool from_play, int report_fd, int request_fd) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> stop_after(stop_from_ms, stop_to_ms);
  Stream stream{};
  stream.url = const_cast<gchar *>(url);
  Clock::time_point first_play{};
  bool served = false;
  for (long i = 0; i < cycles; ++i) {
    const bool unserved = !served;
    char stale[64];
    while (read(request_fd, stale, sizeof stale) > 0) served = true;
    const auto play_at = Clock::now();
    if (i == 0) first_play = play_at;
    play_stream(nullptr, &stream);
    auto base = play_at;
    if (!from_play) {
      pollfd request{request_fd, POLLIN, 0};
      poll(&request, 1, 5000);
      base = Clock::now();
    }
    std::this_thread::sleep_until(base +
                                  std::chrono::duration<double, std::milli>(stop_after(random)));
    const auto stop_at = Clock::now();
    stop_stream(nullptr, &stream);
    const auto stopped = Clock::now();
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%.3f %.3f %d\n", ms_between(stop_at, stopped),
                      ms_between(first_play, stop_at), unserved ? 1 : 0);
    if (write(report_fd, line, static_cast<size_t>(length)) != length) return 2;
  }
  return 0;
}

struct ChildEnd {
  long cycles_done = 0;
  bool crashed = false;
  bool hung = false;
  std::string how;
};

// A hang is only understood from where each thread waits.
void print_stacks(pid_t pid) {
  const std::string target = std::to_string(pid);
  const char *argv[] = {"gdb", "-p", target.c_str(), "-batch", "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t gdb = -1;
  const int spawned =
      posix_spawnp(&gdb, "gdb", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "no gdb to show the hung child's threads\n");
    return;
  }
  while (waitpid(gdb, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Spawns this program as a child running `cycles` cycles and collects its
// reports until it ends.
ChildEnd run_child(DelayedHeaderServer &server, const std::string &url, long cycles,
                   const Options &options, unsigned seed, std::vector<double> *settled,
                   std::vector<double> *first_use) {
  int report[2], requests[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(requests, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_adddup2(&actions, requests[0], 4);
  // The handlers' own lines, one per click, would only bury the summary.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> args = {"fast_stop_cycles",
                                         "--child",
                                         url,
                                         std::to_string(cycles),
                                         std::to_string(options.stop_from_ms),
                                         std::to_string(options.stop_to_ms),
                                         std::to_string(seed),
                                         options.from_play ? "1" : "0"};
  std::vector<char *> argv;
  for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  close(requests[0]);
  server.notify_to(requests[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start the child: %s\n", std::strerror(spawned));
    std::exit(2);
  }

  ChildEnd end;
  std::string pending;
  for (;;) {
    pollfd poll_fd{report[0], POLLIN, 0};
    // Far beyond any cycle, even the first one under the sanitizer.
    if (poll(&poll_fd, 1, hang_after_ms) == 0) {
      if (std::getenv("KALDO_FAST_STOP_STACKS") != nullptr) print_stacks(pid);
      kill(pid, SIGKILL);
      end.hung = true;
      break;
    }
    char chunk[4096];
    const ssize_t got = read(report[0], chunk, sizeof chunk);
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const double stop_ms = g_ascii_strtod(pending.c_str(), nullptr);
      char *rest = nullptr;
      g_ascii_strtod(pending.c_str(), &rest);
      const double since_first = g_ascii_strtod(rest, &rest);
      const bool unserved = g_ascii_strtod(rest, nullptr) != 0;
      // Plug-ins and libraries load on a process's first use; those Stops wait for them. Under
      // the sanitizer that goes on past 150 ms: libsoup 2.4's first request takes over a second.
      const bool first = unserved || since_first < 150;
      (first ? first_use : settled)->push_back(stop_ms);
      ++end.cycles_done;
      pending.erase(0, newline + 1);
    }
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  server.notify_to(-1);
  close(requests[1]);
  if (WIFSIGNALED(status)) {
    end.crashed = !end.hung;
    end.how = std::string("signal ") + strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0 || end.cycles_done < cycles) {
    // A sanitizer reports a crash and exits with a status instead.
    end.crashed = !end.hung;
    end.how = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (end.hung) end.how = "no cycle for " + std::to_string(hang_after_ms / 1000) + " s";
  return end;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

Options parse_options(int argc, char **argv) {
  Options options;
  if (const char *cycles = std::getenv("KALDO_FAST_STOP_CYCLES"))
    options.cycles = std::atol(cycles);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = g_ascii_strtod(argv[i + 1], nullptr);
    if (name == "--cycles") {
      options.cycles = static_cast<long>(value);
    } else if (name == "--header-ms") {
      options.header_ms = value;
    } else if (name == "--stop-from") {
      options.stop_from_ms = value;
    } else if (name == "--stop-to") {
      options.stop_to_ms = value;
    } else if (name == "--from-play") {
      options.from_play = value != 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 8 && std::strcmp(argv[1], "--child") == 0) {
    const int status =
        run_cycles(argv[2], std::atol(argv[3]), g_ascii_strtod(argv[4], nullptr),
                   g_ascii_strtod(argv[5], nullptr), static_cast<unsigned>(std::atol(argv[6])),
                   std::strcmp(argv[7], "1") == 0, 3, 4);
    // Straight out: the players are all gone, and the framework's own
    // teardown at exit is no part of what is measured here.
    std::fflush(stdout);
    _exit(status);
  }

  const Options options = parse_options(argc, argv);
  for (const char *proxy : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy"})
    unsetenv(proxy);
  DelayedHeaderServer server(options.header_ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/fast-stop.mp3";

  std::vector<double> settled, first_use;
  long done = 0;
  int crashes = 0, hangs = 0, children = 0, idle_children = 0;
  const auto started = Clock::now();
  while (done < options.cycles) {
    const ChildEnd end = run_child(server, url, options.cycles - done, options,
                                   static_cast<unsigned>(children) + 1, &settled, &first_use);
    ++children;
    done += end.cycles_done;
    if (end.crashed) ++crashes;
    if (end.hung) ++hangs;
    if (!end.how.empty())
      std::printf("child %d ended after %ld cycles: %s\n", children, end.cycles_done,
                  end.how.c_str());
    // A child that cannot run even one cycle, again and again, is no race.
    idle_children = end.cycles_done == 0 ? idle_children + 1 : 0;
    if (idle_children == 20) break;
  }

  // Reference: Stop of a player that has had its headers for a while, in a
  // fresh child of its own after the same warm-up as above.
  Options reference = options;
  reference.stop_from_ms = reference.stop_to_ms = 300;
  reference.from_play = true;
  std::vector<double> reference_settled, reference_first;
  run_child(server, url, 21, reference, 1, &reference_settled, &reference_first);
  const double reference_ms = percentile(reference_settled, 0.5);

  const double worst = percentile(settled, 1.0);
  std::printf("cycles %ld of %ld, crashes %d, hangs %d, child processes %d, %.0f s\n", done,
              options.cycles, crashes, hangs, children, ms_between(started, Clock::now()) / 1000);
  std::printf("crash rate %.2f per 1000 cycles\n",
              done > 0 ? 1000.0 * crashes / static_cast<double>(done) : 0.0);
  std::printf("Stop (%zu cycles): median %.1f ms, 99th percentile %.1f ms, worst %.1f ms\n",
              settled.size(), percentile(settled, 0.5), percentile(settled, 0.99), worst);
  std::printf("Stop within 150 ms of a process's first Play or before its first request "
              "(%zu cycles): worst %.1f ms\n",
              first_use.size(), percentile(first_use, 1.0));
  if (reference_ms > 0)
    std::printf("reference: Stop 300 ms after Play, median %.1f ms; worst Stop above is %.1fx\n",
                reference_ms, worst / reference_ms);
  return done == options.cycles && crashes == 0 && hangs == 0 ? 0 : 1;
}
