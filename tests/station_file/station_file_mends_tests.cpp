// Saves that fail or are cut short, and station files that cannot be read:
// the file on disk is always whole, and nothing unreadable is thrown away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "save_loop_lists.h"
#include "station_file_test_support.h"

extern char **environ;

namespace {

using kaldo_test::file_exists;
using kaldo_test::read_file;
using kaldo_test::write_file;
using station_file_test::ScopedChdir;
using station_file_test::ScopedMount;
using station_file_test::StationFileTest;
using Names = std::vector<std::string>;

const std::string golden = KALDO_STATION_FILE_GOLDEN;
const std::string fixtures = KALDO_STATION_FILE_FIXTURES;
const char *const failure_prefix = "Failed to save the station file: ";

mode_t mode_of(const char *path) {
  struct stat info {};
  return stat(path, &info) == 0 ? info.st_mode & 07777 : 0;
}

bool is_one_line_starting(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0 && text.find('\n') == text.size() - 1;
}

// Saves a large list again and again in a child process and kills it at
// random moments: after every kill the file is one of the two lists, whole.
TEST_F(StationFileTest, KilledSavesLeaveTheOldListOrTheNew) {
  const char *helper = std::getenv("KALDO_SAVE_LOOP");
  ASSERT_NE(helper, nullptr) << "KALDO_SAVE_LOOP names the helper binary";
  const int count = 2000;
  const std::string list_a = format_station_file(station_file_test::save_loop_list('a', count));
  const std::string list_b = format_station_file(station_file_test::save_loop_list('b', count));
  ASSERT_GT(list_a.size(), 200000u);

  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int held_a = 0, held_b = 0;
  const std::string count_text = std::to_string(count);

  for (int round = 0; round < 30; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char *argv[] = {const_cast<char *>(helper), const_cast<char *>(scratch.path().c_str()),
                    const_cast<char *>(count_text.c_str()), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, helper, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0) << "cannot start " << helper;

    pollfd ready{pipe_fds[0], POLLIN, 0};
    const bool started = poll(&ready, 1, 60000) == 1;
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe_fds[0]);
    ASSERT_TRUE(started) << "the helper did not start saving";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself";

    const std::string now = read_file(station_file_name);
    if (now == list_a)
      ++held_a;
    else if (now == list_b)
      ++held_b;
    else
      ADD_FAILURE() << "round " << round << ": the file holds neither list (" << now.size()
                    << " bytes)";
  }
  RecordProperty("held_a", held_a);
  RecordProperty("held_b", held_b);

