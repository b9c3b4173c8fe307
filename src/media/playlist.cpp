#include "media/playlist.h"

#include <glib.h>
#include <libxml/parser.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "glue.h"
#include "station_file/xml_reading.h"

namespace {

using glue::GString_ptr;
using glue::GUri_ptr;
using glue::XmlDoc_ptr;
using glue::XmlString_ptr;

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  const auto found =
      std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                  [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
  return found != text.end();
}

// Takes the next line off text, whatever its ending: LF, CRLF or a lone CR.
std::string_view next_line(std::string_view *text) {
  const size_t end = text->find_first_of("\r\n");
  const std::string_view line = text->substr(0, end);
  if (end == std::string_view::npos) {
    text->remove_prefix(text->size());
  } else {
    const bool crlf = (*text)[end] == '\r' && end + 1 < text->size() && (*text)[end + 1] == '\n';
    text->remove_prefix(end + (crlf ? 2 : 1));
  }
  return line;
}

bool is_hex(char c) { return g_ascii_isxdigit(c); }

// Playlists are written by hand and by careless tools: a stray `%` that
// starts no escape is taken as a percent sign, and the ASCII that no URI may
// hold is escaped, rather than losing the entry. GLib escapes the rest.
std::string mend_uri(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string mended;
  mended.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      mended += '%';
      mended += hex_digits[static_cast<unsigned char>(c) >> 4];
      mended += hex_digits[static_cast<unsigned char>(c) & 0xf];
      continue;
    }
    mended += c;
    if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])))
      mended += "25";
  }
  return mended;
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool has_blank_or_control_byte(std::string_view text) {
  return has_control_byte(text) || text.find(' ') != std::string_view::npos;
}

