// A station file that is a symbolic link stays one: saves land in the file
// it names, where its owner keeps it, and fail whole when they cannot.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flush_watch.h"
#include "station_file_test_support.h"

namespace {

using kaldo_test::file_exists;
using kaldo_test::read_file;
using kaldo_test::write_file;
using station_file_test::FlushWatch;
using station_file_test::OtherFileSystemFolder;
using station_file_test::resolved;
using station_file_test::ScopedMount;
using station_file_test::StationFileTest;
using Names = std::vector<std::string>;

const std::string golden = KALDO_STATION_FILE_GOLDEN;

mode_t mode_of(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string link_text(const std::string &path) {
  gchar *text = g_file_read_link(path.c_str(), nullptr);
  const std::string result = text != nullptr ? text : "(not a link)";
  g_free(text);
  return result;
}

std::string folder_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

using Links = std::vector<std::pair<std::string, std::string>>;

// Where the folder "lists" of the working directory is: there, or a link to
// a folder on another file system, where a rename from the working
// directory fails with EXDEV for any user; that one may be read-only too.
enum class Lists { here, elsewhere, elsewhere_read_only };

struct LinkCase {
  const char *name;
  // Made in this order: where each link stands and what it holds; a
  // leading "@" stands for the working directory's absolute path.
  Links links;
  // Where the list must land; it holds the old list before the save when
  // `exists`.
  std::string target;
  bool exists;
  Lists lists;
  // Why the save fails, or empty when it succeeds; for a read-only folder,
  // the test knows the reason from how it makes the folder read-only.
  std::string failure;
};

// `count` links in a row from the station file to lists/radio.xml.
Links chain_of(int count) {
  Links links = {{"KALDO.sumra", "lists/link-1"}};
  for (int i = 1; i < count - 1; ++i)
    links.push_back({"lists/link-" + std::to_string(i), "link-" + std::to_string(i + 1)});
  links.push_back({"lists/link-" + std::to_string(count - 1), "radio.xml"});
  return links;
}

const std::vector<LinkCase> link_cases = {
    {"plain file", {}, "KALDO.sumra", true, Lists::here, ""},
    {"relative link",
     {{"KALDO.sumra", "lists/radio.xml"}},
     "lists/radio.xml",
     true,
     Lists::here,
     ""},
    {"absolute link",
     {{"KALDO.sumra", "@/lists/radio.xml"}},
     "lists/radio.xml",
     true,
     Lists::here,
     ""},
    {"link to a link",
     {{"lists/current.xml", "radio.xml"}, {"KALDO.sumra", "lists/current.xml"}},
     "lists/radio.xml",
     true,
     Lists::here,
     ""},
    {"absolute link to a relative link elsewhere",
     {{"lists/current.xml", "../archive/radio.xml"}, {"KALDO.sumra", "@/lists/current.xml"}},
     "archive/radio.xml",
     true,
     Lists::here,
     ""},
    {"link through a linked folder",
     {{"conf", "lists"}, {"KALDO.sumra", "conf/radio.xml"}},
     "lists/radio.xml",
     true,
     Lists::here,
     ""},
    {"dangling link", {{"KALDO.sumra", "lists/new.xml"}}, "lists/new.xml", false, Lists::here, ""},
    {"dangling link into a missing folder",
     {{"KALDO.sumra", "gone/radio.xml"}},
     "gone/radio.xml",
     false,
     Lists::here,
     "No such file or directory"},
    {"link loop",
     {{"lists/a.xml", "b.xml"}, {"lists/b.xml", "a.xml"}, {"KALDO.sumra", "lists/a.xml"}},
     "lists/a.xml",
     false,
     Lists::here,
     "Too many levels of symbolic links"},
    {"link to itself",
     {{"KALDO.sumra", "KALDO.sumra"}},
     "KALDO.sumra",
     false,
     Lists::here,
     "Too many levels of symbolic links"},
    {"chain of 40 links, as many as the kernel follows", chain_of(40), "lists/radio.xml", true,
     Lists::here, ""},
    {"chain of 41 links", chain_of(41), "lists/radio.xml", false, Lists::here,
     "Too many levels of symbolic links"},
    // The new file is written beside the target, not beside the link.
    {"target on another file system",
     {{"KALDO.sumra", "lists/radio.xml"}},
     "lists/radio.xml",
     true,
     Lists::elsewhere,
     ""},
    {"target in a read-only folder on another file system",
     {{"KALDO.sumra", "lists/radio.xml"}},
     "lists/radio.xml",
     true,
     Lists::elsewhere_read_only,
     ""},
};

void PrintTo(const LinkCase &c, std::ostream *out) { *out << c.name; }

class StationFileLinkTest : public StationFileTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
    StationFileTest::SetUp();
    previous_mask_ = umask(022);
  }
  void TearDown() override {
    umask(previous_mask_);
    StationFileTest::TearDown();
  }

 private:
  mode_t previous_mask_ = 0;
};

