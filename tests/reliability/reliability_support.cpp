/*
 * Bounds and measures reliability tests: it ends hung processes, counts loopback connections,
 * reads resident memory and runs server scripts as child processes. The guard objects act in their
 * constructors and undo it in their destructors, so a test's scope decides how long each effect
 * lasts. BadServers makes a log file, passes its path to the script through start_server_script,
 * and keeps the parsed pairs for url(). Its connection counts come from rereading that log, not
 * from the child's output, whose pipe is closed once startup ends.
 */
#include "reliability_support.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <glib.h>

namespace kaldo_reliability {

// The thread starts in the initializer of thread_, which is declared last, so the mutex, condition
// and flag it uses already exist. The predicate also covers a finished_ set before the wait
// begins, when the notification would find no listener.
Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
          std::fprintf(stderr, "HANG: %s still running after %lld s\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::_Exit(3);
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

KnockCounter::KnockCounter() {
  // Non-blocking, so that accept4 in connections() fails at once when the backlog is empty instead
  // of waiting for a client.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0 at bind, which lets the kernel choose a free port; getsockname then writes
  // the chosen one back into address.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
}

KnockCounter::~KnockCounter() {
  if (fd_ >= 0) close(fd_);
}

int KnockCounter::connections() {
  for (;;) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    ++seen_;
    close(client);
  }
  return seen_;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // For a line such as "VmRSS:   5120 kB", the 6 skips the label, and strtol passes over the
  // blanks and stops at the unit, giving 5120.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

namespace {

// Version 3 of the interface spreads the capability bits over two 32-bit structs, hence the array
// of two; pid 0 in the header means the calling thread.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

constexpr unsigned override_bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutPermissionOverride::WithoutPermissionOverride() {
  __user_cap_data_struct data[2]{};
  if (!capabilities(data, false) || (data[0].effective & override_bits) == 0) return;
  // Only the effective set shrinks; the permitted set keeps the bits, which is what lets the
  // destructor raise them again.
  data[0].effective &= ~override_bits;
  dropped_ = capabilities(data, true);
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  capabilities(data, false);
  data[0].effective |= override_bits & data[0].permitted;
  capabilities(data, true);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kaldo_reliability

namespace kaldo_reliability {

bool start_server_script(const std::vector<std::string> &args, double timeout_seconds,
                         StartedScript *started, std::string *error) {
  std::vector<std::string> owned = args;
  std::vector<char *> argv;
  for (auto &arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int stdout_fd = -1;
  GError *spawn_error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, &started->stdin_fd, &stdout_fd, nullptr,
                                &spawn_error)) {
    *error = spawn_error->message;
    g_error_free(spawn_error);
    return false;
  }
  started->pid = pid;

  std::string &text = started->output;
  const double deadline = steady_seconds() + timeout_seconds;
  // Searches all the text so far, because one read may end in the middle of "ready". Each poll
  // waits at most 200 ms, so the deadline is checked again even when the script prints nothing.
  while (text.find("ready\n") == std::string::npos && steady_seconds() < deadline) {
    pollfd poll_fd{stdout_fd, POLLIN, 0};
    if (poll(&poll_fd, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(stdout_fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(stdout_fd);
  if (text.find("ready\n") == std::string::npos) {
    *error = text;
    return false;
  }
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t space = line.find(' ');
    if (space != std::string::npos) started->values[line.substr(0, space)] = line.substr(space + 1);
  }
  return true;
}

BadServers::BadServers(const std::vector<std::string> &names, int max_seconds,
                       const std::vector<std::string> &extra, const std::string &script) {
  const char *dir = g_getenv("KALDO_RELIABILITY_DIR");
  if (dir == nullptr) {
    error_ = "KALDO_RELIABILITY_DIR is not set";
    return;
  }
  gchar *log = g_build_filename(g_get_tmp_dir(), "kaldo-bad-servers-XXXXXX", nullptr);
  const int log_fd = g_mkstemp(log);
  if (log_fd >= 0) close(log_fd);
  log_path_ = log;
  g_free(log);

  std::vector<std::string> args = {"/usr/bin/python3", std::string(dir) + "/" + script,
                                   "--max-seconds", std::to_string(max_seconds), "--log",
                                   log_path_};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), names.begin(), names.end());
  StartedScript started;
  const bool ok = start_server_script(args, server_start_hang_bound_seconds, &started, &error_);
  // Taken over before ok is checked, so that the destructor also ends a script that started but
  // did not get ready.
  pid_ = started.pid;
  stdin_fd_ = started.stdin_fd;
  if (!ok) {
    error_ = script + " did not start: " + error_;
    return;
  }
  urls_ = std::move(started.values);
}

BadServers::~BadServers() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the script ends when its input does
  if (pid_ > 0) {
    // Polls up to 50 times, 0.1 s apart, about 5 s in all. Once waitpid has reaped the child, the
    // next call returns -1 rather than 0, so the kill below is reached only for a script still
    // running.
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) g_usleep(100000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!log_path_.empty()) unlink(log_path_.c_str());
}

std::string BadServers::url(const std::string &name) const {
  const auto found = urls_.find(name);
  return found == urls_.end() ? std::string() : found->second;
}

int BadServers::connections(const std::string &name) const {
  std::ifstream log(log_path_);
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line == name) ++count;
  return count;
}

void no_proxies() {
  for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "ftp_proxy", "FTP_PROXY"})
    g_unsetenv(name);
}

std::string audio_title(GstElement *player) {
  GstTagList *tags = nullptr;
  g_signal_emit_by_name(player, "get-audio-tags", 0, &tags);
  if (tags == nullptr) return "";
  gchar *title = nullptr;
  std::string result;
  if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title)) result = title;
  g_free(title);
  gst_tag_list_unref(tags);
  return result;
}

// GCC announces AddressSanitizer with a macro, Clang through __has_feature, so both are asked.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace kaldo_reliability