// The base as GLib can use it, or nothing when it is not an absolute URI
// (then only absolute entries survive).
std::optional<std::string> usable_base(std::string_view base_uri) {
  const std::string_view trimmed = trim(base_uri);
  if (trimmed.empty() || has_control_byte(trimmed)) return std::nullopt;
  std::string base = mend_uri(trimmed);
  GUri_ptr parsed(g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (parsed == nullptr) return std::nullopt;
  return base;
}

// One entry made absolute, or nothing when it is not a URI even then. An
// authority without a host ("http://") names no place to go to; GLib lets a
// blank through in a host name.
std::optional<std::string> resolve_entry(std::string_view entry,
                                         const std::optional<std::string> &base) {
  entry = trim(entry);
  if (entry.empty() || has_control_byte(entry)) return std::nullopt;
  const std::string reference = mend_uri(entry);
  GString_ptr resolved(g_uri_resolve_relative(base ? base->c_str() : nullptr, reference.c_str(),
                                              G_URI_FLAGS_ENCODED, nullptr));
  if (resolved == nullptr || has_blank_or_control_byte(resolved.get())) return std::nullopt;
  GUri_ptr parsed(g_uri_parse(resolved.get(), G_URI_FLAGS_ENCODED, nullptr));
  if (parsed == nullptr) return std::nullopt;
  const char *host = g_uri_get_host(parsed.get());
  if (host != nullptr && *host == '\0' &&
      g_ascii_strcasecmp(g_uri_get_scheme(parsed.get()), "file") != 0)
    return std::nullopt;
  return std::string(resolved.get());
}

// The entries read so far. base is the base they are checked against now,
// and base_link where that base is kept in contents.
struct EntryList {
  PlaylistContents *contents;
  std::optional<std::string> base;
  int base_link = PlaylistContents::own_base;
};

// False once the list is full, so that readers can stop early. An entry is
// kept as written only if it resolves: what it resolves to is made again
// when it is opened, so that a long base is not repeated in every entry.
bool add_entry(EntryList *list, std::string_view entry) {
  std::vector<PlaylistContents::Entry> &entries = list->contents->entries;
  if (entries.size() >= playlist_max_entries) return false;
  if (resolve_entry(entry, list->base))
    entries.push_back({list->base_link, std::string(trim(entry))});
  return entries.size() < playlist_max_entries;
}

// Every entry may repeat its base: one longer than any real base would let a
// playlist multiply its size by the entry limit.
constexpr size_t inner_base_max_bytes = 4096;

// A base given inside the playlist, made absolute against the one around it.
// An empty one is the base around it; one that is no URI, or too long, leaves
// none, and only absolute entries then.
std::optional<std::string> inner_base(std::string_view given,
                                      const std::optional<std::string> &outer) {
  if (trim(given).empty()) return outer;
  if (given.size() > inner_base_max_bytes) return std::nullopt;
  auto base = resolve_entry(given, outer);
  if (base && base->size() > inner_base_max_bytes) return std::nullopt;
  return base;
}

// A base given inside the playlist (nothing when it names none that can be
// used, as an ASX href that does not decode) for what list reads next, kept
// in the contents too for when its entries are opened.
void enter_base(EntryList *list, std::optional<std::string> given,
                const std::optional<std::string> &outer, int outer_link) {
  list->base = given ? inner_base(*given, outer) : std::nullopt;
  list->contents->bases.push_back({outer_link, std::move(given)});
  list->base_link = static_cast<int>(list->contents->bases.size()) - 1;
}

// Skips what may come before an XML document's root element: white space,
// the declaration, processing instructions, comments and a DOCTYPE. Nothing
// when the head ends before the root.
std::optional<std::string_view> skip_xml_prolog(std::string_view text) {
  for (;;) {
    text = trim(text);
    size_t end;
    if (text.starts_with("<?")) {
      end = text.find("?>");
      if (end == std::string_view::npos) return std::nullopt;
      text.remove_prefix(end + 2);
    } else if (text.starts_with("<!--")) {
      end = text.find("-->", 4);
      if (end == std::string_view::npos) return std::nullopt;
      text.remove_prefix(end + 3);
    } else if (text.starts_with("<!")) {
      end = text.find_first_of("[>");
      if (end != std::string_view::npos && text[end] == '[') end = text.find("]", end);
      if (end != std::string_view::npos) end = text.find('>', end);
      if (end == std::string_view::npos) return std::nullopt;
      text.remove_prefix(end + 1);
    } else {
      return text;
    }
  }
}

// The name of the root element, without a namespace prefix.
std::optional<std::string_view> xml_root_name(std::string_view text) {
  const auto rest = skip_xml_prolog(text);
  if (!rest || !rest->starts_with('<')) return std::nullopt;
  std::string_view name = rest->substr(1);
  const size_t end = name.find_first_of(" \t\r\n/>");
  if (end == std::string_view::npos) return std::nullopt;
  name = name.substr(0, end);
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return name;
}

// In lower case, as GLib gives it. Not g_uri_peek_scheme: it interns every
// scheme it sees for the life of the process, and playlists make them up.
std::optional<std::string> scheme_of(std::string_view uri) {
  const std::string copy(trim(uri));
  GString_ptr scheme(g_uri_parse_scheme(copy.c_str()));
  if (scheme == nullptr) return std::nullopt;
  GString_ptr lower(g_ascii_strdown(scheme.get(), -1));
  return std::string(lower.get());
}

// A line that is a URI on its own, as the first entry of an M3U without
// its header would be: a scheme and "://", nothing blank inside.
bool looks_like_uri_line(std::string_view line) {
  if (line.empty() || has_blank_or_control_byte(line)) return false;
  const size_t separator = line.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  const auto scheme = scheme_of(line);
  return scheme && scheme->size() == separator;
}

bool first_entry_is_uri(std::string_view text) {
  while (!text.empty()) {
    const std::string_view line = trim(next_line(&text));
    if (line.empty() || line.starts_with('#')) continue;
    return looks_like_uri_line(line);
  }
  return false;
}

// A PLS its server named may lack its section: its keys count from the start.
void read_pls(std::string_view text, EntryList *entries, bool named) {
  struct File {
    uint64_t number;
    std::string_view value;
  };
  std::vector<File> files;
  bool in_playlist = named;
  while (!text.empty() && files.size() < playlist_max_entries) {
    const std::string_view line = trim(next_line(&text));
    if (line.starts_with('[')) {
      in_playlist = equal_ignoring_case(line, "[playlist]");
      continue;
    }
    const size_t equals = line.find('=');
    if (!in_playlist || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    if (!starts_with_ignoring_case(key, "file") || key.size() == 4) continue;
    const std::string_view digits = key.substr(4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c); }))
      continue;
    uint64_t number = UINT64_MAX;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc()) number = UINT64_MAX;
    files.push_back({number, line.substr(equals + 1)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const File &a, const File &b) { return a.number < b.number; });
  for (const File &file : files)
    if (!add_entry(entries, file.value)) break;
}

