#include "station_file/station_xml.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "glue.h"
#include "station_file/xml_reading.h"

namespace {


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
}  // namespace

std::optional<std::vector<StationFields>> parse_station_file(std::string_view bytes,
                                                             const char *name) {
  glue::XmlDoc_ptr doc = read_untrusted_xml(bytes, name, 0);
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

bool is_storable_text(const char *text) {
  const gchar *end = nullptr;
  if (!g_utf8_validate(text, -1, &end)) return false;
  for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char(p))
    if (!is_storable_character(g_utf8_get_char(p))) return false;
  return true;
}
