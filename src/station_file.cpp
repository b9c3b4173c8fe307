#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "glue.h"
#include "station_player.h"

namespace {

// Set when the file found at start could not be read: its bytes are kept
// under another name before the first save of the run may replace it.
bool unreadable_file_pending_backup = false;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt *context) const { xmlFreeParserCtxt(context); }
};
using ParserContext_ptr = std::unique_ptr<xmlParserCtxt, ParserContextDeleter>;

const xmlChar *xml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

std::string text_of(const xmlChar *text) {
  return text != nullptr ? reinterpret_cast<const char *>(text) : "";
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
  if (auto comma = number.find(','); comma != std::string::npos) number[comma] = '.';
  return g_ascii_strtod(number.c_str(), nullptr);
}

// What XML 1.0 cannot carry would make the whole file unreadable; such text
// cannot come from the entry, and is dropped should it ever reach the writer.
std::string storable_copy(const std::string &text) {
  std::string copy;
  const char *p = text.c_str();
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    if (is_storable_character(c)) copy.append(p, next);
    p = next;
  }
  return copy;
}

glue::XmlDoc_ptr build_document(const std::vector<StationFields> &stations) {
  glue::XmlDoc_ptr doc(xmlNewDoc(xml("1.0")));
  xmlNode *root_node = xmlNewNode(nullptr, xml("sumra"));
  xmlDocSetRootElement(doc.get(), root_node);
  xmlNewProp(root_node, xml("version"), xml("1.2.0"));

  for (const StationFields &station : stations) {
    const std::string url = storable_copy(station.url);
    const std::string location = storable_copy(station.location);

    xmlNode *station_node = xmlNewChild(root_node, nullptr, xml("station"), nullptr);
    xmlNewProp(station_node, xml("uri"), xml(url.c_str()));
    xmlNode *location_node =
        xmlNewTextChild(station_node, nullptr, xml("location"), xml(location.c_str()));
    xmlNewProp(location_node, xml("lat"), xml(format_coordinate(station.latitude).c_str()));
    xmlNewProp(location_node, xml("lon"), xml(format_coordinate(station.longitude).c_str()));
    xmlNewTextChild(station_node, nullptr, xml("stream"), xml(url.c_str()));
  }
  return doc;
}

// A file's own entity declarations are dropped, so nothing it declares is
// ever expanded or loaded: no amplification, no external files. A reference
// to one is then undeclared, and the file fails to parse.
void ignore_entity_declaration(void *, const xmlChar *, int, const xmlChar *, const xmlChar *,
                               xmlChar *) {}
void ignore_unparsed_entity_declaration(void *, const xmlChar *, const xmlChar *, const xmlChar *,
                                        const xmlChar *) {}

int read_piece(void *context, char *buffer, int length) {
  auto *unread = static_cast<std::string_view *>(context);
  const size_t size = std::min(unread->size(), static_cast<size_t>(std::max(length, 0)));
  if (size > 0) std::memcpy(buffer, unread->data(), size);
  unread->remove_prefix(size);
  return static_cast<int>(size);
}

xmlNode *find_child_element(xmlNode *parent, const char *name) {
  for (xmlNode *child = xmlFirstElementChild(parent); child != nullptr;
       child = xmlNextElementSibling(child))
    if (xmlStrEqual(child->name, xml(name))) return child;
  return nullptr;
}