// --- M3U ------------------------------------------------------------------

void read_m3u(std::string_view text, EntryList *entries) {
  while (!text.empty()) {
    const std::string_view line = trim(next_line(&text));
    if (line.empty() || line.starts_with('#')) continue;
    if (!add_entry(entries, line)) break;
  }
}

// libxml2 2.9 checks a start tag's attributes against each other one by one:
// a tag with a hundred thousand of them takes a minute. No real XSPF has
// more than a few per tag, nor a document type with attribute defaults.
constexpr size_t xml_max_attributes = 256;

bool xml_is_tame(std::string_view text) {
  if (text.find("<!ATTLIST") != std::string_view::npos) return false;
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    const auto skip_past = [&](std::string_view end) {
      const size_t found = text.find(end, pos);
      pos = found == std::string_view::npos ? text.size() : found + end.size();
    };
    if (rest.starts_with("<!--")) {
      pos += 4;
      skip_past("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      pos += 9;
      skip_past("]]>");
      continue;
    }
    // A tag: its end is the first `>` outside quotes; a `<` ends it too,
    // since no well-formed value holds one. Every `=` in it is counted.
    size_t equals = 0;
    char quote = 0;
    for (++pos; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (c == '<') break;
      if (c == '=') ++equals;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (equals > xml_max_attributes) return false;
  }
  return true;
}

bool is_element(const xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Where the content of an element resolves: its base, and where that base
// is kept in the contents.
struct XmlScope {
  std::optional<std::string> base;
  int link;
};

// node's scope: its xml:base against the scope around it.
XmlScope xml_scope(EntryList *list, const xmlNode *node, const XmlScope &outer) {
  XmlString_ptr given(
      xmlGetNsProp(node, reinterpret_cast<const xmlChar *>("base"), XML_XML_NAMESPACE));
  if (given == nullptr) return outer;
  enter_base(list, std::string(reinterpret_cast<const char *>(given.get())), outer.base,
             outer.link);
  return {list->base, list->base_link};
}

// False when the document cannot be read at all.
bool read_xspf(std::string_view text, EntryList *entries) {
  if (!xml_is_tame(text)) return false;
  XmlDoc_ptr doc = read_untrusted_xml(text, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) return false;
  if (!is_element(root, "playlist")) return true;
  const XmlScope playlist_scope = xml_scope(entries, root, {entries->base, entries->base_link});
  for (xmlNode *list = root->children; list != nullptr; list = list->next) {
    if (!is_element(list, "trackList")) continue;
    const XmlScope list_scope = xml_scope(entries, list, playlist_scope);
    for (xmlNode *track = list->children; track != nullptr; track = track->next) {
      if (!is_element(track, "track")) continue;
      const XmlScope track_scope = xml_scope(entries, track, list_scope);
      // Several locations are the same track in other places: each is
      // worth a try.
      for (xmlNode *location = track->children; location != nullptr; location = location->next) {
        if (!is_element(location, "location")) continue;
        XmlString_ptr content(xmlNodeGetContent(location));
        if (content == nullptr) continue;
        XmlScope location_scope = xml_scope(entries, location, track_scope);
        entries->base = std::move(location_scope.base);
        entries->base_link = location_scope.link;
        if (!add_entry(entries, reinterpret_cast<const char *>(content.get()))) return true;
      }
    }
  }
  return true;
}

// ASX files are read as they are found, not as XML: names in any case,
// values quoted, single-quoted or bare, and a lone `&` left as it is.

// Numeric references stand for their characters, which are then judged as
// if written out: a control character drops the entry, the rest is escaped.
// One that names no character leaves no URI: nothing.
std::optional<std::string> decode_character_references(std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string decoded;
  decoded.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '&') {
      decoded += value[i++];
      continue;
    }
    const std::string_view rest = value.substr(i);
    const auto found = std::find_if(std::begin(named), std::end(named), [&](const auto &entity) {
      return starts_with_ignoring_case(rest, entity.first);
    });
    if (found != std::end(named)) {
      decoded += found->second;
      i += found->first.size();
      continue;
    }
    // &#NN; and &#xHH;; anything else that starts with `&` stays.
    if (rest.starts_with("&#")) {
      const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
      const size_t start = hex ? 3 : 2;
      size_t end = start;
      uint32_t code = 0;
      bool in_range = true;
      for (; end < rest.size() && (hex ? g_ascii_isxdigit(rest[end]) : g_ascii_isdigit(rest[end]));
           ++end) {
        code = code * (hex ? 16 : 10) + (hex ? g_ascii_xdigit_value(rest[end]) : rest[end] - '0');
        if (code > 0x10FFFF) {
          in_range = false;
          code = 0;
        }
      }
      if (end > start && end < rest.size() && rest[end] == ';') {
        if (!in_range || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        char utf8[6];
        decoded.append(utf8, g_unichar_to_utf8(code, utf8));
        i += end + 1;
        continue;
      }
    }
    decoded += value[i++];
  }
  return decoded;
}

bool is_name_char(char c) {
  return g_ascii_isalnum(c) || c == '_' || c == '-' || c == ':' || c == '.';
}

// What a tag of an ASX file is to its reader.
struct AsxTag {
  enum Kind { other, entry_start, entry_end, base, reference } kind = other;
  // A base's or reference's href, undecoded.
  std::optional<std::string_view> href;
};

// Reads one tag from text (just past its `<`). text is left past the tag.
AsxTag read_asx_tag(std::string_view *text) {
  std::string_view &rest = *text;
  const bool end_tag = rest.starts_with('/');
  if (end_tag) rest.remove_prefix(1);
  size_t name_end = 0;
  while (name_end < rest.size() && is_name_char(rest[name_end])) ++name_end;
  const std::string_view name = rest.substr(0, name_end);
  rest.remove_prefix(name_end);
  AsxTag tag;
  if (equal_ignoring_case(name, "entry"))
    tag.kind = end_tag ? AsxTag::entry_end : AsxTag::entry_start;
  else if (end_tag)
    tag.kind = AsxTag::other;
  else if (equal_ignoring_case(name, "base"))
    tag.kind = AsxTag::base;
  else if (equal_ignoring_case(name, "ref") || equal_ignoring_case(name, "entryref"))
    tag.kind = AsxTag::reference;
  const bool wanted = tag.kind == AsxTag::base || tag.kind == AsxTag::reference;

  bool after_slash = false;
  while (!rest.empty()) {
    const char c = rest.front();
    if (c == '>') {
      // `<entry/>` holds nothing: no scope of its own.
      if (tag.kind == AsxTag::entry_start && after_slash) tag.kind = AsxTag::other;
      rest.remove_prefix(1);
      break;
    }
    if (c == '<') break;  // an unclosed tag: the next one starts here
    after_slash = c == '/';
    if (!is_name_char(c)) {
      rest.remove_prefix(1);
      continue;
    }
    size_t attribute_end = 0;
    while (attribute_end < rest.size() && is_name_char(rest[attribute_end])) ++attribute_end;
    const std::string_view attribute = rest.substr(0, attribute_end);
    rest.remove_prefix(attribute_end);
    size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '=') continue;
    ++i;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    rest.remove_prefix(i);
    std::string_view value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const size_t close = rest.find(rest.front(), 1);
      if (close == std::string_view::npos) {
        // The rest of the file is one broken value; what came before it
        // in this tag stands.
        rest.remove_prefix(rest.size());
        return tag;
      }
      value = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && !is_blank(rest[end]) && rest[end] != '>' && rest[end] != '<')
        ++end;
      value = rest.substr(0, end);
      rest.remove_prefix(end);
      // `<ref href=http://host/a.mp3/>` closes the tag; the slash is not the URL's.
      if (value.ends_with('/') && rest.starts_with('>')) value.remove_suffix(1);
    }
    if (wanted && !tag.href && equal_ignoring_case(attribute, "href")) tag.href = value;
  }
  return tag;
}

