// The station file's writer and reader: the exact bytes written, what comes
// back from them, and what the reader makes of files it did not write.
#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "station_file_test_support.h"

namespace {

using kaldo_test::read_file;
using kaldo_test::write_file;
using station_file_test::StationFileTest;

// Read after the fixture has moved to a scratch directory, so a path relative to the starting
// directory would not be found.
const std::string fixtures = KALDO_STATION_FILE_FIXTURES;
const std::string golden = KALDO_STATION_FILE_GOLDEN;

// Both strings hold characters that need escaping in XML, and the location adds a two-byte UTF-8
// letter. The golden file for two stations depends on these exact bytes.
const char *const tricky_url = "http://127.0.0.1:8000/a?b=1&c=\"2\"<";
const char *const tricky_location = "Z\xc3\xbcrich & <Bern>";

// Compares whole files for zero, one and two stations, so a change in indentation, attribute order
// or escaping shows up as well as a change in content.
TEST_F(StationFileTest, WriterMatchesGoldenFiles) {
  save_streams_to_xml();
  EXPECT_EQ(read_file(station_file_name), read_file(golden + "/no-stations.sumra"));

  // Goes through the window, which saves by itself. The add_record below touches just the list and
  // row, so it needs an explicit save.
  add_station("http://127.0.0.1:8000/stream");
  EXPECT_EQ(read_file(station_file_name), read_file(golden + "/one-station.sumra"));

  add_record({tricky_url, tricky_location, 47.376887, -8.541694});
  save_streams_to_xml();
  EXPECT_EQ(read_file(station_file_name), read_file(golden + "/two-stations.sumra"));
  EXPECT_EQ(output.text(), "");
}

// The same tree saved by libxml2's own indented file output gives the same
// bytes as the writer.
TEST_F(StationFileTest, WriterOutputIsTheLibraryIndentedOutput) {
  // Chosen for awkward output: text made of blanks alone, "]]>", a four-byte character, an empty
  // location, and numbers at the edges of "%f", where -1e6 becomes -1000000.000000 and 1e-7
  // becomes 0.000000.
  const std::vector<StationFields> stations = {
      {"http://127.0.0.1:8000/stream", "Unknown Location", 0.0, 0.0},
      {tricky_url, tricky_location, 47.376887, -8.541694},
      {" \t\n\r ", "  ]]> '\xe6\x9d\xb1\xe4\xba\xac' \xf0\x9f\x8e\xb5 \t\n\r", -1e6, 1e-7},
      {"http://127.0.0.1:8000/stream", "", 90.0, -180.0},
  };
  // Takes the first 0, 1, 2, 3 and 4 stations in turn, so that a root without children is compared
  // too.
  for (size_t count = 0; count <= stations.size(); ++count) {
    const std::vector<StationFields> list(stations.begin(), stations.begin() + count);
    xmlDoc *doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNode *root = xmlNewNode(nullptr, BAD_CAST "sumra");
    xmlDocSetRootElement(doc, root);
    xmlNewProp(root, BAD_CAST "version", BAD_CAST "1.2.0");
    for (const StationFields &s : list) {
      xmlNode *station = xmlNewChild(root, nullptr, BAD_CAST "station", nullptr);
      xmlNewProp(station, BAD_CAST "uri", BAD_CAST s.url.c_str());
      // xmlNewTextChild escapes & and < in the content, while xmlNewChild would read an & there as
      // the start of an entity reference.
      xmlNode *location =
          xmlNewTextChild(station, nullptr, BAD_CAST "location", BAD_CAST s.location.c_str());
      char lat[64], lon[64];
      // Writes a decimal point in any locale, unlike snprintf.
      g_ascii_formatd(lat, sizeof lat, "%f", s.latitude);
      g_ascii_formatd(lon, sizeof lon, "%f", s.longitude);
      xmlNewProp(location, BAD_CAST "lat", BAD_CAST lat);
      xmlNewProp(location, BAD_CAST "lon", BAD_CAST lon);
      xmlNewTextChild(station, nullptr, BAD_CAST "stream", BAD_CAST s.url.c_str());
    }
    ASSERT_GT(xmlSaveFormatFileEnc("by-library.sumra", doc, "UTF-8", 1), 0);
    xmlFreeDoc(doc);

    forget_stations();
    for (const StationFields &s : list) add_record(s);
    save_streams_to_xml();
    // The same bytes are expected along two paths: the save from the global list, and
    // format_station_file given the records directly.
    EXPECT_EQ(read_file(station_file_name), read_file("by-library.sumra")) << count << " stations";
    EXPECT_EQ(format_station_file(list), read_file("by-library.sumra"));
  }
}

// Written, then read at the next start: every station comes back as it was,
// its numbers to six decimals, in order, duplicates included.
TEST_F(StationFileTest, StationsSurviveASaveAndAStart) {
  // The first location is split after \xb8 because a hex escape runs on through hex digits, and
  // the b of "benhavn" is one.
  const std::vector<StationFields> written = {
      {"http://127.0.0.1:8000/\xc3\xa9t\xc3\xa9/\xe6\x9d\xb1\xe4\xba\xac",
       "K\xc3\xb8"
       "benhavn \xe2\x99\xab \xf0\x9f\x93\xbb",
       55.676098, 12.568337},
      {"  http://127.0.0.1:8000/blanks  ", "  blanks at both ends  ", -33.5, -70.25},
      {"http://127.0.0.1:8000/?a=1&b=2", "Tom & Jerry", 0.0, 0.0},
      {"http://127.0.0.1:8000/<tag>", "a < b > c", 1.0, 2.0},
      {"http://127.0.0.1:8000/\"quoted\"/'single'", "\"quoted\" 'single'", 3.0, 4.0},
      {"http://127.0.0.1:8000/\ttab\nnewline\rcr", "tab\tnewline\ncr\r", 5.0, 6.0},
      {"]]>", "]]>", 7.0, 8.0},
      {"http://127.0.0.1:8000/precise", "rounded", 1.23456789, -1.23456749},
      {"http://127.0.0.1:8000/dup", "same URL twice", 10.0, 20.0},
      {"http://127.0.0.1:8000/dup", "same URL twice", 10.0, 20.0},
      {"http://127.0.0.1:8000/empty-location", "", -90.0, 180.0},
  };
  for (const StationFields &s : written) add_record(s);
  save_streams_to_xml();
  // Stands for the end of the process: what is listed after the load can have come from the file
  // alone.
  forget_stations();
  load_streams_from_xml();

  std::vector<StationFields> expected = written;
  // Index 7 is the "precise" station. At six decimals 1.23456789 rounds up to 1.234568, while
  // -1.23456749 goes to -1.234567.
  expected[7].latitude = 1.234568;
  expected[7].longitude = -1.234567;
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(rows().size(), written.size());
  EXPECT_EQ(output.text(), "");
}

// One table of files the writer did not write, each with what start-up
// restores from it (nothing at all: the failure message).
TEST_F(StationFileTest, ReaderFixtureTable) {
  using Stations = std::vector<StationFields>;
  // An empty `restored` means the load fails as a whole, with the message and no stations. That
  // differs from a list that is present but has no entries.
  struct Case {
    const char *fixture;  // nullptr: no file at all
    std::optional<Stations> restored;
  };
  const std::string u = "http://127.0.0.1:8000/";
  // The addresses in numbers.sumra are the bare texts "1" to "4", so `u` is left out there. That
  // fixture is about how numbers are read: a decimal comma, surrounding blanks, trailing text,
  // signs, and 0.0 where there is no number.
  const Case cases[] = {
      {"other-root.sumra", Stations{{u + "one", "One", 1.5, 2.5}}},
      {"mixed-children.sumra",
       Stations{{u + "first", "First", 1.0, 2.0}, {u + "second", "Second", 3.0, 4.0}}},
      {"nested-station.sumra", Stations{{u + "top", "Top", 0.0, 0.0}}},
      {"stream-text-ignored.sumra", Stations{{u + "from-uri", "L", 0.0, 0.0}}},
      {"no-white-space.sumra", Stations{{u + "stream", "Unknown Location", 0.0, 0.0}}},
      {"missing-fields.sumra", Stations{{u + "from-stream", "No uri", 1.0, 1.0},
                                        {u + "empty-uri", "Empty uri", 2.0, 2.0},
                                        {u + "no-location", "Unknown Location", 0.0, 0.0},
                                        {u + "stream-only", "Unknown Location", 0.0, 0.0},
                                        {u + "no-lat", "No lat", 0.0, 5.5},
                                        {u + "no-lon", "No lon", 6.5, 0.0},
                                        {u + "other-name", "Place", 7.0, 8.0}}},
      {"numbers.sumra", Stations{{"1", "comma", 1.5, -2.25},
                                 {"2", "blanks and trailing text", 3.5, 4.5},
                                 {"3", "no number", 0.0, 0.0},
                                 {"4", "signs", -0.000001, 7.0}}},
      {"location-content.sumra",
       Stations{{u + "\xe2\x98\xba\t&", "a<b>cde\xe2\x98\xba&f", 0.0, 0.0}}},
      {"latin1.sumra", Stations{{u + "caf\xc3\xa9", "Caf\xc3\xa9 \xc2\xbd", 0.0, 0.0}}},
      {"doctype.sumra", Stations{{u + "doctype", "With a doctype", 1.0, 1.0}}},
      // Entities a file declares are never expanded.
      {"entity-expansion.sumra", std::nullopt},
      {"entity-in-attribute.sumra", std::nullopt},
      {"not-xml.sumra", std::nullopt},
      {"empty.sumra", std::nullopt},
      {"truncated.sumra", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case &c : cases) {
    const char *name = c.fixture != nullptr ? c.fixture : "(no file)";
    forget_stations();
    output.clear();
    // Removes the file of the previous case, without which the case with no fixture would read
    // that one again.
    unlink(station_file_name);
    if (c.fixture != nullptr) write_file(station_file_name, read_file(fixtures + "/" + c.fixture));
    // For the case without a file this is an empty string, which parse_station_file below must
    // reject just as the load does.
    const std::string before = read_file(station_file_name);
    const auto entries_before = directory_entries();

    load_streams_from_xml();

    if (c.restored) {
      EXPECT_EQ(output.text(), "") << name;
      EXPECT_EQ(listed(), *c.restored) << name;
    } else {
      EXPECT_EQ(output.text(), "Failed to parse the XML file\n") << name;
      EXPECT_TRUE(listed().empty()) << name;
    }
    EXPECT_EQ(rows().size(), listed().size()) << name;
    // The reader writes nothing.
    EXPECT_EQ(read_file(station_file_name), before) << name;
    // Catches a file left beside the station file, which comparing the contents alone would miss.
    EXPECT_EQ(directory_entries(), entries_before) << name;
    EXPECT_EQ(parse_station_file(before).has_value(), c.restored.has_value()) << name;
  }
}

// Nothing a file names is loaded: not its external DTD, not an external
// entity, whether on disk or on the network.
TEST_F(StationFileTest, ReaderLoadsNothingTheFileNames) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected, instead
  // of hanging the test.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname then reads it back for the
  // addresses in the cases.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The kernel completes connections into this queue without an accept, so an attempt made during
  // any case is still waiting there at the end.
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Had either file been loaded, its marker would turn up in a location.
  write_file("secret.txt", "SECRET-MARKER");
  write_file("secret.dtd", "<!ENTITY from_dtd \"SECRET-MARKER\">");

  const std::string head = "<?xml version=\"1.0\"?>\n";
  const std::string station =
      "<station uri=\"http://127.0.0.1:8000/s\"><location lat=\"1\" lon=\"2\">";
  struct Case {
    std::string file;
    bool parses;
  };
  // An external DTD that is named but not read does no harm, and neither does a reference to an
  // entity it might have declared. Entities declared in the file itself and then used make the
  // parse fail, parameter entities included. The XInclude element parses as an ordinary element
  // and its target is not read.
  const Case cases[] = {
      {head + "<!DOCTYPE sumra SYSTEM \"" + server + "/x.dtd\">\n<sumra>" + station +
           "L</location></station></sumra>\n",
       true},
      {head + "<!DOCTYPE sumra SYSTEM \"secret.dtd\">\n<sumra>" + station +
           "L&from_dtd;</location></station></sumra>\n",
       true},
      {head + "<!DOCTYPE sumra [<!ENTITY net SYSTEM \"" + server + "/e\">]>\n<sumra>" + station +
           "&net;</location></station></sumra>\n",
       false},
      {head + "<!DOCTYPE sumra [<!ENTITY file SYSTEM \"secret.txt\">]>\n<sumra>" + station +
           "&file;</location></station></sumra>\n",
       false},
      {head + "<!DOCTYPE sumra [<!ENTITY % p SYSTEM \"" + server + "/p\"> %p;]>\n<sumra>" +
           station + "L</location></station></sumra>\n",
       false},
      {head + "<sumra xmlns:xi=\"http://www.w3.org/2001/XInclude\">" + station +
           "<xi:include href=\"secret.txt\" parse=\"text\"/></location></station></sumra>\n",
       true},
  };
  for (const Case &c : cases) {
    forget_stations();
    output.clear();
    write_file(station_file_name, c.file);
    load_streams_from_xml();
    EXPECT_EQ(output.text(), c.parses ? "" : "Failed to parse the XML file\n") << c.file;
    // A refused file leaves the list empty, so this loop has something to check in the accepted
    // cases alone.
    for (const StationFields &s : listed()) {
      EXPECT_EQ(s.location.find("SECRET"), std::string::npos) << c.file;
      EXPECT_EQ(s.url, "http://127.0.0.1:8000/s");
    }
  }
  // Checked once after all the cases: a negative result means that the queue is empty.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the reader connected to " << server;
  close(listener);
}

// libxml2 holds a text node to 10,000,000 bytes when a file is read in
// pieces; the reader keeps that limit whatever it is given.
TEST_F(StationFileTest, TextOverTheParserLimitFailsAsAWhole) {
  // The two lengths lie on either side of the limit: 9,000,000 is below it and 10,485,760, which
  // is 10 * 1024 * 1024, is above.
  const auto file_with_location = [](size_t length) {
    return "<sumra><station uri=\"http://127.0.0.1:8000/long\"><location>" +
           std::string(length, 'x') + "</location></station></sumra>";
  };
  const auto under = parse_station_file(file_with_location(9000000));
  ASSERT_TRUE(under);
  EXPECT_EQ((*under)[0].location.size(), 9000000u);
  EXPECT_FALSE(parse_station_file(file_with_location(10485760)));
  write_file(station_file_name, file_with_location(10485760));
  // The same text through start-up: the file is refused whole, and the location is not cut to the
  // limit.
  load_streams_from_xml();
  EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
}

// Follows restored stations through another save: the two from the golden file have to come back
// out beside a third added in the window.
TEST_F(StationFileTest, RestoredRowsAreShown) {
  write_file(station_file_name, read_file(golden + "/two-stations.sumra"));
  load_streams_from_xml();
  // Widgets become mapped while the main loop runs, so the checks below need it to turn first.
  kaldo_test::pump_main_loop(50);
  ASSERT_EQ(rows().size(), 2u);
  for (GtkWidget *row : rows()) EXPECT_TRUE(gtk_widget_get_mapped(row));
  for (const Stream *stream : {station(0), station(1)}) {
    EXPECT_TRUE(gtk_widget_get_mapped(stream->play_button));
    EXPECT_TRUE(gtk_widget_get_mapped(stream->stop_button));
    // A restored station has no player yet; loading does not start playback.
    EXPECT_EQ(stream->pipeline, nullptr);
  }
  // The same file comes out of the next save.
  add_station("http://127.0.0.1:8000/third");
  forget_stations();
  load_streams_from_xml();
  ASSERT_EQ(station_count(), 3);
  // The parentheses keep the commas within the braces from being taken as separators of macro
  // arguments.
  EXPECT_EQ(listed()[1], (StationFields{tricky_url, tricky_location, 47.376887, -8.541694}));
  EXPECT_STREQ(station(2)->url, "http://127.0.0.1:8000/third");
}

TEST_F(StationFileTest, DeletingAStationRewritesTheFile) {
  add_station("http://127.0.0.1:8000/1");
  add_station("http://127.0.0.1:8000/2");
  add_station("http://127.0.0.1:8000/3");
  output.clear();
  // Takes the middle one, index 1, whose address ends in 2. The stations around it have to keep
  // their order, so the one ending in 3 moves up to index 1.
  delete_stream(nullptr, station(1));
  EXPECT_EQ(output.text(), "Deleting stream from URL: http://127.0.0.1:8000/2\n");
  const auto restored = parse_station_file(read_file(station_file_name));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, listed());
  ASSERT_EQ(restored->size(), 2u);
  EXPECT_EQ((*restored)[1].url, "http://127.0.0.1:8000/3");