// Appends what a station element holds, or nothing if it names no URL.
void read_station(xmlNode *station_node, std::vector<StationFields> *stations) {
  glue::XmlString_ptr uri(xmlGetProp(station_node, xml("uri")));
  if (uri == nullptr || uri.get()[0] == '\0') {
    if (xmlNode *stream_node = find_child_element(station_node, "stream"))
      uri.reset(xmlNodeGetContent(stream_node));
  }
  // The entry never gives an empty URL; neither does the file.
  if (uri == nullptr || uri.get()[0] == '\0') return;

  // The location comes first; a lone stream element is no location.
  xmlNode *location_node = xmlFirstElementChild(station_node);
  if (location_node != nullptr && xmlStrEqual(location_node->name, xml("stream")))
    location_node = nullptr;

  StationFields station;
  station.url = text_of(uri.get());
  if (location_node != nullptr) {
    glue::XmlString_ptr text(xmlNodeGetContent(location_node));
    station.location = text_of(text.get());
    glue::XmlString_ptr lat(xmlGetProp(location_node, xml("lat")));
    glue::XmlString_ptr lon(xmlGetProp(location_node, xml("lon")));
    station.latitude = parse_coordinate(lat.get());
    station.longitude = parse_coordinate(lon.get());
  } else {
    station.location = "Unknown Location";
  }
  stations->push_back(std::move(station));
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
bool replace_file(const char *path, const std::string &data, std::string *error) {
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
  bool ok = write_all(fd, data.data(), data.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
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
// in its place must not block or feed the program. On failure, *missing
// tells whether nothing is there, and *error why it cannot be opened.
int open_station_file(bool *missing, std::string *error) {
  *missing = false;
  const int fd = open(station_file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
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

bool keep_unreadable_file(std::string *error) {
  bool missing = false;
  const int source = open_station_file(&missing, error);
  if (source < 0) return missing;  // gone since: nothing left to keep
  struct stat info {};
  fstat(source, &info);
  std::string bytes;
  const bool read_ok = read_all(source, &bytes, error);
  close(source);
  if (!read_ok) return false;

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
    // The backup's name must be on disk before the rename can drop the file.
    sync_working_directory();
    g_print("Kept the unreadable station file as %s\n", name.get());
    return true;
  }
  *error = "no free name for a backup";
  return false;
}

}  // namespace

std::optional<std::vector<StationFields>> parse_station_file(std::string_view bytes) {
  ParserContext_ptr context(xmlNewParserCtxt());
  if (context == nullptr) return std::nullopt;
  context->sax->entityDecl = ignore_entity_declaration;
  context->sax->unparsedEntityDecl = ignore_unparsed_entity_declaration;
  // Fed as reads of a file are, piece by piece: given all at once, libxml2
  // would not hold a text node to its length limit.
  std::string_view unread = bytes;
  glue::XmlDoc_ptr doc(xmlCtxtReadIO(context.get(), read_piece, nullptr, &unread, station_file_name,
                                     nullptr, XML_PARSE_NONET));
  xmlNode *root_element = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root_element == nullptr) return std::nullopt;

  std::vector<StationFields> stations;
  for (xmlNode *station_node = root_element->children; station_node != nullptr;
       station_node = station_node->next) {
    if (station_node->type == XML_ELEMENT_NODE && xmlStrEqual(station_node->name, xml("station")))
      read_station(station_node, &stations);
  }
  return stations;
}

std::string format_station_file(const std::vector<StationFields> &stations) {
  glue::XmlDoc_ptr doc = build_document(stations);
  xmlChar *dumped = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &dumped, &size, "UTF-8", 1);
  glue::XmlString_ptr text(dumped);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char *>(text.get()), static_cast<size_t>(size));
}

void save_streams_to_xml() {
  std::vector<StationFields> stations;
  for (GList *link = streams; link != nullptr; link = link->next) {
    const auto *stream = static_cast<const Stream *>(link->data);
    stations.push_back({text_of(xml(stream->url)), text_of(xml(stream->location)), stream->latitude,
                        stream->longitude});
  }
  const std::string text = format_station_file(stations);
  if (text.empty()) {
    g_print("Failed to save the station file: the document could not be written\n");
    return;
  }

  std::string error;
  if (unreadable_file_pending_backup) {
    if (!keep_unreadable_file(&error)) {
      g_print("Failed to save the station file: the unreadable file could not be kept: %s\n",
              error.c_str());
      return;
    }
    unreadable_file_pending_backup = false;
  }
  if (!replace_file(station_file_name, text, &error))
    g_print("Failed to save the station file: %s\n", error.c_str());
}

void load_streams_from_xml() {
  unreadable_file_pending_backup = false;
  std::optional<std::vector<StationFields>> stations;
  bool missing = false;
  std::string error;
  if (const int fd = open_station_file(&missing, &error); fd >= 0) {
    std::string bytes;
    if (read_all(fd, &bytes, &error)) stations = parse_station_file(bytes);
    close(fd);
  }
  if (!stations) {
    struct stat info {};
    unreadable_file_pending_backup = lstat(station_file_name, &info) == 0;
    g_print("Failed to parse the XML file\n");
    return;
  }

  for (const StationFields &fields : *stations) {
    auto *stream = g_new0(Stream, 1);
    stream->url = g_strdup(fields.url.c_str());
    stream->location = g_strdup(fields.location.c_str());
    stream->latitude = fields.latitude;
    stream->longitude = fields.longitude;
    stream->pipeline = nullptr;
    append_station_row(stream);
    show_station_row(stream);
  }
}
