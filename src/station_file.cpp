#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <libxml/parser.h>

#include "glue.h"
#include "station_player.h"

namespace {

// Set when the file found at start could not be read: its bytes are kept
// under another name before the first save of the run may replace it.
bool unreadable_file_pending_backup = false;

const xmlChar *xml(const char *text) {
  return reinterpret_cast<const xmlChar *>(text);
}

// "%f" with a point whatever the locale. Large enough for any double, which
// "%f" writes out in full (DBL_MAX has 309 integer digits).
std::string format_coordinate(double value) {
  char buffer[512];
  g_ascii_formatd(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// Takes a point or a comma, so that a file written under a comma locale
// still reads back exactly.
double parse_coordinate(const xmlChar *text) {
  if (text == nullptr) return 0.0;
  std::string number(reinterpret_cast<const char *>(text));
  if (auto comma = number.find(','); comma != std::string::npos)
    number[comma] = '.';
  return g_ascii_strtod(number.c_str(), nullptr);
}

// What XML 1.0 cannot carry would make the whole file unreadable; such text
// cannot come from the entry, and is dropped should it ever reach the writer.
std::string storable_copy(const char *text) {
  std::string copy;
  const char *p = text;
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    const bool c0_control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (!c0_control && c != 0xFFFE && c != 0xFFFF) copy.append(p, next);
    p = next;
  }
  return copy;
}

glue::XmlDoc_ptr build_document() {
  glue::XmlDoc_ptr doc(xmlNewDoc(xml("1.0")));
  xmlNode *root_node = xmlNewNode(nullptr, xml("sumra"));
  xmlDocSetRootElement(doc.get(), root_node);
  xmlNewProp(root_node, xml("version"), xml("1.2.0"));

  for (GList *link = streams; link != nullptr; link = link->next) {
    const auto *stream = static_cast<const Stream *>(link->data);
    const std::string url = storable_copy(stream->url);
    const std::string location = storable_copy(stream->location);

    xmlNode *station_node = xmlNewChild(root_node, nullptr, xml("station"), nullptr);
    xmlNewProp(station_node, xml("uri"), xml(url.c_str()));
    xmlNode *location_node = xmlNewTextChild(station_node, nullptr, xml("location"),
                                             xml(location.c_str()));
    xmlNewProp(location_node, xml("lat"), xml(format_coordinate(stream->latitude).c_str()));
    xmlNewProp(location_node, xml("lon"), xml(format_coordinate(stream->longitude).c_str()));
    xmlNewTextChild(station_node, nullptr, xml("stream"), xml(url.c_str()));
  }
  return doc;
}

mode_t mode_for_new_files() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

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

void sync_working_directory() {
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// A temporary file beside the target, flushed and then renamed over it, so
// that the target is always either the old content or the new, whole.
bool replace_file(const char *path, const char *data, size_t size, std::string *error) {
  struct stat existing {};
  const mode_t mode = stat(path, &existing) == 0 && S_ISREG(existing.st_mode)
                          ? existing.st_mode & 07777
                          : mode_for_new_files();

  glue::GString_ptr temp_path(g_strdup_printf("%s.XXXXXX", path));
  const int fd = g_mkstemp_full(temp_path.get(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = g_strerror(errno);
    return false;
  }
  bool ok = write_all(fd, data, size) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && rename(temp_path.get(), path) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp_path.get());
    *error = g_strerror(saved_errno);
    return false;
  }
  sync_working_directory();
  return true;
}

// Opens the station file only if it is a regular file: a FIFO or a device
// in its place must not block or feed the program. On failure, *open_errno
// tells why (ENOENT: nothing is there).
int open_station_file(int *open_errno) {
  const int fd = open(station_file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *open_errno = errno;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *open_errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

bool keep_unreadable_file(std::string *error) {
  int open_errno = 0;
  const int source = open_station_file(&open_errno);
  if (source < 0) {
    if (open_errno == ENOENT) return true;  // gone since: nothing left to keep
    *error = g_strerror(open_errno);
    return false;
  }
  struct stat info {};
  fstat(source, &info);
  std::string bytes;
  char chunk[65536];
  ssize_t got;
  while ((got = read(source, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = g_strerror(errno);
      close(source);
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(source);

  for (int attempt = 1; attempt <= 1000; ++attempt) {
    glue::GString_ptr name(attempt == 1
                               ? g_strdup_printf("%s.unreadable", station_file_name)
                               : g_strdup_printf("%s.unreadable-%d", station_file_name, attempt));
    // O_EXCL: an earlier backup is never written over.
    const int fd = open(name.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = g_strerror(errno);
      return false;
    }
    bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    const int saved_errno = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
      unlink(name.get());
      *error = g_strerror(saved_errno);
      return false;
    }
    g_print("Kept the unreadable station file as %s\n", name.get());
    return true;
  }
  *error = "no free name for a backup of the unreadable file";
  return false;
}

xmlNode *find_child_element(xmlNode *parent, const char *name) {
  for (xmlNode *child = xmlFirstElementChild(parent); child != nullptr;
       child = xmlNextElementSibling(child))
    if (xmlStrEqual(child->name, xml(name))) return child;
  return nullptr;
}

void restore_station(xmlNode *station_node) {
  glue::XmlString_ptr uri(xmlGetProp(station_node, xml("uri")));
  if (uri == nullptr) {
    if (xmlNode *stream_node = find_child_element(station_node, "stream"))
      uri.reset(xmlNodeGetContent(stream_node));
  }
  if (uri == nullptr) return;

  // The location comes first; a lone stream element is no location.
  xmlNode *location_node = xmlFirstElementChild(station_node);
  if (location_node != nullptr && xmlStrEqual(location_node->name, xml("stream")))
    location_node = nullptr;

  auto *stream = g_new0(Stream, 1);
  stream->url = g_strdup(reinterpret_cast<const char *>(uri.get()));
  if (location_node != nullptr) {
    glue::XmlString_ptr text(xmlNodeGetContent(location_node));
    stream->location = g_strdup(text ? reinterpret_cast<const char *>(text.get()) : "");
    glue::XmlString_ptr lat(xmlGetProp(location_node, xml("lat")));
    glue::XmlString_ptr lon(xmlGetProp(location_node, xml("lon")));
    stream->latitude = parse_coordinate(lat.get());
    stream->longitude = parse_coordinate(lon.get());
  } else {
    stream->location = g_strdup("Unknown Location");
  }
  stream->pipeline = nullptr;

  append_station_row(stream);
  gtk_widget_show(main_box);
  gtk_widget_show_all(station_row_of(stream));
}

}  // namespace

void save_streams_to_xml() {
  glue::XmlDoc_ptr doc = build_document();
  xmlChar *dumped = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &dumped, &size, "UTF-8", 1);
  glue::XmlString_ptr text(dumped);

  std::string error;
  if (text == nullptr) {
    g_print("Failed to save the station file: the document could not be written\n");
    return;
  }
  if (unreadable_file_pending_backup) {
    if (!keep_unreadable_file(&error)) {
      g_print("Failed to save the station file: the unreadable file could not be kept: %s\n",
              error.c_str());
      return;
    }
    unreadable_file_pending_backup = false;
  }
  if (!replace_file(station_file_name, reinterpret_cast<const char *>(text.get()),
                    static_cast<size_t>(size), &error))
    g_print("Failed to save the station file: %s\n", error.c_str());
}

void load_streams_from_xml() {
  int open_errno = 0;
  const int fd = open_station_file(&open_errno);
  glue::XmlDoc_ptr doc;
  if (fd >= 0) {
    doc.reset(xmlReadFd(fd, station_file_name, nullptr, XML_PARSE_NONET));
    close(fd);
  }
  xmlNode *root_element = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root_element == nullptr) {
    struct stat info {};
    unreadable_file_pending_backup = lstat(station_file_name, &info) == 0;
    g_print("Failed to parse the XML file\n");
    return;
  }

  for (xmlNode *station_node = root_element->children; station_node != nullptr;
       station_node = station_node->next) {
    if (station_node->type == XML_ELEMENT_NODE && xmlStrEqual(station_node->name, xml("station")))
      restore_station(station_node);
  }
}