  // Index 0 both times, because the second station moves up once the first is gone. Deleting the
  // last one leaves a file without stations, not a missing file.
  delete_stream(nullptr, station(0));
  delete_stream(nullptr, station(0));
  EXPECT_EQ(read_file(station_file_name), read_file(golden + "/no-stations.sumra"));
}

// Text that XML 1.0 cannot carry never reaches the file, however it got
// into a record: the file stays readable and keeps everything else.
TEST_F(StationFileTest, WriterDropsWhatTheFileCannotCarry) {
  // Control characters and the code points U+FFFE and U+FFFF are outside XML 1.0, but \x7f is
  // allowed and has to survive. The literals are split so that a following a or b is not taken
  // into the hex escape.
  add_record(
      {"http://127.0.0.1:8000/\x01"
       "a\x1b"
       "b\x7f",
       "\x0b"
       "loc\xef\xbf\xbe"
       "ation\xef\xbf\xbf",
       1.0, 2.0});
  // Here the bytes are not valid UTF-8: \xff and \xfe never occur in it, and the final \xc3 opens
  // a sequence that does not go on.
  add_record(
      {"http://127.0.0.1:8000/\xff\xfe"
       "bad-utf8\xc3",
       "ok\x08", 3.0, 4.0});
  save_streams_to_xml();
  const std::string file = read_file(station_file_name);
  // The character references are looked for too, since XML 1.0 forbids these characters even when
  // written as &#1;.
  for (const char *never :
       {"\x01", "\x1b", "\x0b", "\x08", "\xef\xbf\xbe", "\xef\xbf\xbf", "&#1;", "&#27;", "\xff"})
    EXPECT_EQ(file.find(never), std::string::npos) << "found " << never;
  const auto restored = parse_station_file(file);
  ASSERT_TRUE(restored);
  // Just the offending bytes go and their neighbours stay: \x01 a \x1b b \x7f comes back as
  // ab\x7f.
  EXPECT_EQ(*restored,
            (std::vector<StationFields>{{"http://127.0.0.1:8000/ab\x7f", "location", 1.0, 2.0},
                                        {"http://127.0.0.1:8000/bad-utf8", "ok", 3.0, 4.0}}));
}

