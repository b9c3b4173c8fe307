// Station files made to hurt the reader: huge, deep, self-expanding,
// pointing elsewhere, badly encoded, or not files at all. Each must give
// either the rows of its well-formed stations or the parse-failure line, in
// bounded time, and its bytes must survive the first save of the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "station_file/station_file.h"
#include "test_support.h"
#include "window/station_rows.h"

namespace {

using kaldo_reliability::KnockCounter;
using kaldo_reliability::steady_seconds;
using kaldo_reliability::Watchdog;
using kaldo_reliability::WithoutPermissionOverride;
using kaldo_test::file_exists;
using kaldo_test::read_file;
using kaldo_test::StationWindowTest;
using kaldo_test::write_file;

// Compared with the whole captured output, newline included, so a second message printed beside it
// fails the test too.
constexpr const char *failure_line = "Failed to parse the XML file\n";
// No station in the table uses this URL, so finding it in the saved file proves that the added row
// was written.
constexpr const char *added_url = "http://127.0.0.1:9/added-after";

// Nothing is escaped, so entity references and broken bytes reach the document as given. The URI
// is written twice, as the attribute and as the stream's text, so a 10 MiB URI makes a document of
// over 20 MiB.
std::string station_xml(const std::string &uri, const std::string &location) {
  return "  <station uri=\"" + uri + "\">\n    <location lat=\"1.500000\" lon=\"-2.250000\">" +
         location + "</location>\n    <stream>" + uri + "</stream>\n  </station>\n";
}

// The prolog goes between the XML declaration and the root element, the only place where a DOCTYPE
// may stand. The encoding is always declared as UTF-8, which is what makes stray bytes in the body
// an error.
std::string station_document(const std::string &prolog, const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<sumra version=\"1.2.0\">\n" +
         body + "</sumra>\n";
}

std::string many_stations(int count) {
  std::string body;
  // A rough size per station, to save reallocations; the string still grows when the stations need
  // more.
  body.reserve(static_cast<size_t>(count) * 150);
  for (int i = 0; i < count; ++i)
    body += station_xml("http://127.0.0.1:9/s" + std::to_string(i), "L" + std::to_string(i));
  return station_document("", body);
}

// Opening and closing tags balance, so only the depth can be objected to: nested(2, "x") gives
// <n><n>x</n></n>.
std::string nested(int depth, const std::string &inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<n>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</n>";
  return text;
}

// Ten levels of ten: expanded, &lol9; is a thousand million "lol"s.
std::string billion_laughs_prolog() {
  std::string dtd = "<!DOCTYPE sumra [\n  <!ENTITY lol \"lol\">\n";
  for (int level = 1; level <= 9; ++level) {
    dtd += "  <!ENTITY lol" + std::to_string(level) + " \"";
    // Level 1 repeats the plain "lol" entity and level 2 repeats lol1. References inside an
    // entity's value are not expanded when it is declared, so the document stays small until
    // something uses &lol9;.
    const std::string previous = level == 1 ? "lol" : "lol" + std::to_string(level - 1);
    for (int i = 0; i < 10; ++i) dtd += "&" + previous + ";";
    dtd += "\">\n";
  }
  return dtd + "]>\n";
}

// The input must be valid UTF-8 for the conversion to succeed. UTF-16 text is full of zero bytes,
// so the result is copied by its reported size and not as a C string.
std::string utf16(const std::string &utf8, const char *encoding, bool bom) {
  gsize size = 0;
  gchar *converted = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), encoding, "UTF-8",
                               nullptr, &size, nullptr);
  std::string bytes(converted, size);
  g_free(converted);
  // Naming the byte order in the conversion yields no byte order mark, so it is put in front by
  // hand: FF FE for little-endian, FE FF otherwise.
  if (bom) bytes.insert(0, std::string(encoding) == "UTF-16LE" ? "\xff\xfe" : "\xfe\xff");
  return bytes;
}

