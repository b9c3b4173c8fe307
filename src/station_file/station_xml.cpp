#include "station_file/station_xml.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cmath>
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
void append_coordinate(std::string *out, double value) {
  // Most stations stand at 0, 0: no call to the C library for them.
  if (value == 0.0 && !std::signbit(value)) {
    out->append("0.000000");
    return;
  }
  char buffer[512];
  g_ascii_formatd(buffer, sizeof buffer, "%f", value);
  out->append(buffer);
}

// Takes a point or a comma, so that a file written under a comma locale
// still reads back exactly.
double parse_coordinate(const xmlChar *text) {
  if (text == nullptr) return 0.0;
  std::string number(reinterpret_cast<const char *>(text));
  if (auto comma = number.find(','); comma != std::string::npos) number[comma] = '.';
  return g_ascii_strtod(number.c_str(), nullptr);
}

// The text as libxml2's indented UTF-8 output writes it, in an attribute
// value or as an element's text. What XML 1.0 cannot carry would make the
// whole file unreadable; such text cannot come from the entry, and is
// dropped should it ever reach the writer.
enum class Escaping { attribute, text };

void append_escaped(std::string *out, const char *text, Escaping escaping) {
  const bool in_attribute = escaping == Escaping::attribute;
  const char *run = text;  // bytes copied as they are, up to p
  const char *p = text;
  const auto replace = [&](const char *with, const char *next) {
    out->append(run, p);
    out->append(with);
    p = run = next;
  };
  while (*p != '\0') {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x80) {
      const gunichar c = g_utf8_get_char_validated(p, -1);
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        replace("", p + 1);
        continue;
      }
      const char *next = g_utf8_next_char(p);
      if (!is_storable_character(c))
        replace("", next);
      else
        p = next;
      continue;
    }
    switch (byte) {
      case '<': replace("&lt;", p + 1); continue;
      case '>': replace("&gt;", p + 1); continue;
      case '&': replace("&amp;", p + 1); continue;
      case '\r': replace("&#13;", p + 1); continue;
      case '"': if (in_attribute) { replace("&quot;", p + 1); continue; } break;
      case '\n': if (in_attribute) { replace("&#10;", p + 1); continue; } break;
      case '\t': if (in_attribute) { replace("&#9;", p + 1); continue; } break;
      default:
        if (!is_storable_character(byte)) {
          replace("", p + 1);
          continue;
        }
    }
    ++p;
  }
  out->append(run, p);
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
  std::string text = station_file_start();
  for (const StationFields &station : stations)
    append_station_element(&text, station.url.c_str(), station.location.c_str(), station.latitude,
                           station.longitude);
  finish_station_file(&text, !stations.empty());
  return text;
}

std::string station_file_start() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sumra version=\"1.2.0\">\n";
}

void append_station_element(std::string *text, const char *url, const char *location,
                            double latitude, double longitude) {
  text->append("  <station uri=\"");
  append_escaped(text, url, Escaping::attribute);
  text->append("\">\n    <location lat=\"");
  append_coordinate(text, latitude);
  text->append("\" lon=\"");
  append_coordinate(text, longitude);
  text->append("\">");
  append_escaped(text, location, Escaping::text);
  text->append("</location>\n    <stream>");
  append_escaped(text, url, Escaping::text);
  text->append("</stream>\n  </station>\n");
}

void finish_station_file(std::string *text, bool has_stations) {
  if (has_stations) {
    text->append("</sumra>\n");
    return;
  }
  // An empty root is one empty-element tag.
  text->resize(text->size() - 2);
  text->append("/>\n");
}

bool is_storable_text(const char *text) {
  const gchar *end = nullptr;
  if (!g_utf8_validate(text, -1, &end)) return false;
  for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char(p))
    if (!is_storable_character(g_utf8_get_char(p))) return false;
  return true;
}