// Hands each tag of text to take, in order; comments and CDATA hold none.
template <class Take>
void scan_asx_tags(std::string_view text, Take &&take) {
  while (!text.empty()) {
    const size_t open = text.find('<');
    if (open == std::string_view::npos) return;
    text.remove_prefix(open + 1);
    if (text.starts_with("!--")) {
      const size_t close = text.find("-->", 3);
      if (close == std::string_view::npos) return;
      text.remove_prefix(close + 3);
      continue;
    }
    if (text.starts_with("![CDATA[")) {
      const size_t close = text.find("]]>", 8);
      if (close == std::string_view::npos) return;
      text.remove_prefix(close + 3);
      continue;
    }
    take(read_asx_tag(&text));
  }
}

// A BASE applies to its whole ASX or ENTRY, wherever in it it stands: the
// references are gathered first, each with the entry it is in (0 for none).
void read_asx(std::string_view text, EntryList *entries) {
  struct Reference {
    std::string_view href;
    size_t scope;
  };
  std::vector<Reference> references;
  std::vector<std::optional<std::string_view>> scope_bases(1);
  size_t scope = 0;
  const auto take = [&](const AsxTag &tag) {
    switch (tag.kind) {
      case AsxTag::entry_start:
        scope = scope_bases.size();
        scope_bases.emplace_back();
        break;
      case AsxTag::entry_end:
        scope = 0;
        break;
      case AsxTag::base:
        if (tag.href && !scope_bases[scope]) scope_bases[scope] = tag.href;
        break;
      case AsxTag::reference:
        if (tag.href) references.push_back({*tag.href, scope});
        break;
      case AsxTag::other:
        break;
    }
  };
  scan_asx_tags(text, take);

  // An href that does not decode leaves no base: only absolute entries.
  const auto enter_scope_base = [entries](std::optional<std::string_view> href,
                                          const std::optional<std::string> &outer, int outer_link) {
    if (!href) {
      entries->base = outer;
      entries->base_link = outer_link;
      return;
    }
    enter_base(entries, decode_character_references(*href), outer, outer_link);
  };
  enter_scope_base(scope_bases[0], entries->base, entries->base_link);
  const std::optional<std::string> outer = entries->base;
  const int outer_link = entries->base_link;
  size_t based_scope = SIZE_MAX;
  for (const Reference &reference : references) {
    if (reference.scope != based_scope) {
      based_scope = reference.scope;
      if (based_scope == 0) {
        entries->base = outer;
        entries->base_link = outer_link;
      } else {
        enter_scope_base(scope_bases[based_scope], outer, outer_link);
      }
    }
    const auto href = decode_character_references(reference.href);
    if (href && !add_entry(entries, *href)) return;
  }
}

