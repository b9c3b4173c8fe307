// The writer formats the file itself: its bytes must stay those of
// libxml2's indented UTF-8 output of the file's tree, whatever the text.
#include <libxml/tree.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "station_file_test_support.h"

namespace {

// What libxml2 is given: the text less what XML 1.0 cannot carry.
std::string storable_part(const std::string &text) {
  std::string kept;
  const char *p = text.c_str();
  while (*p != '\0') {
    const gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Only one byte is dropped, then decoding starts again at the next: "a", a stray 0xff and
      // "b" leave "ab". A sequence cut short by the end of the text, reported as -2, loses its
      // bytes one by one in the same way.
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    if (is_storable_character(c)) kept.append(p, next);
    p = next;
  }
  return kept;
}

// Builds the tree node by node and lets libxml2 serialise it, as the reference for
// `format_station_file`. Attributes come out in the order they are added, so `lat` must be set
// before `lon`.
std::string formatted_by_libxml2(const std::vector<StationFields> &stations) {
  xmlDoc *doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNode *root = xmlNewNode(nullptr, BAD_CAST "sumra");
  xmlDocSetRootElement(doc, root);
  xmlNewProp(root, BAD_CAST "version", BAD_CAST "1.2.0");
  for (const StationFields &s : stations) {
    const std::string url = storable_part(s.url);
    const std::string location = storable_part(s.location);
    xmlNode *station = xmlNewChild(root, nullptr, BAD_CAST "station", nullptr);
    xmlNewProp(station, BAD_CAST "uri", BAD_CAST url.c_str());
    // xmlNewTextChild takes raw text and escapes it, whereas xmlNewChild would read an ampersand
    // in the text as the start of an entity reference.
    xmlNode *place = xmlNewTextChild(station, nullptr, BAD_CAST "location", BAD_CAST location.c_str());
    // The longest finite value, the negated maximum double, takes 317 characters with %f: a sign,
    // 309 digits, a point and 6 decimals. g_ascii_formatd writes a point in every locale.
    char lat[512], lon[512];
    g_ascii_formatd(lat, sizeof lat, "%f", s.latitude);
    g_ascii_formatd(lon, sizeof lon, "%f", s.longitude);
    xmlNewProp(place, BAD_CAST "lat", BAD_CAST lat);
    xmlNewProp(place, BAD_CAST "lon", BAD_CAST lon);
    xmlNewTextChild(station, nullptr, BAD_CAST "stream", BAD_CAST url.c_str());
  }
  xmlChar *dumped = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &dumped, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char *>(dumped), static_cast<size_t>(size));
  xmlFree(dumped);
  xmlFreeDoc(doc);
  return text;
}

// Pieces that text is made of: every ASCII byte but NUL, what XML reserves,
// UTF-8 of each length, and bytes and characters that are not storable.
const std::vector<std::string> &pieces() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list;
    for (int byte = 1; byte < 0x80; ++byte) list.push_back(std::string(1, static_cast<char>(byte)));
    for (const char *more : {
             "&amp;", "&#10;", "]]>", "<![CDATA[", "\xc3\xa9", "\xc2\x80", "\xdf\xbf",
             "\xe6\x9d\xb1", "\xe2\x80\xa8", "\xef\xbf\xbd", "\xef\xbf\xbe", "\xef\xbf\xbf",
             "\xf0\x9f\x8e\xb5", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xed\xa0\x80",
             "\xc0\xaf", "\xe0\x80\xaf", "\xff", "\xfe", "\x80", "\xc3", "\xe6\x9d", "\xf0\x9f\x8e",
         })
      list.push_back(more);
    return list;
  }();
  return all;
}

// Joined pieces make cases that no piece covers alone: 0xc3 followed by 0x80 is a valid character,
// though each is malformed by itself. Zero pieces, an empty text, can be drawn too.
std::string random_text(std::mt19937 &random, size_t max_pieces) {
  std::uniform_int_distribution<size_t> count(0, max_pieces);
  std::uniform_int_distribution<size_t> which(0, pieces().size() - 1);
  std::string text;
  for (size_t n = count(random); n > 0; --n) text += pieces()[which(random)];
  return text;
}

double random_coordinate(std::mt19937 &random) {
  static const double special[] = {0.0,
                                   -0.0,
                                   1.23456789,
                                   -1.2345675,
                                   0.0000005,
                                   -0.0000004,
                                   1e300,
                                   -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::infinity(),
                                   std::nan("")};
  // The upper bound is inclusive: with 11 special values `pick` gives 0 to 22, so 11 of the 23
  // outcomes are special and the other 12 lead to a number from -400 to 400.
  std::uniform_int_distribution<size_t> pick(0, std::size(special) * 2);
  const size_t i = pick(random);
  if (i < std::size(special)) return special[i];
  return std::uniform_real_distribution<double>(-400.0, 400.0)(random);
}

TEST(StationXmlWriter, SameBytesAsTheLibraryForAnyText) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 random(20270102);
  for (int round = 0; round < 400; ++round) {
    // 0 to 4 stations in turn, so a root without children is compared in 80 of the 400 rounds.
    std::vector<StationFields> stations(static_cast<size_t>(round % 5));
    for (StationFields &s : stations) {
      s.url = random_text(random, 12);
      s.location = random_text(random, 12);
      s.latitude = random_coordinate(random);
      s.longitude = random_coordinate(random);
    }
    const std::string expected = formatted_by_libxml2(stations);
    ASSERT_EQ(format_station_file(stations), expected) << "round " << round;
  }
}

// Each piece alone, in both places: one failing byte is named at once.
TEST(StationXmlWriter, SameBytesAsTheLibraryForEachPiece) {
  for (const std::string &piece : pieces()) {
    // The letters around the piece show whether skipping it eats a neighbour. The url lands in an
    // attribute and in element text, which escape differently: a newline becomes a character
    // reference in the attribute but stays as it is in text.
    const std::vector<StationFields> stations = {{"a" + piece + "b", "c" + piece + "d", 0.0, -0.0}};
    EXPECT_EQ(format_station_file(stations), formatted_by_libxml2(stations))
        << "piece " << testing::PrintToString(piece);
  }
}

}  // namespace