TEST_P(StationFileLinkTest, SaveLandsInTheTargetAndTheLinkStays) {
  const LinkCase &c = GetParam();
  OtherFileSystemFolder elsewhere;
  if (c.lists == Lists::here) {
    ASSERT_EQ(mkdir("lists", 0755), 0);
  } else {
    std::string why;
    if (!elsewhere.make(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), "lists"), 0);
  }
  ASSERT_EQ(mkdir("archive", 0755), 0);
  const std::string old_list = read_file(golden + "/two-stations.sumra");
  if (c.exists) {
    write_file(c.target, old_list);
    ASSERT_EQ(chmod(c.target.c_str(), 0640), 0);
  }
  std::map<std::string, std::string> links;
  for (const auto &[where, text] : c.links) {
    const std::string held = text[0] == '@' ? scratch.path() + text.substr(1) : text;
    ASSERT_EQ(symlink(held.c_str(), where.c_str()), 0) << where;
    links[where] = held;
  }

  ScopedMount mount;
  std::string failure = c.failure;
  if (c.lists == Lists::elsewhere_read_only) {
    // Root writes into any folder whatever its mode; a read-only mount
    // stops root too. A new file written beside the link instead would
    // fail its rename with EXDEV, for root and any other user alike.
    if (geteuid() == 0) {
      std::string why;
      if (!mount.bind_read_only("lists", &why)) GTEST_SKIP() << why;
      failure = "Read-only file system";
    } else {
      ASSERT_EQ(chmod("lists", 0555), 0);
      failure = "Permission denied";
    }
  }

  // The reader follows the links as well.
  load_streams_from_xml();
  EXPECT_EQ(output.text(), c.exists ? "" : "Failed to parse the XML file\n");
  ASSERT_EQ(station_count(), c.exists ? 2 : 0);
  output.clear();

  std::vector<std::string> flushed;
  {
    FlushWatch watch;
    add_station("http://127.0.0.1:8000/new");
    flushed = watch.calls({resolved(scratch.path()), resolved(elsewhere.path())});
  }
  EXPECT_EQ(station_count(), c.exists ? 3 : 1);
  if (failure.empty()) {
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(read_file(c.target), format_station_file(listed()));
    EXPECT_EQ(mode_of(c.target), c.exists ? 0640u : 0644u);
    // The new file is flushed, renamed over the target, and then the folder
    // holding the target, so that the new name is on disk too.
    const std::string target = resolved(c.target);
    for (std::string &call : flushed) {
      const std::string temp = "flush file " + target + ".";
      if (call.rfind(temp, 0) == 0 && call.size() == temp.size() + 6) call = temp + "XXXXXX";
    }
    EXPECT_EQ(flushed, (Names{"flush file " + target + ".XXXXXX", "rename to " + target,
                              "flush folder " + folder_of(target)}));
  } else {
    EXPECT_EQ(output.text(), "Failed to save the station file: " + failure + "\n");
    if (c.exists) {
      EXPECT_EQ(read_file(c.target), old_list);
      EXPECT_EQ(mode_of(c.target), 0640u);
    }
  }
  for (const auto &[where, held] : links) EXPECT_EQ(link_text(where), held) << where;

  // Nothing else in any folder: no temporary file, nothing moved.
  std::map<std::string, std::set<std::string>> expected = {
      {".", {"archive", "lists"}}, {"lists", {}}, {"archive", {}}};
  for (const auto &link : links) expected[folder_of(link.first)].insert(base_of(link.first));
  if (c.exists || failure.empty()) expected[folder_of(c.target)].insert(base_of(c.target));
  for (const auto &[folder, names] : expected)
    EXPECT_EQ(directory_entries(folder), Names(names.begin(), names.end())) << folder;
}

INSTANTIATE_TEST_SUITE_P(Links, StationFileLinkTest, ::testing::ValuesIn(link_cases),
                         [](const ::testing::TestParamInfo<LinkCase> &param) {
                           std::string name;
                           for (const char *p = param.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The backup of an unreadable file stands beside the link, in the working
// directory; the new list goes to the file the link names.
TEST_F(StationFileTest, UnreadableFileBehindALinkIsKeptBesideTheLink) {
  ASSERT_EQ(mkdir("lists", 0755), 0);
  write_file("lists/radio.xml", "not a station file");
  ASSERT_EQ(chmod("lists/radio.xml", 0640), 0);
  ASSERT_EQ(symlink("lists/radio.xml", station_file_name), 0);
  load_streams_from_xml();
  EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
  output.clear();

  add_station("http://127.0.0.1:8000/new");
  EXPECT_EQ(output.text(), "Kept the unreadable station file as KALDO.sumra.unreadable\n");
  EXPECT_EQ(read_file("KALDO.sumra.unreadable"), "not a station file");
  EXPECT_EQ(mode_of("KALDO.sumra.unreadable"), 0640u);
  EXPECT_EQ(read_file("lists/radio.xml"), format_station_file(listed()));
  EXPECT_EQ(mode_of("lists/radio.xml"), 0640u);
  EXPECT_EQ(link_text(station_file_name), "lists/radio.xml");
  EXPECT_EQ(directory_entries(), (Names{station_file_name, "KALDO.sumra.unreadable", "lists"}));
  EXPECT_EQ(directory_entries("lists"), (Names{"radio.xml"}));
}

// A hard link is one file under two names: the replace gives the station
// file's name a new file, and the other name keeps the old one.
TEST_F(StationFileTest, HardLinkedFileKeepsTheOldListUnderItsOtherName) {
  const std::string old_list = read_file(golden + "/two-stations.sumra");
  write_file(station_file_name, old_list);
  ASSERT_EQ(link(station_file_name, "other-name.sumra"), 0);
  load_streams_from_xml();
  ASSERT_EQ(station_count(), 2);

  add_station("http://127.0.0.1:8000/new");
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(read_file(station_file_name), format_station_file(listed()));
  EXPECT_EQ(read_file("other-name.sumra"), old_list);
  EXPECT_FALSE(file_exists("KALDO.sumra.unreadable"));
  EXPECT_EQ(directory_entries(), (Names{station_file_name, "other-name.sumra"}));
}

}  // namespace