// The base an entry of contents resolves against.
std::optional<std::string> base_of(const PlaylistContents &contents, int link) {
  if (link == PlaylistContents::own_base) return contents.own;
  const PlaylistContents::Base &base = contents.bases[link];
  if (!base.given) return std::nullopt;
  return inner_base(*base.given, base_of(contents, base.outer));
}

// Where a playlist from the network may send the player: the web and the
// streaming protocols radios use. Everything else (file, data, and the
// schemes of local devices and pipes) could reach the listener's machine.
constexpr std::string_view network_schemes[] = {"http",  "https", "icy",  "icyx",  "rtsp",  "rtsps",
                                                "rtspt", "rtspu", "rtmp", "rtmps", "rtmpt", "rtmpe",
                                                "mms",   "mmsh",  "mmst", "mmsu"};

}  // namespace

std::optional<PlaylistKind> detect_playlist_kind(std::string_view head) {
  if (contains_ignoring_case(head, "#EXT-X-")) return std::nullopt;
  const std::string_view text = trim(without_bom(head));
  if (text.starts_with('[')) {
    std::string_view rest = text;
    if (equal_ignoring_case(trim(next_line(&rest)), "[playlist]")) return PlaylistKind::pls;
    return std::nullopt;
  }
  if (text.starts_with('<')) {
    const auto root = xml_root_name(text);
    if (root && equal_ignoring_case(*root, "asx")) return PlaylistKind::asx;
    if (root && equal_ignoring_case(*root, "playlist")) return PlaylistKind::xspf;
    return std::nullopt;
  }
  if (starts_with_ignoring_case(text, "#EXTM3U")) return PlaylistKind::m3u;
  if (first_entry_is_uri(text)) return PlaylistKind::m3u;
  return std::nullopt;
}

