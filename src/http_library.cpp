// libsoup 3 before 3.6.6 (Debian 12 has 3.2.3) crashes on a streaming thread
// when a cancel, such as Stop on a station that is still connecting, lands
// between the response headers and the end of the request. GStreamer's HTTP
// elements use whichever libsoup is resident when they first load, and only
// otherwise load libsoup 3; libsoup 2.4 has no such race and plays the same
// streams. The two cannot share a process (each aborts on loading if it finds
// the other), so the choice is made once, before any HTTP element loads.
#include "http_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

bool soup3_survives_early_cancel(const LibraryVersion &version) {
  if (version.major != 3) return version.major > 3;
  if (version.minor == 6) return version.micro >= 6;
  if (version.minor == 7) return version.micro >= 1;
  return version.minor > 7;
}

HttpLibraryChoice choose_http_library(bool soup3_resident, bool soup2_resident,
                                      const std::optional<LibraryVersion> &installed_soup3) {
  if (soup3_resident || soup2_resident) return HttpLibraryChoice::leave_as_is;
  if (installed_soup3 && soup3_survives_early_cancel(*installed_soup3))
    return HttpLibraryChoice::leave_as_is;
  return HttpLibraryChoice::make_soup2_resident;
}

bool library_resident(const char *soname) {
  void *handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

namespace {

// In the forked child: load libsoup 3 there, write its three version
// numbers (zeros when it is missing), and end.
[[noreturn]] void report_soup3_version(int fd) {
  unsigned numbers[3] = {0, 0, 0};
  if (void *soup = dlopen(soup3_soname, RTLD_LAZY | RTLD_LOCAL)) {
    const char *getters[3] = {"soup_get_major_version", "soup_get_minor_version",
                              "soup_get_micro_version"};
    for (int i = 0; i < 3; ++i) {
      if (auto *get = reinterpret_cast<unsigned (*)()>(dlsym(soup, getters[i]))) numbers[i] = get();
    }
  }
  const ssize_t written = write(fd, numbers, sizeof numbers);
  _exit(written == sizeof numbers ? 0 : 1);
}

}  // namespace

std::optional<LibraryVersion> installed_soup3_version() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) report_soup3_version(fds[1]);
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return std::nullopt;
  }

  unsigned numbers[3] = {0, 0, 0};
  size_t got = 0;
  // Loading takes milliseconds; a child stuck on a lock it inherited is
  // given up on, and the answer is "unknown".
  pollfd readable{fds[0], POLLIN, 0};
  while (got < sizeof numbers) {
    const int ready = poll(&readable, 1, 3000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(fds[0], reinterpret_cast<char *>(numbers) + got, sizeof numbers - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  if (got < sizeof numbers) kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof numbers || numbers[0] == 0) return std::nullopt;
  return LibraryVersion{numbers[0], numbers[1], numbers[2]};
}

void prepare_http_library() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  const bool soup3 = library_resident(soup3_soname);
  const bool soup2 = library_resident(soup2_soname);
  std::optional<LibraryVersion> installed;
  if (!soup3 && !soup2) installed = installed_soup3_version();
  // Kept for the life of the process; without libsoup 2.4 installed nothing
  // changes, and GStreamer loads libsoup 3 as before.
  if (choose_http_library(soup3, soup2, installed) == HttpLibraryChoice::make_soup2_resident)
    dlopen(soup2_soname, RTLD_NOW | RTLD_LOCAL);
}