// Restores the locale a test switches to.
class LocaleScope {
 public:
  // setlocale returns a pointer that a later call may overwrite, so the old name is copied into a
  // string before the switch.
  explicit LocaleScope(const char *name)
      : previous_(setlocale(LC_ALL, nullptr)), ok_(setlocale(LC_ALL, name) != nullptr) {}
  ~LocaleScope() { setlocale(LC_ALL, previous_.c_str()); }
  bool ok() const { return ok_; }

 private:
  // Has to stay declared before ok_: members are initialised in this order, and the name must be
  // read before the locale changes.
  std::string previous_;
  bool ok_;
};

TEST_F(StationFileTest, NumbersDoNotDependOnTheLocale) {
  const std::vector<StationFields> stations = {
      {"http://127.0.0.1:8000/1", "Berlin", 52.520008, 13.404954},
      {"http://127.0.0.1:8000/2", "south-west", -33.918861, -151.5},
      {"http://127.0.0.1:8000/3", "big", 1234567.25, 0.000001},
  };
  {
    // Lives to the end of this block, so that the last load below runs under the previous locale
    // again.
    LocaleScope comma("de_DE.UTF-8");
    if (!comma.ok())
      GTEST_FAIL() << "de_DE.UTF-8 is not available; run: sed -i 's/^# *\\(de_DE.UTF-8 "
                      "UTF-8\\)/\\1/' /etc/locale.gen && locale-gen";
    char probe[16];
    // Shows that the locale really is in force; if this still printed 1.5, the checks below would
    // prove nothing.
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale has no decimal comma";

    for (const StationFields &s : stations) add_record(s);
    save_streams_to_xml();
    const std::string file = read_file(station_file_name);
    // In six-decimal form 1234567.25 becomes 1234567.250000, with neither a decimal comma nor
    // digit grouping.
    EXPECT_NE(file.find("lat=\"52.520008\" lon=\"13.404954\""), std::string::npos) << file;
    EXPECT_NE(file.find("lat=\"1234567.250000\" lon=\"0.000001\""), std::string::npos) << file;

    // Read back under the comma locale...
    forget_stations();
    load_streams_from_xml();
    EXPECT_EQ(listed(), stations);
    // ...and a file with commas reads the same under it.
    write_file("comma.sumra", read_file(fixtures + "/numbers.sumra"));
    // Kept under a name of its own, so the station file saved above is still there for the load
    // after this block. A comma and a point both have to be read as decimals here: the first
    // station gives 1.5 and -2.25, the second 3.5.
    const auto with_commas = parse_station_file(read_file("comma.sumra"));
    ASSERT_TRUE(with_commas);
    EXPECT_EQ((*with_commas)[0].latitude, 1.5);
    EXPECT_EQ((*with_commas)[0].longitude, -2.25);
    EXPECT_EQ((*with_commas)[1].latitude, 3.5);
  }
  // The file written under the comma locale, read under C.
  forget_stations();
  load_streams_from_xml();
  EXPECT_EQ(listed(), stations);
  EXPECT_EQ(output.text(), "");
}

}  // namespace