  // A kill may leave a temporary file behind; it is never read as the
  // station file, nor taken for a backup.
  int leftovers = 0;
  for (const std::string &name : directory_entries()) {
    if (name == station_file_name) continue;
    EXPECT_EQ(name.rfind(std::string(station_file_name) + ".", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(station_file_name).size() + 7) << name;
    ++leftovers;
  }
  RecordProperty("temporary_files_left", leftovers);
  load_streams_from_xml();
  EXPECT_EQ(station_count(), count);
  EXPECT_EQ(output.text(), "");
}

TEST_F(StationFileTest, FullDiskKeepsTheOldFile) {
  ASSERT_EQ(mkdir("small", 0700), 0);
  ScopedMount mount;
  std::string why;
  if (!mount.mount_tmpfs("small", "size=64k", &why)) GTEST_SKIP() << why;
  ScopedChdir inside("small");
  const std::string old_file = read_file(golden + "/one-station.sumra");
  write_file(station_file_name, old_file);
  load_streams_from_xml();
  ASSERT_EQ(station_count(), 1);

  const int filler = open("filler", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(filler);

  add_station("http://127.0.0.1:8000/no-room");
  EXPECT_EQ(output.text(), std::string(failure_prefix) + "No space left on device\n");
  EXPECT_EQ(read_file(station_file_name), old_file);
  EXPECT_EQ(directory_entries(), (Names{station_file_name, "filler"}));
  EXPECT_EQ(station_count(), 2);
  EXPECT_EQ(rows().size(), 2u);

  // With room again, the next save writes the whole list.
  unlink("filler");
  output.clear();
  add_station("http://127.0.0.1:8000/room-again");
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(parse_station_file(read_file(station_file_name)), listed());
  EXPECT_EQ(station_count(), 3);
}

TEST_F(StationFileTest, ReadOnlyDirectoryKeepsTheOldFile) {
  ASSERT_EQ(mkdir("frozen", 0700), 0);
  const std::string old_file = read_file(golden + "/two-stations.sumra");
  write_file("frozen/KALDO.sumra", old_file);
  ScopedMount mount;
  std::string why;
  if (!mount.bind_read_only("frozen", &why)) GTEST_SKIP() << why;
  ScopedChdir inside("frozen");
  load_streams_from_xml();
  ASSERT_EQ(station_count(), 2);

  add_station("http://127.0.0.1:8000/new");
  EXPECT_EQ(output.text(), std::string(failure_prefix) + "Read-only file system\n");
  EXPECT_EQ(read_file(station_file_name), old_file);
  EXPECT_EQ(directory_entries(), (Names{station_file_name}));
  EXPECT_EQ(station_count(), 3);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(StationFileTest, SavesKeepTheFileMode) {
  const mode_t previous_mask = umask(022);
  for (const mode_t mode : {0600, 0640, 0664, 0444}) {
    write_file(station_file_name, read_file(golden + "/no-stations.sumra"));
    ASSERT_EQ(chmod(station_file_name, mode), 0);
    add_station("http://127.0.0.1:8000/mode");
    EXPECT_EQ(mode_of(station_file_name), mode) << std::oct << mode;
  }
  // A new file gets what the umask leaves of 0666.
  for (const mode_t mask : {022, 077, 002}) {
    unlink(station_file_name);
    umask(mask);
    add_station("http://127.0.0.1:8000/new");
    EXPECT_EQ(mode_of(station_file_name), 0666 & ~mask) << std::oct << mask;
  }
  umask(previous_mask);
  EXPECT_EQ(directory_entries(), (Names{station_file_name}));
  EXPECT_EQ(output.text(), "");
}

// The umask belongs to the whole process: saving a new file must never
// change it, not even for a moment, or a file another thread creates then
// gets a mode the umask forbids.
TEST_F(StationFileTest, SavesOfANewFileLeaveTheUmaskAlone) {
  const mode_t previous_mask = umask(022);
  add_record({"http://127.0.0.1:8000/new", "Unknown Location", 0.0, 0.0});
  std::atomic<bool> saving{true};
  std::atomic<int> created{0};
  std::atomic<int> escaped{0};
  std::atomic<mode_t> escaped_mode{0};
  std::thread creator([&] {
    while (saving) {
      const int fd = open("other-thread", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat info {};
      if (fstat(fd, &info) == 0 && (info.st_mode & 022) != 0) {
        escaped_mode = info.st_mode & 07777;
        ++escaped;
      }
      ++created;
      close(fd);
      unlink("other-thread");
    }
  });
  // A umask read by setting it stays changed for two system calls: it takes
  // thousands of saves for another thread to land in between.
  for (int save = 0; save < 5000 && escaped == 0; ++save) {
    unlink(station_file_name);
    save_streams_to_xml();
  }
  saving = false;
  creator.join();
  umask(previous_mask);
  EXPECT_EQ(escaped, 0) << "another thread's file got mode " << std::oct << escaped_mode;
  EXPECT_GT(created, 0);
  EXPECT_EQ(mode_of(station_file_name), 0644u);
  EXPECT_EQ(output.text(), "");
}

// Each file that cannot be read at start is kept, byte for byte and with its
// mode (also one the umask would narrow), before the first save of the run
// replaces it; later saves keep nothing more.
TEST_F(StationFileTest, UnreadableFileIsKeptBeforeTheFirstSave) {
  const std::vector<std::string> unreadable = {
      "KALDO stations:\nhttp://127.0.0.1:8000/stream\n",
      "",
      read_file(golden + "/two-stations.sumra").substr(0, 200),
      std::string("\0\xff\xfe<sumra/>\0", 12),
      read_file(fixtures + "/entity-expansion.sumra"),
  };
  const mode_t previous_mask = umask(022);
  for (const mode_t mode : {0640, 0664}) {
    for (const std::string &bytes : unreadable) {
      for (const std::string &name : directory_entries()) unlink(name.c_str());
      forget_stations();
      write_file(station_file_name, bytes);
      chmod(station_file_name, mode);
      load_streams_from_xml();
      ASSERT_EQ(output.text(), "Failed to parse the XML file\n");
      output.clear();

      add_station("http://127.0.0.1:8000/first");
      EXPECT_EQ(output.text(), "Kept the unreadable station file as KALDO.sumra.unreadable\n");
      EXPECT_EQ(read_file("KALDO.sumra.unreadable"), bytes);
      EXPECT_EQ(mode_of("KALDO.sumra.unreadable"), mode) << std::oct << mode;
      output.clear();
      add_station("http://127.0.0.1:8000/second");
      EXPECT_EQ(output.text(), "");
      EXPECT_EQ(read_file("KALDO.sumra.unreadable"), bytes);
      EXPECT_EQ(mode_of(station_file_name), mode) << std::oct << mode;
      EXPECT_EQ(parse_station_file(read_file(station_file_name)), listed());
      EXPECT_EQ(directory_entries(), (Names{station_file_name, "KALDO.sumra.unreadable"}));
    }
  }
  umask(previous_mask);
}

// An unreadable file that the user removes before the first Add leaves
// nothing to keep: that save and the next one only write the list.
TEST_F(StationFileTest, UnreadableFileRemovedBeforeTheFirstAddLeavesNoBackup) {
  for (const bool behind_a_link : {false, true}) {
    SCOPED_TRACE(behind_a_link ? "behind a link" : "plain file");
    ASSERT_EQ(system("rm -rf KALDO.sumra lists"), 0);
    forget_stations();
    output.clear();
    const char *const file = behind_a_link ? "lists/radio.xml" : station_file_name;
    if (behind_a_link) {
      ASSERT_EQ(mkdir("lists", 0755), 0);
      ASSERT_EQ(symlink(file, station_file_name), 0);
    }
    write_file(file, "not a station file");
    load_streams_from_xml();
    ASSERT_EQ(output.text(), "Failed to parse the XML file\n");
    output.clear();
    ASSERT_EQ(unlink(file), 0);

    for (const char *url : {"http://127.0.0.1:8000/first", "http://127.0.0.1:8000/second"}) {
      add_station(url);
      EXPECT_EQ(output.text(), "") << url;
      EXPECT_EQ(read_file(file), format_station_file(listed())) << url;
      EXPECT_EQ(directory_entries(),
                behind_a_link ? (Names{station_file_name, "lists"}) : (Names{station_file_name}))
          << url;
    }
    if (behind_a_link) {
      EXPECT_EQ(directory_entries("lists"), (Names{"radio.xml"}));
    }
  }
}

TEST_F(StationFileTest, EarlierBackupsAreNeverWrittenOver) {
  write_file("KALDO.sumra.unreadable", "first backup");
  write_file("KALDO.sumra.unreadable-2", "second backup");
  write_file(station_file_name, "third unreadable file");
  load_streams_from_xml();
  output.clear();
  add_station("http://127.0.0.1:8000/new");
  EXPECT_EQ(output.text(), "Kept the unreadable station file as KALDO.sumra.unreadable-3\n");
  EXPECT_EQ(read_file("KALDO.sumra.unreadable"), "first backup");
  EXPECT_EQ(read_file("KALDO.sumra.unreadable-2"), "second backup");
  EXPECT_EQ(read_file("KALDO.sumra.unreadable-3"), "third unreadable file");
}

// No backup, no save: the unreadable file stays where it was.
TEST_F(StationFileTest, SaveIsRefusedWhenTheBackupCannotBeMade) {
  ASSERT_EQ(mkdir("frozen", 0700), 0);
  write_file("frozen/KALDO.sumra", "not a station file");
  ScopedMount mount;
  std::string why;
  if (!mount.bind_read_only("frozen", &why)) GTEST_SKIP() << why;
  ScopedChdir inside("frozen");
  load_streams_from_xml();
  output.clear();

  add_station("http://127.0.0.1:8000/new");
  EXPECT_EQ(output.text(), std::string(failure_prefix) +
                               "the unreadable file could not be kept: Read-only file system\n");
  EXPECT_EQ(read_file(station_file_name), "not a station file");
  EXPECT_EQ(directory_entries(), (Names{station_file_name}));
  EXPECT_EQ(station_count(), 1);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StationFileTest, MissingFileIsCreatedByTheFirstAdd) {
  load_streams_from_xml();
  EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
  EXPECT_TRUE(rows().empty());
  output.clear();
  add_station("http://127.0.0.1:8000/stream");
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(read_file(station_file_name), read_file(golden + "/one-station.sumra"));
  EXPECT_EQ(directory_entries(), (Names{station_file_name}));
}

// Things in the station file's place that are not a readable file: start-up
// reports them, never hangs, and no save destroys them.
TEST_F(StationFileTest, WhatIsNoFileIsReportedAndKept) {
  {
    ASSERT_EQ(mkdir(station_file_name, 0700), 0);
    write_file("KALDO.sumra/inside", "kept");
    load_streams_from_xml();
    EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
    output.clear();
    add_station("http://127.0.0.1:8000/dir");
    EXPECT_TRUE(is_one_line_starting(output.text(), failure_prefix)) << output.text();
    EXPECT_EQ(read_file("KALDO.sumra/inside"), "kept");
    EXPECT_EQ(station_count(), 1);
    ASSERT_EQ(system("rm -rf KALDO.sumra"), 0);
  }
  {
    forget_stations();
    output.clear();
    ASSERT_EQ(mkfifo(station_file_name, 0600), 0);
    alarm(60);  // a blocking open or read would hang here: end the test instead
    load_streams_from_xml();
    alarm(0);
    EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
    output.clear();
    add_station("http://127.0.0.1:8000/fifo");
    EXPECT_TRUE(is_one_line_starting(output.text(), failure_prefix)) << output.text();
    struct stat info {};
    ASSERT_EQ(lstat(station_file_name, &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    unlink(station_file_name);
  }
}

// A file this user may not read. Root reads any file, so as root the read
// is made under another user's id.
TEST_F(StationFileTest, FileWithoutReadPermissionIsReported) {
  const std::string content = read_file(golden + "/one-station.sumra");
  write_file(station_file_name, content);
  ASSERT_EQ(chmod(station_file_name, 0), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(seteuid(65534), 0);
    load_streams_from_xml();
    ASSERT_EQ(seteuid(0), 0);
  } else {
    load_streams_from_xml();
  }
  EXPECT_EQ(output.text(), "Failed to parse the XML file\n");
  EXPECT_EQ(station_count(), 0);
  output.clear();

  // The next save either keeps the bytes first or is refused.
  add_station("http://127.0.0.1:8000/new");
  if (file_exists("KALDO.sumra.unreadable")) {
    chmod("KALDO.sumra.unreadable", 0600);
    EXPECT_EQ(read_file("KALDO.sumra.unreadable"), content);
  } else {
    EXPECT_TRUE(is_one_line_starting(output.text(), failure_prefix)) << output.text();
    chmod(station_file_name, 0600);
    EXPECT_EQ(read_file(station_file_name), content);
  }
}

}  // namespace