// The name in the XML declaration and the real byte order are given separately, because a document
// with a mark may declare plain "UTF-16" while one without it names its order. The four-byte
// character in the location becomes a surrogate pair.
std::string utf16_document(const char *declared, const char *encoding, bool bom) {
  const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + declared +
                           "\"?>\n<sumra version=\"1.2.0\">\n" +
                           station_xml("http://127.0.0.1:9/z\xc3\xbcrich", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xbb") +
                           "</sumra>\n";
  return utf16(text, encoding, bom);
}

struct Station {
  std::string url;
  std::string location;
};

// What is put at the station file's path. For a directory or a FIFO the content function's result
// is not written anywhere.
enum class Kind { regular, directory, fifo };

// What a start with the file must give. Files that name entities may be
// refused or read without them; either way nothing they name is fetched.
enum class Outcome { rows, failure, rows_or_failure };

// One test case. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct HostileFile {
  const char *name;
  // The bytes of the file, given the port of a loopback listener that must
  // never be reached.
  std::function<std::string(int port)> content;
  Outcome outcome;
  int rows = 0;  // when it gives rows
  std::vector<Station> spot_checks{};  // stations at index 0, 1, ... and the last
  Kind kind = Kind::regular;
  // Applied to regular files only.
  mode_t mode = 0644;
};

// 10,485,760 bytes, well above the 9,000,000 that JustUnderTextLimit requires to be read.
std::string ten_mib_of(char c) { return std::string(10 * 1024 * 1024, c); }

