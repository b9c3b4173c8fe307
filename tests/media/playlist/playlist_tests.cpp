// The playlist reader: what each format gives as found in the wild, how
// entries are made absolute, which bodies are taken for playlists, and where
// a playlist may send the player.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/playlist.h"

namespace {

using Entries = std::vector<std::string>;

// UTF-8 byte order mark as a plain pointer, so a case that joins it to a literal has to wrap it in
// std::string first: two char pointers cannot be added.
const char *const bom = "\xEF\xBB\xBF";
const char *const web = "http://radio.example/listen/list";

// Turns the name field of a case into the last part of the test name. GoogleTest accepts only
// ASCII letters, digits and underscores there and wants each name unique within an instantiation,
// so new cases must keep to that.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &param) {
  return param.param.name;
}

struct EntriesCase {
  const char *name;
  // A std::string because some bodies hold NUL bytes. A literal converted directly stops at its
  // first NUL, so such a case must append '\0' as a character or pass an explicit length.
  std::string body;
  // URI the playlist itself came from, against which relative entries are resolved. Empty means it
  // is not known, and then only absolute entries, or those under an absolute base inside the body,
  // can survive.
  std::string base;
  Entries expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// case type. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const EntriesCase &c, std::ostream *os) { *os << c.name; }

// Carries no state of its own. The Pls, M3u, Xspf and Asx instantiations all feed the one test
// body below, so a change there affects every format.
class PlaylistEntries : public testing::TestWithParam<EntriesCase> {};

// Compares whole vectors, so a missing, extra, repeated or misplaced entry fails. No kind is
// passed in: the reader has to recognise the format from the body alone.
TEST_P(PlaylistEntries, AreReadInPlayOrder) {
  const EntriesCase &c = GetParam();
  EXPECT_EQ(playlist_entries(c.body, c.base), c.expected);
}

// Entries follow the number in the key, not the line order, and the number is compared as a
// number: File1, FILE2, file10 come out as 1, 2, 10, where text order would put 10 before 2. The
// declared count is not trusted: 7 is announced and three are returned. A section that returns
// after another one is still read, and a bad entry is dropped without ending the list.
const EntriesCase pls_cases[] = {
    {"pls_plain",
     "[playlist]\nNumberOfEntries=1\nFile1=http://a.example/s\n"
     "Title1=Radio\nLength1=-1\nVersion=2\n",
     web,
     {"http://a.example/s"}},
    {"pls_number_order_any_case_wrong_count_crlf_bom",
     std::string(bom) + "[Playlist]\r\nnumberofentries=7\r\nFILE2=http://a.example/2\r\n"
                        "file10=http://a.example/10\r\nFile1=http://a.example/1\r\n",
     web,
     {"http://a.example/1", "http://a.example/2", "http://a.example/10"}},
    {"pls_blank_around_key_and_value_and_lone_cr",
     "\n\n  [playlist]  \r  File1 = http://a.example/1 \t\r\tFile2=\thttp://a.example/2\r",
     web,
     {"http://a.example/1", "http://a.example/2"}},
    {"pls_other_sections_and_keys_ignored",
     "[playlist]\nFile1=http://a.example/1\nFile=http://no/\nFileA=http://no/\n"
     "Title2=http://no/\n[other]\nFile2=http://no/\n[playlist]\nFile3=http://a.example/3\n",
     web,
     {"http://a.example/1", "http://a.example/3"}},
    {"pls_relative_and_bad_entries",
     "[playlist]\nFile1=\nFile2=http://h:99999/\nFile3=stream.mp3\nFile4=http://\nFile5=/top\n",
     "http://h.example/dir/list.pls",
     {"http://h.example/dir/stream.mp3", "http://h.example/top"}},
    {"pls_no_entries", "[playlist]\nNumberOfEntries=0\nVersion=2\n", web, {}},
};
// The prefix becomes part of the full name, as in
// Pls/PlaylistEntries.AreReadInPlayOrder/pls_plain, which lets a filter pick one format or one
// case.
INSTANTIATE_TEST_SUITE_P(Pls, PlaylistEntries, testing::ValuesIn(pls_cases),
                         case_name<EntriesCase>);

// A percent sign counts as an escape only before two hex digits. In %A%41 the first is followed by
// A and another percent sign, so it becomes %25 and the A stays; %41 is then a real escape of a
// plain letter and is decoded, giving %25AA. By contrast %2F stays as written, since decoding it
// would add a path separator. The HLS bodies must give nothing at all, even though their relative
// lines would resolve against the base.
const EntriesCase m3u_cases[] = {
    {"m3u_extended",
     "#EXTM3U\n#EXTINF:-1,Radio One\nhttp://a.example/1\n\n#EXTINF:-1,Two\nhttp://a.example/2\n",
     web,
     {"http://a.example/1", "http://a.example/2"}},
    {"m3u_bom_crlf_comments_indent",
     std::string(bom) +
         "#EXTM3U\r\n\r\n# a comment\r\n  http://a.example/1  \r\n#EXTINF:-1 tvg-id=\"x\",T\r\n"
         "\thttp://a.example/2\r\n",
     web,
     {"http://a.example/1", "http://a.example/2"}},
    {"m3u_without_header",
     "http://a.example/1\nhttp://a.example/2",
     web,
     {"http://a.example/1", "http://a.example/2"}},
    {"m3u_relative_entries",
     "#EXTM3U\ns.mp3\n/root.mp3\n//other.example/x\n../up.mp3\nsub/x?a=1&b=2#t\n",
     "http://h.example/pl/list.m3u",
     {"http://h.example/pl/s.mp3", "http://h.example/root.mp3", "http://other.example/x",
      "http://h.example/up.mp3", "http://h.example/pl/sub/x?a=1&b=2#t"}},
    {"m3u_local_paths",
     "#EXTM3U\n/home/me/a.mp3\nMy Song.ogg\nfile:///srv/b.flac\n\xc3\xa9t\xc3\xa9.mp3\n",
     "file:///home/me/Music/list.m3u",
     {"file:///home/me/a.mp3", "file:///home/me/Music/My%20Song.ogg", "file:///srv/b.flac",
      "file:///home/me/Music/%C3%A9t%C3%A9.mp3"}},
    {"m3u_escapes_kept_and_stray_characters_escaped",
     "#EXTM3U\nhttp://a.example/x%2Fy\nhttp://a.example/100%\nhttp://a.example/%zz\n"
     "http://a.example/a<b>|\"c\"{^}`\\\n",
     web,
     {"http://a.example/x%2Fy", "http://a.example/100%25", "http://a.example/%25zz",
      "http://a.example/a%3Cb%3E%7C%22c%22%7B%5E%7D%60%5C"}},
    {"m3u_percent_before_one_hex_digit_is_a_percent_sign",
     "#EXTM3U\nhttp://a.example/%2z\nhttp://a.example/%A%41\n",
     web,
     {"http://a.example/%252z", "http://a.example/%25AA"}},
    {"m3u_blank_host_dropped",
     "#EXTM3U\nhttp://a b/x\nhttp://   \xEF\xBB\xBF/\nhttp://a.example/ok\n",
     web,
     {"http://a.example/ok"}},
    {"m3u_without_base_only_absolute",
     "#EXTM3U\nrelative.mp3\nhttp://a.example/1\n",
     "",
     {"http://a.example/1"}},
    {"m3u_base_not_a_uri_only_absolute",
     "#EXTM3U\nrelative.mp3\nhttp://a.example/1\n",
     "not a uri",
     {"http://a.example/1"}},
    {"m3u_control_bytes_dropped",
     std::string("#EXTM3U\nhttp://a.example/\x01x\nhttp://a.example/") + '\0' +
         "y\nhttp://a.example/\x7f\nhttp://a.example/ok\n",
     web,
     {"http://a.example/ok"}},
    {"m3u_local_entry_kept_for_the_player_to_refuse",
     "#EXTM3U\nfile:///etc/passwd\n",
     web,
     {"file:///etc/passwd"}},
    {"m3u_hls_media_playlist_is_not_ours",
     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n",
     web,
     {}},
    {"m3u_hls_master_playlist_is_not_ours",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nlow/index.m3u8\n",
     web,
     {}},
    {"m3u_only_comments", "#EXTM3U\n#EXTINF:-1,Nothing\n\n", web, {}},
};
INSTANTIATE_TEST_SUITE_P(M3u, PlaylistEntries, testing::ValuesIn(m3u_cases),
                         case_name<EntriesCase>);

// Must stay above the case tables that use it, since objects in one source file are initialised in
// order and a table built earlier would read an unconstructed string. It must also keep ending in
// a closing bracket and a newline: HostileBodiesEndQuickly cuts off exactly those two characters
// to add more attributes.
const std::string xspf_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
    "xmlns=\"http://xspf.org/ns/0/\">\n";

const EntriesCase xspf_cases[] = {
    {"xspf_tracks_in_order_with_every_location",
     xspf_head +
         "<title>Radio</title><location>http://no.example/self.xspf</location>\n<trackList>\n"
         "<track><title>a</title><location>http://a.example/1</location>"
         "<location>http://mirror.example/1</location></track>\n"
         "<track><location>\n  http://a.example/2\n</location></track>\n"
         "<track><title>no location</title></track>\n</trackList>\n</playlist>\n",
     web,
     {"http://a.example/1", "http://mirror.example/1", "http://a.example/2"}},
    {"xspf_bom_blank_lines_no_namespace_relative",
     std::string(bom) +
         "\r\n\r\n<?xml version=\"1.0\"?><playlist><trackList><track><location>s.ogg?a=1&amp;b=2"
         "</location></track></trackList></playlist>",
     "https://h.example/a/b.xspf",
     {"https://h.example/a/s.ogg?a=1&b=2"}},
    {"xspf_prefixed_names",
     "<x:playlist xmlns:x=\"http://xspf.org/ns/0/\"><x:trackList><x:track><x:location>"
     "http://a.example/1</x:location></x:track></x:trackList></x:playlist>",
     web,
     {"http://a.example/1"}},
    {"xspf_base_of_playlist_tracklist_track_and_location_compose",
     "<playlist xmlns=\"http://xspf.org/ns/0/\" xml:base=\"media/\"><trackList>"
     "<track><location>a.mp3</location></track>"
     "</trackList><trackList xml:base=\"http://b.example/m/\">"
     "<track xml:base=\"sub/\"><location>b.mp3</location></track>"
     "<track xml:base=\"../up/\"><location>c.mp3</location>"
     "<location xml:base=\"/top/\">d.mp3</location><location>http://c.example/e</location>"
     "</track><track><location>f.mp3</location></track></trackList></playlist>",
     "http://h.example/pl/list.xspf",
     {"http://h.example/pl/media/a.mp3", "http://b.example/m/sub/b.mp3",
      "http://b.example/up/c.mp3", "http://b.example/top/d.mp3", "http://c.example/e",
      "http://b.example/m/f.mp3"}},
    {"xspf_base_without_playlist_uri_and_empty_or_unnamespaced_base",
     "<playlist xml:base=\"http://b.example/m/\"><trackList xml:base=\"\"><track base=\"x/\">"
     "<location>s.mp3</location></track></trackList></playlist>",
     "",
     {"http://b.example/m/s.mp3"}},
    {"xspf_base_that_is_no_uri_leaves_only_absolute_locations",
     "<playlist><trackList xml:base=\"http://\"><track><location>s.mp3</location>"
     "<location>http://a.example/1</location></track></trackList></playlist>",
     web,
     {"http://a.example/1"}},
    {"xspf_declared_entity_not_expanded",
     "<?xml version=\"1.0\"?><!DOCTYPE playlist [<!ENTITY e \"http://evil.example/\">]>"
     "<playlist><trackList><track><location>&e;</location></track></trackList></playlist>",
     web,
     {}},
    {"xspf_external_entity_not_loaded",
     "<?xml version=\"1.0\"?><!DOCTYPE playlist [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
     "<playlist><trackList><track><location>http://a.example/&e;</location></track>"
     "</trackList></playlist>",
     web,
     {}},
    {"xspf_not_well_formed",
     xspf_head + "<trackList><track><location>http://a.example/1?a=1&b=2</location></track>"
                 "</trackList></playlist>",
     web,
     {}},
    {"xspf_attribute_defaults_refused",
     "<?xml version=\"1.0\"?><!DOCTYPE playlist [<!ATTLIST track a CDATA \"x\">]>"
     "<playlist><trackList><track><location>http://a.example/1</location></track></trackList>"
     "</playlist>",
     web,
     {}},
};
INSTANTIATE_TEST_SUITE_P(Xspf, PlaylistEntries, testing::ValuesIn(xspf_cases),
                         case_name<EntriesCase>);

// ASX is read as loose markup, so unquoted values, bare ampersands and mixed case all work. A base
// covers its whole entry, even a ref written before it: b.mp3 precedes sub/ yet becomes
// media/sub/b.mp3. It ends with the entry, so more.asx is back under media/. References are
// decoded first and then escaped as UTF-8: &#233; is U+00E9, bytes C3 A9, written %C3%A9. An
// overlong base counts as none, without falling back to the playlist's URI, so s.mp3 is dropped.
const EntriesCase asx_cases[] = {
    {"asx_well_formed",
     "<asx version=\"3.0\"><title>R</title><entry><ref href=\"http://a.example/1\"/></entry>"
     "<entry><title>T</title><ref href=\"http://a.example/2\" /></entry></asx>",
     web,
     {"http://a.example/1", "http://a.example/2"}},
    {"asx_upper_case_bare_ampersand_unquoted",
     "<ASX VERSION=3.0>\r\n<ENTRY>\r\n<REF HREF=http://a.example/1?x=1&y=2>\r\n<Ref Href = "
     "'mms://a.example/2' />\r\n<REF HREF=\"http://a.example/3?a=1&copy=2\"></REF>\r\n</ENTRY>"
     "\r\n</ASX>",
     web,
     {"http://a.example/1?x=1&y=2", "mms://a.example/2", "http://a.example/3?a=1&copy=2"}},
    {"asx_references_decoded",
     "<asx><entry><ref href=\"http://a.example/?a=1&amp;b=2&#38;c=&#x33;&foo;\"/></entry></asx>",
     web,
     {"http://a.example/?a=1&b=2&c=3&foo;"}},
    {"asx_non_ascii_references_decoded_and_escaped",
     "<asx><ref href=\"http://a.example/caf&#233;.mp3\"/>"
     "<ref href=\"http://a.example/&#xE9;&#X20AC;&#x1F3B5;&#0000065;\"/>"
     "<ref href=\"http://a.example/&#x85;\"/></asx>",
     web,
     {"http://a.example/caf%C3%A9.mp3", "http://a.example/%C3%A9%E2%82%AC%F0%9F%8E%B5A",
      "http://a.example/%C2%85"}},
    // Such a reference stands for its character, and a control character
    // drops the entry as it does written out; one that names no character
    // at all leaves no URI either.
    {"asx_references_to_control_or_no_character_drop_the_entry",
     "<asx><ref href=\"http://a.example/&#127;\"/><ref href=\"http://a.example/&#31;\"/>"
     "<ref href=\"http://a.example/&#x7F;x\"/><ref href=\"http://a.example/&#9;x\"/>"
     "<ref href=\"http://a.example/&#0;\"/><ref href=\"http://a.example/&#xD800;\"/>"
     "<ref href=\"http://a.example/&#x110000;\"/><ref href=\"http://a.example/&#99999999999;\"/>"
     "<ref href=\"&#10;http://a.example/ok&#32;\"/><ref href=\"http://a.example/&#;&#x;&#12\"/>"
     "</asx>",
     web,
     {"http://a.example/ok", "http://a.example/&#;&#x;&#12"}},
    {"asx_href_kept_when_a_later_attribute_is_unclosed",
     "<asx><entry><ref href=\"http://a.example/1\" title='it\"s/></entry></asx>",
     web,
     {"http://a.example/1"}},
    {"asx_base_of_asx_and_entry_compose",
     "<ASX><BASE HREF=\"media/\"/><entry><ref href=\"a.mp3\"/></entry>"
     "<entry><ref href=\"b.mp3\"/><Base href=\"sub/\"/><ref href=\"http://c.example/x\"/>"
     "</entry><entry><base href=\"http://b.example/m/\"><ref href=\"c.mp3\"/></entry>"
     "<entryref href=\"more.asx\"/><entry><ref href=\"d.mp3\"/></entry></ASX>",
     "http://h.example/pl/list.asx",
     {"http://h.example/pl/media/a.mp3", "http://h.example/pl/media/sub/b.mp3",
      "http://c.example/x", "http://b.example/m/c.mp3", "http://h.example/pl/media/more.asx",
      "http://h.example/pl/media/d.mp3"}},
    {"asx_base_longer_than_any_real_one_is_none",
     "<asx><base href=\"http://b.example/" + std::string(4100, 'm') +
         "/\"/><entry><ref href=\"s.mp3\"/><ref href=\"http://a.example/1\"/></entry></asx>",
     web,
     {"http://a.example/1"}},
    {"asx_base_without_playlist_uri",
     "<asx><base href=\"http://b.example/m/\"/><entry><base href=\"../n/\"/>"
     "<ref href=\"s.mp3\"/></entry></asx>",
     "",
     {"http://b.example/n/s.mp3"}},
    {"asx_entryref_in_document_order",
     "<asx><entry><ref href=\"http://a.example/1\"/></entry><entryref href=\"more.asx\"/>"
     "<entry><ref href=\"http://a.example/2\"/></entry></asx>",
     "http://h.example/dir/list.asx",
     {"http://a.example/1", "http://h.example/dir/more.asx", "http://a.example/2"}},
    {"asx_comments_other_hrefs_and_attributes_ignored",
     "<?xml version=\"1.0\"?><asx><!-- <ref href=\"http://no.example/c\"/> -->"
     "<moreinfo href=\"http://no.example/m\"/><entry><ref src=\"http://no.example/s\" "
     "HREF=\"http://a.example/1\" href=\"http://no.example/second\"/></entry></asx>",
     web,
     {"http://a.example/1"}},
    {"asx_unquoted_self_closing",
     "<asx><entry><ref href=http://a.example/s.mp3/></entry></asx>",
     web,
     {"http://a.example/s.mp3"}},
    {"asx_broken_tail_keeps_what_came_before",
     "<asx><entry><ref href=\"http://a.example/1\"/></entry><entry><ref href=\"http://no",
     web,
     {"http://a.example/1"}},
};
INSTANTIATE_TEST_SUITE_P(Asx, PlaylistEntries, testing::ValuesIn(asx_cases),
                         case_name<EntriesCase>);

// Bodies whose server named a kind by their Content-Type: the name decides
// only for plain text that content alone takes for nothing.
struct ServedCase {
  const char *name;
  std::string body;
  // Kind the server named, or nullopt if it named none. It is only a hint: the table below
  // includes cases where the content overrules it.
  std::optional<PlaylistKind> served;
  Entries expected;
};

void PrintTo(const ServedCase &c, std::ostream *os) { *os << c.name; }

// A second fixture is needed because a parameterised fixture is tied to one parameter type, and
// these cases carry a served kind instead of a base.
class ServedEntries : public testing::TestWithParam<ServedCase> {};

TEST_P(ServedEntries, FollowTheServersNameOnlyForPlainText) {
  const ServedCase &c = GetParam();
  EXPECT_EQ(playlist_entries(c.body, "http://h.example/r/list", c.served), c.expected);
}

// A name lets in bodies with no mark of their own: bare relative lines for M3U, or File keys
// without a section header for PLS, where the keys are still sorted by number and stop counting at
// the next section. The same song.mp3 body gives nothing when unnamed or named as an XML kind. The
// binary case passes length 12 because its NUL bytes would otherwise cut the string after four.
const ServedCase served_cases[] = {
    {"m3u_bare_relative_path", "song.mp3\n", PlaylistKind::m3u, {"http://h.example/r/song.mp3"}},
    {"m3u_relative_lines_comment_bom_crlf",
     std::string(bom) + "# mine\r\na.mp3\r\n../b.mp3\r\nMy Song.ogg",
     PlaylistKind::m3u,
     {"http://h.example/r/a.mp3", "http://h.example/b.mp3", "http://h.example/r/My%20Song.ogg"}},
    {"pls_without_its_section",
     "File2=http://a.example/2\nFile1=a.mp3\n[other]\nFile3=http://no/\n",
     PlaylistKind::pls,
     {"http://h.example/r/a.mp3", "http://a.example/2"}},
    {"not_named_stays_nothing", "song.mp3\n", std::nullopt, {}},
    {"xml_kind_named_changes_nothing", "song.mp3\n", PlaylistKind::xspf, {}},
    {"content_wins_over_the_name",
     "[playlist]\nFile1=http://a.example/1\n",
     PlaylistKind::m3u,
     {"http://a.example/1"}},
    {"hls_named_m3u_is_not_ours",
     "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n",
     PlaylistKind::m3u,
     {}},
    {"markup_named_m3u_is_not_read", "<html><body>a.mp3</body></html>", PlaylistKind::m3u, {}},
    {"binary_named_m3u_is_not_read",
     std::string("ID3\x03\0\0\0\0\0\0\xff\xfb", 12),
     PlaylistKind::m3u,
     {}},
};
INSTANTIATE_TEST_SUITE_P(Named, ServedEntries, testing::ValuesIn(served_cases),
                         case_name<ServedCase>);

// Only the part before the semicolon counts, with blanks trimmed and case ignored. A list type
// inside a parameter must not match, nor may a longer type that merely starts with a known one,
// such as audio/x-mpegurl-extra.
TEST(PlaylistServed, MediaTypesNameTheTextKinds) {
  const std::pair<const char *, std::optional<PlaylistKind>> cases[] = {
      {"audio/x-mpegurl", PlaylistKind::m3u},
      {"Audio/MPEGURL; charset=utf-8", PlaylistKind::m3u},
      {" application/x-mpegurl ", PlaylistKind::m3u},
      {"application/mpegurl", PlaylistKind::m3u},
      {"application/vnd.apple.mpegurl", PlaylistKind::m3u},
      {"audio/x-scpls", PlaylistKind::pls},
      {"audio/scpls;charset=ISO-8859-1", PlaylistKind::pls},
      {"text/plain", std::nullopt},
      {"text/plain; charset=audio/x-mpegurl", std::nullopt},
      {"application/xspf+xml", std::nullopt},
      {"video/x-ms-asf", std::nullopt},
      {"audio/mpeg", std::nullopt},
      {"audio/x-mpegurl-extra", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"", std::nullopt},
  };
  // The square brackets in the message make an empty type or one with outer blanks visible when a
  // case fails.
  for (const auto &[type, kind] : cases)
    EXPECT_EQ(playlist_kind_of_media_type(type), kind) << "[" << type << "]";
}

// The head may be a window cut from a longer body, so an incomplete UTF-8 character is accepted at
// the very end: C3 opens a two-byte character that may continue beyond it. In the middle it is
// refused: E9 followed by a space can never be valid UTF-8. The FF FE case is split into two
// literals because a hex escape takes every hex digit after it and would swallow the letter a.
TEST(PlaylistServed, OnlyPlainTextMayBeNamed) {
  const std::pair<std::string, bool> cases[] = {
      {"song.mp3\n", true},
      {std::string(bom) + "a.mp3\r\nb.mp3\tx", true},
      {"File1=a.mp3\n", true},
      {"caf\xc3", true},  // a window that cuts a character
      {"<html><body>", false},
      {"  <?xml version=\"1.0\"?>", false},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:1\n", false},
      {std::string("ID3\x03\0\0\0\0\0\0\xff\xfb", 12), false},
      {std::string("OggS\0\x02", 6), false},
      {"a\x7f.mp3", false},
      {"\xff\xfe"
       "a",
       false},
      {"caf\xe9 au lait.mp3\n", false},
      {"", false},
      {" \r\n\t", false},
  };
  for (const auto &[head, expected] : cases)
    EXPECT_EQ(may_be_named_playlist(head), expected) << "[" << head << "]";
}

struct DetectCase {
  const char *name;
  // Start of a body, possibly cut anywhere. XML that ends before its root element is therefore a
  // case of its own and has no kind.
  std::string head;
  std::optional<PlaylistKind> expected;
};

void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name; }