bool xml_root_is_past(std::string_view head) {
  if (contains_ignoring_case(head, "#EXT-X-")) return false;
  const std::string_view text = trim(without_bom(head));
  if (!text.starts_with('<')) return false;
  const auto rest = skip_xml_prolog(text);
  if (!rest || rest->empty()) return true;
  return rest->starts_with('<') && rest->find_first_of(" \t\r\n/>") == std::string_view::npos;
}

std::optional<PlaylistKind> playlist_kind_of_media_type(std::string_view content_type) {
  static constexpr std::pair<std::string_view, PlaylistKind> named[] = {
      {"audio/x-mpegurl", PlaylistKind::m3u},
      {"audio/mpegurl", PlaylistKind::m3u},
      {"application/x-mpegurl", PlaylistKind::m3u},
      {"application/mpegurl", PlaylistKind::m3u},
      {"application/vnd.apple.mpegurl", PlaylistKind::m3u},
      {"audio/x-scpls", PlaylistKind::pls},
      {"audio/scpls", PlaylistKind::pls}};
  const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  for (const auto &[name, kind] : named)
    if (equal_ignoring_case(type, name)) return kind;
  return std::nullopt;
}

bool may_be_named_playlist(std::string_view head) {
  if (contains_ignoring_case(head, "#EXT-X-")) return false;
  const std::string_view text = trim(without_bom(head));
  if (text.empty() || text.starts_with('<')) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && !is_blank(c)) || c == 0x7f;
      }))
    return false;
  // A head is a window on the body: its last character may be cut.
  const char *end = nullptr;
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) return true;
  return g_utf8_get_char_validated(end, text.data() + text.size() - end) ==
         static_cast<gunichar>(-2);
}

PlaylistContents read_playlist(std::string_view bytes, std::string_view base_uri,
                               std::optional<PlaylistKind> served) {
  PlaylistContents contents;
  auto kind = detect_playlist_kind(bytes);
  const bool named = !kind && served &&
                     (*served == PlaylistKind::m3u || *served == PlaylistKind::pls) &&
                     may_be_named_playlist(bytes);
  if (named) kind = served;
  if (!kind) return contents;
  const std::string_view text = trim(without_bom(bytes));
  contents.own = usable_base(base_uri);
  EntryList entries{&contents, contents.own};
  switch (*kind) {
    case PlaylistKind::pls:
      read_pls(text, &entries, named);
      break;
    case PlaylistKind::m3u:
      read_m3u(text, &entries);
      break;
    case PlaylistKind::xspf:
      contents.unreadable = !read_xspf(text, &entries);
      break;
    case PlaylistKind::asx:
      read_asx(text, &entries);
      break;
  }
  return contents;
}

std::optional<std::string> playlist_entry_uri(const PlaylistContents &contents, size_t index) {
  if (index >= contents.entries.size()) return std::nullopt;
  const PlaylistContents::Entry &entry = contents.entries[index];
  return resolve_entry(entry.reference, base_of(contents, entry.base));
}

std::vector<std::string> playlist_entries(std::string_view bytes, std::string_view base_uri,
                                          std::optional<PlaylistKind> served) {
  const PlaylistContents contents = read_playlist(bytes, base_uri, served);
  std::vector<std::string> uris;
  uris.reserve(contents.entries.size());
  for (size_t i = 0; i < contents.entries.size(); ++i)
    if (auto uri = playlist_entry_uri(contents, i)) uris.push_back(std::move(*uri));
  return uris;
}

bool playlist_may_open(std::string_view playlist_uri, std::string_view entry_uri) {
  const auto entry_scheme = scheme_of(entry_uri);
  if (!entry_scheme) return false;
  if (scheme_of(playlist_uri) == "file") return true;
  return std::any_of(std::begin(network_schemes), std::end(network_schemes),
                     [&](std::string_view scheme) { return scheme == *entry_scheme; });
}
