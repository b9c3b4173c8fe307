// Helpers shared by the station-file tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station_file/station_file.h"
#include "station_file/station_xml.h"
#include "test_support.h"

// Found by argument-dependent lookup, so beside StationFields.
bool operator==(const StationFields &a, const StationFields &b);
void PrintTo(const StationFields &station, std::ostream *out);

namespace station_file_test {

// The window fixture, with the station file's memory of an unreadable file
// cleared the way a fresh start clears it.
class StationFileTest : public kaldo_test::StationWindowTest {
 protected:
  void SetUp() override;

  // A record as the reader makes one, with its row shown.
  Stream *add_record(const StationFields &fields);
  // Takes every record and row away, as if the program started again.
  void forget_stations();
  std::vector<StationFields> listed() const;
  // Names in the working directory, sorted.
  static std::vector<std::string> directory_entries(const std::string &dir = ".");
};

// A mount for the length of a test; umounted (lazily) when it goes.
class ScopedMount {
 public:
  ScopedMount() = default;
  ~ScopedMount();
  ScopedMount(const ScopedMount &) = delete;
  ScopedMount &operator=(const ScopedMount &) = delete;
  // False with a reason when this process may not mount.
  bool mount_tmpfs(const std::string &dir, const std::string &options, std::string *why);
  bool bind_read_only(const std::string &dir, std::string *why);

 private:
  std::vector<std::string> mounted_;
};

// A fresh folder on another file system than the working directory, for
// any user: a rename from one to the other fails (EXDEV). Removed when it
// goes.
class OtherFileSystemFolder {
 public:
  OtherFileSystemFolder() = default;
  ~OtherFileSystemFolder();
  OtherFileSystemFolder(const OtherFileSystemFolder &) = delete;
  OtherFileSystemFolder &operator=(const OtherFileSystemFolder &) = delete;
  // False with a reason when no such file system is at hand.
  bool make(std::string *why);
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<ScopedMount> mount_;
};

// Enters a directory and comes back when it goes.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string &dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir &) = delete;
  ScopedChdir &operator=(const ScopedChdir &) = delete;

 private:
  std::string previous_;
};

}  // namespace station_file_test