// Detection gets only the head, with no base or served kind, so these cases pin what content alone
// can decide.
class PlaylistDetection : public testing::TestWithParam<DetectCase> {};

TEST_P(PlaylistDetection, JudgesByContent) {
  const DetectCase &c = GetParam();
  EXPECT_EQ(detect_playlist_kind(c.head), c.expected);
}

// Without a header, the first line that is neither blank nor a comment decides, and all of it must
// be a URI: "Hello there." rules out a later URI line, and words after the address rule out the
// line itself. A colon is not enough, as Subject:http and mailto: show. An HLS tag in any case
// disqualifies an M3U even after an entry, so detection cannot stop at the header. Markup is
// judged by its root element, not by list-like text inside it.
const DetectCase detect_cases[] = {
    {"pls", "[playlist]\nFile1=http://a/", PlaylistKind::pls},
    {"pls_blank_lines_crlf_case", "  \r\n[Playlist] \r\nFile1=x", PlaylistKind::pls},
    {"pls_bom_upper", std::string(bom) + "[PLAYLIST]\n", PlaylistKind::pls},
    {"ini_not_pls", "[general]\nFile1=http://a/", std::nullopt},
    {"m3u_header", "#EXTM3U\n#EXTINF:-1,x\nhttp://a/", PlaylistKind::m3u},
    {"m3u_header_bom", std::string(bom) + "#EXTM3U\r\nhttp://a/", PlaylistKind::m3u},
    {"m3u_header_lower_after_blank", "\n\n#extm3u\n", PlaylistKind::m3u},
    {"m3u_bare_uri", "http://a.example:8000/live\n", PlaylistKind::m3u},
    {"m3u_comment_then_uri", "# my radios\n\nmms://a.example/x\n", PlaylistKind::m3u},
    {"hls_media", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n", std::nullopt},
    {"hls_master_bom", std::string(bom) + "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n",
     std::nullopt},
    {"hls_tag_late", "#EXTM3U\nhttp://a/1\n#ext-x-endlist\n", std::nullopt},
    {"xspf", xspf_head, PlaylistKind::xspf},
    {"xspf_comment_doctype_prefix",
     "<!-- made by hand --><!DOCTYPE x [<!ENTITY a \"b\">]>\n<x:playlist xmlns:x=\"u\">",
     PlaylistKind::xspf},
    {"asx", "<asx version=\"3.0\">", PlaylistKind::asx},
    {"asx_upper_bom_blank", std::string(bom) + "\r\n  <ASX VERSION=\"3.0\">", PlaylistKind::asx},
    {"asx_after_declaration", "<?xml version=\"1.0\"?>\n<Asx>", PlaylistKind::asx},
    {"asx_longer_name", "<asxml>", std::nullopt},
    {"html", "<!DOCTYPE html>\n<html><head><title>listen.pls</title>", std::nullopt},
    {"html_bare", "<html><body><a href=\"x.pls\">[playlist]</a>", std::nullopt},
    {"other_xml", "<?xml version=\"1.0\"?><rss><playlist>", std::nullopt},
    {"xml_cut_before_root", "<?xml version=\"1.0\"?><!-- long", std::nullopt},
    {"plain_text", "Hello there.\nhttp://a.example/\n", std::nullopt},
    {"text_with_uri_inside", "http://a.example/ is our stream\n", std::nullopt},
    {"text_with_colon", "Subject:http\n", std::nullopt},
    {"mailto", "mailto:me@example.org\n", std::nullopt},
    {"relative_line", "stream.mp3\n", std::nullopt},
    {"json", "{\"playlist\": [\"http://a/\"]}", std::nullopt},
    {"mp3", std::string("ID3\x03\0\0\0\0\0\0\xff\xfb", 12), std::nullopt},
    {"ogg", std::string("OggS\0\x02", 6), std::nullopt},
    {"empty", "", std::nullopt},
    {"blank", " \r\n\t\n", std::nullopt},
    {"bom_only", bom, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Heads, PlaylistDetection, testing::ValuesIn(detect_cases),
                         case_name<DetectCase>);

struct SafetyCase {
  // URI of the playlist that holds the entry. An empty string or one that is no URI means the
  // origin is unknown, which gets the same limits as a network playlist.
  const char *playlist;
  const char *entry;
  bool allowed;
};

TEST(PlaylistSafety, NetworkPlaylistsPointOnlyToTheNetwork) {
  const SafetyCase cases[] = {
      {"http://a.example/l.pls", "http://b.example/s", true},
      {"https://a.example/l.pls", "HTTPS://b.example/s", true},
      {"HTTP://a.example/l.pls", "icy://b.example/s", true},
      {"http://a.example/l.pls", "icyx://b.example/s", true},
      {"http://a.example/l.pls", "rtsp://b.example/s", true},
      {"http://a.example/l.pls", "rtsps://b.example/s", true},
      {"http://a.example/l.pls", "rtmp://b.example/s", true},
      {"http://a.example/l.pls", "rtmps://b.example/s", true},
      {"http://a.example/l.asx", "mms://b.example/s", true},
      {"http://a.example/l.asx", "mmsh://b.example/s", true},
      {"http://a.example/l.asx", "mmst://b.example/s", true},
      {"http://127.0.0.1:8000/l.pls", "http://127.0.0.1:8000/s", true},
      {"http://a.example/l.pls", "file:///home/me/tone.ogg", false},
      {"https://a.example/l.pls", "FILE:///etc/passwd", false},
      {"http://a.example/l.pls", "data:audio/mpeg;base64,AAAA", false},
      {"http://a.example/l.pls", "fd://0", false},
      {"http://a.example/l.pls", "smb://host/share/x.mp3", false},
      {"http://a.example/l.pls", "sftp://host/x.mp3", false},
      {"http://a.example/l.pls", "/etc/passwd", false},
      {"http://a.example/l.pls", "", false},
      {"", "file:///x.ogg", false},
      {"not a uri", "file:///x.ogg", false},
      {"", "http://b.example/s", true},
      {"file:///home/me/l.m3u", "file:///home/me/tone.ogg", true},
      {"FILE:///home/me/l.m3u", "http://b.example/s", true},
      {"file:///home/me/l.m3u", "fd://3", true},
      {"file:///home/me/l.m3u", "no scheme", false},
  };
  for (const SafetyCase &c : cases)
    EXPECT_EQ(playlist_may_open(c.playlist, c.entry), c.allowed) << c.playlist << " -> " << c.entry;
}

// Bodies built to be slow or deep. ctest's time-out is the only guard: a
// reader that blows up hangs the test.
TEST(PlaylistBounds, HostileBodiesEndQuickly) {
  // Drops the closing bracket and newline of the head, which leaves the playlist start tag open
  // for more attributes.
  std::string attributes = xspf_head.substr(0, xspf_head.size() - 2);
  // The current length serves as the attribute number. It grows with each round, so no name
  // repeats and the body is not rejected merely for a duplicate attribute.
  while (attributes.size() < playlist_max_bytes)
    attributes += " a" + std::to_string(attributes.size()) + "=\"\"";
  attributes += "><trackList><track><location>http://a/</location></track></trackList></playlist>";
  // Detection still has to name the kind of this body, while reading it gives no entries although
  // its one location is absolute.
  EXPECT_EQ(detect_playlist_kind(attributes), PlaylistKind::xspf);
  EXPECT_EQ(playlist_entries(attributes, web), Entries{});

  std::string namespaces = "<playlist";
  // Same growth as above, but each attribute declares a new namespace prefix, which a parser has
  // to track separately from ordinary attributes.
  while (namespaces.size() < playlist_max_bytes)
    namespaces += " xmlns:n" + std::to_string(namespaces.size()) + "='u'";
  namespaces += "/>";
  EXPECT_EQ(playlist_entries(namespaces, web), Entries{});

  std::string nested_xml;
  // One hundred thousand start tags that are never closed. A reader that recurses once per level
  // could run out of stack here.
  for (int i = 0; i < 100000; ++i) nested_xml += "<playlist>";
  EXPECT_EQ(playlist_entries(nested_xml, web), Entries{});

  std::string nested_asx = "<asx>";
  for (int i = 0; i < 100000; ++i) nested_asx += "<entry><ref href=\"x\">";
  // Refs count although their entries are never closed, so the 100000 relative ones resolve
  // against the base and reading stops exactly at the entry limit.
  EXPECT_EQ(playlist_entries(nested_asx, web).size(), playlist_max_entries);

  std::string references = "<asx><ref href=\"http://a/";
  // None of these openings has digits or a semicolon, so they remain plain text in a single entry.
  // Searching the rest of the value again for each of the 200000 would take quadratic time.
  for (int i = 0; i < 200000; ++i) references += "&#";
  references += "\"/>";
  EXPECT_EQ(playlist_entries(references, web).size(), 1u);

  // One line longer than the byte limit still counts as an entry. Only the number is checked, not
  // whether the text comes back whole.
  const std::string long_entry = "#EXTM3U\nhttp://a/" + std::string(playlist_max_bytes, 'x');
  EXPECT_EQ(playlist_entries(long_entry, web).size(), 1u);

  // Each /b/../.. goes down one level and up two. Going above the root has no effect, so however
  // many are added the path ends as a single slash.
  std::string dots = "#EXTM3U\nhttp://a";
  while (dots.size() < playlist_max_bytes) dots += "/b/../..";
  EXPECT_EQ(playlist_entries(dots, web), Entries{"http://a/"});

  // Each entry would repeat a base that long.
  const std::string long_base = "http://a/" + std::string(playlist_max_bytes / 2, 'b') + "/";
  // If this base were used, every short ref would grow to about half the byte limit, and thousands
  // of them would multiply that in memory.
  std::string based_asx = "<asx><base href=\"" + long_base + "\"/>";
  std::string based_xspf = "<playlist xml:base=\"" + long_base + "\"><trackList>";
  while (based_asx.size() < playlist_max_bytes) based_asx += "<ref href=\"x\"/>";
  while (based_xspf.size() < playlist_max_bytes)
    based_xspf += "<track><location>x</location></track>";
  based_xspf += "</trackList></playlist>";
  // The overlong base is treated as no base, so the relative x cannot be resolved, although the
  // playlist's own URI would have done. XSPF follows the same rule as ASX.
  EXPECT_EQ(playlist_entries(based_asx, web), Entries{});
  EXPECT_EQ(playlist_entries(based_xspf, web), Entries{});

  // None of the comments or CDATA sections ends. A reader that looked for the end again from every
  // opening would scan the rest of the body each time.
  std::string unclosed = "<asx>";
  while (unclosed.size() < playlist_max_bytes) unclosed += "<!-- <![CDATA[ <";
  EXPECT_EQ(playlist_entries(unclosed, web), Entries{});
}

TEST(PlaylistBounds, EntriesStopAtTheLimit) {
  std::string m3u = "#EXTM3U\n";
  std::string pls = "[playlist]\n";
  // Five entries beyond the limit, so the test sees the surplus cut off and not just a full list
  // accepted.
  for (size_t i = 0; i < playlist_max_entries + 5; ++i) {
    m3u += "http://a/" + std::to_string(i) + "\n";
    pls += "File" + std::to_string(i + 1) + "=http://a/" + std::to_string(i) + "\n";
  }
  for (const std::string &body : {m3u, pls}) {
    const Entries entries = playlist_entries(body, web);
    // ASSERT and not EXPECT, because front and back on an empty vector are undefined; a wrong size
    // leaves the test here.
    ASSERT_EQ(entries.size(), playlist_max_entries);
    EXPECT_EQ(entries.front(), "http://a/0");
    // The last kept entry is number limit minus one, which shows that the first entries are kept
    // and the later ones dropped.
    EXPECT_EQ(entries.back(), "http://a/" + std::to_string(playlist_max_entries - 1));
  }
}

// The limit in figures, so that raising the constant is seen.
TEST(PlaylistBounds, TenThousandEntriesAreKeptInEveryKind) {
  // Builds a body of 10001 entries numbered 0 to 10000, one more than is kept. The entry parameter
  // is generic because every lambda passed in has its own type.
  const auto body = [](const std::string &head, const std::string &tail, auto &&entry) {
    std::string text = head;
    for (int i = 0; i < 10001; ++i) text += entry(std::to_string(i));
    return text + tail;
  };
  const std::string bodies[] = {
      body("#EXTM3U\n", "", [](const std::string &n) { return "http://a/" + n + "\n"; }),
      body("[playlist]\n", "",
           [](const std::string &n) { return "File" + n + "=http://a/" + n + "\n"; }),
      body(xspf_head + "<trackList>", "</trackList></playlist>",
           [](const std::string &n) {
             return "<track><location>http://a/" + n + "</location></track>";
           }),
      body(
          "<asx>", "</asx>",
          [](const std::string &n) { return "<entry><ref href=\"http://a/" + n + "\"/></entry>"; }),
  };
  for (const std::string &text : bodies) {
    const Entries entries = playlist_entries(text, web);
    // The first 20 characters of the body tell which format failed, since the loop has no case
    // names.
    ASSERT_EQ(entries.size(), 10000u) << text.substr(0, 20);
    EXPECT_EQ(entries.front(), "http://a/0");
    EXPECT_EQ(entries.back(), "http://a/9999");
  }
}

// GLib keeps every string it interns for the life of the process: the
// schemes a hostile playlist makes up must not be among them.
TEST(PlaylistSafety, MadeUpSchemesAreNotKept) {
  std::string m3u = "#EXTM3U\n";
  // The mixed case matters: a scheme could be interned as written or in lower case, so the check
  // at the end looks for both spellings.
  for (int i = 0; i < 50; ++i) m3u += "Kaldo-Made-Up-" + std::to_string(i) + "://h/x\n";
  // Reads the same list repeatedly and requires all 50 entries each time, so the test cannot pass
  // just because the made-up schemes were thrown away while reading.
  for (int round = 0; round < 3; ++round) {
    const Entries entries = playlist_entries(m3u, web);
    ASSERT_EQ(entries.size(), 50u);
    for (const std::string &entry : entries) {
      EXPECT_FALSE(playlist_may_open(web, entry)) << entry;
      // Here the playlist's scheme is made up as well. It is not file, so the network limits apply
      // and the entry is refused, and this first argument must not be interned either.
      EXPECT_FALSE(playlist_may_open("kaldo-made-up-list://h/l", entry)) << entry;
    }
  }
  // Detection parses the scheme on its own path, so it gets a name used nowhere else; if that one
  // is found below, detection is the cause.
  EXPECT_EQ(detect_playlist_kind("Kaldo-Made-Up-Head://h/x\n"), PlaylistKind::m3u);
  // g_quark_try_string only looks a string up and returns 0 when it is not there. Using
  // g_quark_from_string would add the very string being tested. The table is shared by the whole
  // process, so these names must not be interned by another test in the same program.
  for (const char *scheme : {"kaldo-made-up-0", "kaldo-made-up-49", "Kaldo-Made-Up-0",
                             "kaldo-made-up-list", "kaldo-made-up-head"})
    EXPECT_EQ(g_quark_try_string(scheme), 0u) << scheme << " was interned";
}

}  // namespace
