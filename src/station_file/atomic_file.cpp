#include "station_file/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "glue.h"

namespace {

// As many links in a row as the kernel follows in one path.
constexpr int max_links = 40;

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool read_all(int fd, std::string *bytes, std::string *error) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = g_strerror(errno);
      return false;
    }
    bytes->append(chunk, static_cast<size_t>(got));
  }
}

// A new name or a name gone is on disk only once its folder is flushed.
void sync_folder_of(const std::string &path) {
  glue::GString_ptr folder(g_path_get_dirname(path.c_str()));
  const int dir = open(folder.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// The name at the end of path's chain of symbolic links: the file itself,
// or the name a dangling link gives it. A relative link is read from the
// folder the link stands in.
bool follow_links(const char *path, std::string *target, std::string *error) {
  std::string name = path;
  for (int links = 0; links <= max_links; ++links) {
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = name;
      return true;
    }
    GError *read_error = nullptr;
    glue::GString_ptr next(g_file_read_link(name.c_str(), &read_error));
    glue::GError_ptr error_owner(read_error);
    if (next == nullptr) {
      *error = read_error->message;
      return false;
    }
    if (g_path_is_absolute(next.get())) {
      name = next.get();
    } else {
      glue::GString_ptr folder(g_path_get_dirname(name.c_str()));
      glue::GString_ptr joined(g_build_filename(folder.get(), next.get(), nullptr));
      name = joined.get();
    }
  }
  *error = g_strerror(ELOOP);
  return false;
}

int open_regular_file(const char *path, bool *missing, std::string *error) {
  *missing = false;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A dangling link or a loop of links holds no bytes either.
    *missing = errno == ENOENT || errno == ELOOP;
    *error = g_strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? g_strerror(EISDIR) : "not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool replace_file(const char *path, std::string_view data, std::string *error) {
  // Renamed over the link itself, the new file would cut the link and leave
  // the file it names, where its owner keeps it, with the old content.
  std::string target;
  if (!follow_links(path, &target, error)) return false;

  // A new file is created with 0666 for the kernel to apply the umask (read
  // and set back, the umask would change for every thread meanwhile); a
  // replaced file's mode is copied, onto a file only its owner can open.
  struct stat existing {};
  const bool replacing = stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  glue::GString_ptr temp_path(g_strdup_printf("%s.XXXXXX", target.c_str()));
  const int fd = g_mkstemp_full(temp_path.get(), O_WRONLY | O_CLOEXEC, replacing ? 0600 : 0666);
  if (fd < 0) {
    *error = g_strerror(errno);
    return false;
  }
  bool ok = write_all(fd, data.data(), data.size()) &&
            (!replacing || fchmod(fd, existing.st_mode & 07777) == 0) && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && rename(temp_path.get(), target.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp_path.get());
    *error = g_strerror(saved_errno);
    return false;
  }
  sync_folder_of(target);
  return true;
}

bool read_regular_file(const char *path, std::string *bytes, bool *missing, std::string *error) {
  const int fd = open_regular_file(path, missing, error);
  if (fd < 0) return false;
  const bool ok = read_all(fd, bytes, error);
  close(fd);
  return ok;
}

bool keep_backup(const char *path, const char *suffix, std::string *kept_as, std::string *error) {
  kept_as->clear();
  bool missing = false;
  const int source = open_regular_file(path, &missing, error);
  if (source < 0) return missing;  // gone since: nothing left to keep
  struct stat info {};
  fstat(source, &info);
  std::string bytes;
  const bool read_ok = read_all(source, &bytes, error);
  close(source);
  if (!read_ok) return false;

  for (int attempt = 1; attempt <= 1000; ++attempt) {
    glue::GString_ptr name(attempt == 1 ? g_strdup_printf("%s.%s", path, suffix)
                                        : g_strdup_printf("%s.%s-%d", path, suffix, attempt));
    // O_EXCL: an earlier backup is never written over. The umask would
    // narrow the mode given here, so it is set afterwards.
    const int fd = open(name.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = g_strerror(errno);
      return false;
    }
    bool ok = write_all(fd, bytes.data(), bytes.size()) && fchmod(fd, info.st_mode & 07777) == 0 &&
              fsync(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      saved_errno = errno;
    }
    if (!ok) {
      unlink(name.get());
      *error = g_strerror(saved_errno);
      return false;
    }
    // The backup's name must be on disk before a rename can drop the file.
    sync_folder_of(name.get());
    *kept_as = name.get();
    return true;
  }
  *error = "no free name for a backup";
  return false;
}