// The documents are made by functions because the listener's port is known only once a test runs,
// and so that the big ones are not all in memory at once.
const std::vector<HostileFile> &hostile_files() {
  static const std::vector<HostileFile> files = {
      {"FiveThousandStations", [](int) { return many_stations(5000); }, Outcome::rows, 5000,
       {{"http://127.0.0.1:9/s0", "L0"}, {"http://127.0.0.1:9/s1", "L1"},
        {"http://127.0.0.1:9/s4999", "L4999"}}},
      {"HundredThousandStations", [](int) { return many_stations(100000); }, Outcome::rows, 100000,
       {{"http://127.0.0.1:9/s0", "L0"}, {"http://127.0.0.1:9/s1", "L1"},
        {"http://127.0.0.1:9/s99999", "L99999"}}},
      {"TenMegabyteLocation",
       [](int) {
         // The short station comes first, so a reader that gives up on the long one must also drop
         // a row it has already seen.
         return station_document("", station_xml("http://127.0.0.1:9/a", "short") +
                                         station_xml("http://127.0.0.1:9/b", ten_mib_of('x')));
       },
       Outcome::rows_or_failure, 2, {{"http://127.0.0.1:9/a", "short"}, {"http://127.0.0.1:9/b", ten_mib_of('x')}}},
      {"JustUnderTextLimit",
       [](int) {
         return station_document("",
                                 station_xml("http://127.0.0.1:9/b", std::string(9000000, 'y')));
       },
       Outcome::rows, 1, {{"http://127.0.0.1:9/b", std::string(9000000, 'y')}}},
      {"TenMegabyteUri",
       [](int) { return station_document("", station_xml("http://h/" + ten_mib_of('u'), "L")); },
       Outcome::failure},
      {"TenThousandNestedElements",
       [](int) {
         // The deep part lies between two good stations; neither may appear, since a failed read
         // must leave no rows.
         return station_document("", station_xml("http://127.0.0.1:9/a", "A") +
                                         nested(10000, "") +
                                         station_xml("http://127.0.0.1:9/b", "B"));
       },
       Outcome::failure},
      {"TenThousandNestedInLocation",
       [](int) {
         return station_document("", station_xml("http://127.0.0.1:9/a", nested(10000, "deep")));
       },
       Outcome::failure},
      {"BillionLaughsInText",
       [](int) {
         return station_document(billion_laughs_prolog(),
                                 station_xml("http://127.0.0.1:9/a", "&lol9;"));
       },
       Outcome::failure},
      {"BillionLaughsInAttribute",
       [](int) {
         // The reference lands in the attribute and, through station_xml, in the stream's text as
         // well.
         return station_document(billion_laughs_prolog(),
                                 station_xml("http://127.0.0.1:9/&lol9;", "L"));
       },
       Outcome::failure},
      {"ExternalEntityFile",
       [](int) {
         // If the file is accepted, the reference must vanish from the location, leaving
         // "beforeafter".
         return station_document("<!DOCTYPE sumra [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n",
                                 station_xml("http://127.0.0.1:9/a", "before&xxe;after"));
       },
       Outcome::rows_or_failure, 1, {{"http://127.0.0.1:9/a", "beforeafter"}}},
      {"ExternalEntityLoopback",
       [](int port) {
         return station_document("<!DOCTYPE sumra [<!ENTITY net SYSTEM \"http://127.0.0.1:" +
                                     std::to_string(port) + "/entity\">]>\n",
                                 station_xml("http://127.0.0.1:9/a", "before&net;after"));
       },
       Outcome::rows_or_failure, 1, {{"http://127.0.0.1:9/a", "beforeafter"}}},
      {"ExternalParameterEntityLoopback",
       [](int port) {
         // The parameter entity is used inside the DTD itself, so a parser that loads such
         // entities would connect although the body names none.
         return station_document("<!DOCTYPE sumra [<!ENTITY % pe SYSTEM \"http://127.0.0.1:" +
                                     std::to_string(port) + "/pe\"> %pe;]>\n",
                                 station_xml("http://127.0.0.1:9/a", "plain"));
       },
       Outcome::rows_or_failure, 1, {{"http://127.0.0.1:9/a", "plain"}}},
      {"ExternalDtdLoopback",
       [](int port) {
         return station_document("<!DOCTYPE sumra SYSTEM \"http://127.0.0.1:" +
                                     std::to_string(port) + "/dtd\">\n",
                                 station_xml("http://127.0.0.1:9/a", "plain"));
       },
       Outcome::rows_or_failure, 1, {{"http://127.0.0.1:9/a", "plain"}}},
      {"InvalidUtf8",
       [](int) {
         // C3 starts a two-byte sequence but 28 cannot continue one, and FF and FE never occur in
         // UTF-8.
         return station_document("", station_xml("http://127.0.0.1:9/a", "caf\xc3\x28 \xff\xfe"));
       },
       Outcome::failure},
      {"Utf16LittleEndianWithBom",
       [](int) { return utf16_document("UTF-16", "UTF-16LE", true); }, Outcome::rows, 1,
       {{"http://127.0.0.1:9/z\xc3\xbcrich", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xbb"}}},
      {"Utf16BigEndianWithoutBom",
       [](int) { return utf16_document("UTF-16BE", "UTF-16BE", false); }, Outcome::rows, 1,
       {{"http://127.0.0.1:9/z\xc3\xbcrich", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xbb"}}},
      {"Directory", [](int) { return std::string(); }, Outcome::failure, 0, {}, Kind::directory},
      {"Fifo", [](int) { return std::string(); }, Outcome::failure, 0, {}, Kind::fifo},
      {"UnreadableByPermissions",
       [](int) { return station_document("", station_xml("http://127.0.0.1:9/a", "secret")); },
       Outcome::failure, 0, {}, Kind::regular, 0000},
  };
  return files;
}

class HostileFileTest : public StationWindowTest,
                        public ::testing::WithParamInterface<HostileFile> {};

// lstat does not follow links, so a symbolic link left at the path is not taken for its target. A
// missing path gives 0, which matches no file type.
mode_t file_type(const char *path) {
  struct stat info {};
  return lstat(path, &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

int count_of(const std::string &text, const std::string &needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Starts the program's window on the hostile file, checks rows or failure, then adds a station to
// force a save and checks what became of the file.
TEST_P(HostileFileTest, ReadsItsStationsOrFailsAndKeepsItsBytes) {
  const HostileFile &file = GetParam();
  // Five minutes and more under AddressSanitizer, whose job here is memory
  // errors, not scale: the five thousand stations take the same paths.
  if (file.rows > 5000 && kaldo_reliability::sanitized_build())
    GTEST_SKIP() << "too slow under AddressSanitizer";
  // Must exist before the content is made, which embeds its port, and lives to the end so that
  // connections during the save count too.
  KnockCounter listener;
  const std::string bytes = file.content(listener.port());
  switch (file.kind) {
    case Kind::regular:
      write_file(station_file_name, bytes);
      // The mode is set after writing, since mode 0000 could keep the test itself from writing the
      // bytes.
      ASSERT_EQ(chmod(station_file_name, file.mode), 0);
      break;
    case Kind::directory:
      ASSERT_EQ(mkdir(station_file_name, 0755), 0);
      break;
    case Kind::fifo:
      // Nobody opens the writing end, so a plain blocking open for reading would never return.
      ASSERT_EQ(mkfifo(station_file_name, 0644), 0);
      break;
  }

  {
    // Permissions must bind even when the tests run as root.
    WithoutPermissionOverride as_a_user;
    Watchdog guard(std::string("reading ") + file.name, std::chrono::seconds(300));
    // Start-up as the program does it, in a window of its own.
    gtk_widget_destroy(window);
    const double start = steady_seconds();
    window = show_station_window();
    kaldo_test::pump_main_loop(0);
    const double seconds = steady_seconds() - start;
    std::cout << "[ figures  ] " << file.name << ": " << bytes.size() << " bytes, "
              << station_count() << " rows, start-up read and shown in " << seconds << " s\n";
    RecordProperty("startup_seconds", std::to_string(seconds));
  }

  // Silence is the only sign of success: any printed line sends the test down the failure branch,
  // which demands exactly the failure line.
  const bool parsed = output.text().empty();
  if (file.outcome == Outcome::rows) {
    EXPECT_TRUE(parsed) << output.text();
  } else if (file.outcome == Outcome::failure) {
    EXPECT_EQ(output.text(), failure_line);
  }
  if (parsed) {
    // Fatal on purpose, because the lookups below index stations by the expected count.
    ASSERT_EQ(station_count(), file.rows);
    // Rows exist only near the view; the window holds exactly those, and
    // every station's row can be had.
    EXPECT_EQ(static_cast<int>(rows().size()), station_rows_built());
    EXPECT_LE(station_rows_built(), file.rows);
    if (file.rows > 0) {
      EXPECT_GT(station_rows_built(), 0);
    }
    for (size_t i = 0; i < file.spot_checks.size(); ++i) {
      // The last check always looks at the last row: three checks on 5000 rows look at 0, 1 and
      // 4999, and a single check on one row looks at 0.
      Stream *stream =
          station(i + 1 == file.spot_checks.size() ? file.rows - 1 : static_cast<int>(i));
      EXPECT_EQ(stream->url, file.spot_checks[i].url);
      EXPECT_EQ(stream->location, file.spot_checks[i].location);
      // Restoring a station must not start playing it.
      EXPECT_EQ(stream->pipeline, nullptr);
      GtkWidget *row = station_row_of(stream);
      ASSERT_NE(row, nullptr);
      EXPECT_TRUE(gtk_widget_get_visible(row));
    }
    for (GtkWidget *row : rows()) {
      if (!gtk_widget_get_visible(row)) {
        ADD_FAILURE() << "a restored row is hidden";
        // One report is enough; thousands of hidden rows would flood the log.
        break;
      }
    }
  } else {
    // For files that may go either way, this is where the message is first checked.
    EXPECT_EQ(output.text(), failure_line);
    EXPECT_EQ(station_count(), 0);
    EXPECT_TRUE(rows().empty());
  }
  EXPECT_EQ(listener.connections(), 0) << "the reader reached out to the loopback listener";

  // The first save of the run: a readable file is rewritten from its rows;
  // an unreadable one is kept, as it was, before anything replaces it.
  output.clear();
  {
    WithoutPermissionOverride as_a_user;
    Watchdog guard(std::string("saving after ") + file.name, std::chrono::seconds(300));
    add_station(added_url);
  }
  ASSERT_EQ(station_count(), (parsed ? file.rows : 0) + 1);

  if (parsed) {
    const std::string saved = read_file(station_file_name);
    // The trailing space keeps closing tags out of the count. Five thousand restored stations must
    // give 5001 here.
    EXPECT_EQ(count_of(saved, "<station "), file.rows + 1);
    EXPECT_NE(saved.find(added_url), std::string::npos);
    // Text typical of /etc/passwd; finding it would mean that the external entity's content was
    // read and then saved.
    EXPECT_EQ(saved.find("root:"), std::string::npos);
    return;
  }
  switch (file.kind) {
    case Kind::regular: {
      const std::string backup = std::string(station_file_name) + ".unreadable";
      // Either place will do: the bytes moved to the backup, or the original left untouched
      // because the save did not go through.
      const bool kept = (file_exists(backup) && read_file(backup) == bytes) ||
                        read_file(station_file_name) == bytes;
      EXPECT_TRUE(kept) << "the unreadable file's bytes are gone";
      break;
    }
    case Kind::directory:
      // The save must not have replaced the directory with a regular file.
      EXPECT_EQ(file_type(station_file_name), static_cast<mode_t>(S_IFDIR));
      break;
    case Kind::fifo:
      EXPECT_EQ(file_type(station_file_name), static_cast<mode_t>(S_IFIFO));
      break;
  }
  EXPECT_EQ(listener.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, ::testing::ValuesIn(hostile_files()),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
