// Careful handling of a file that a crash, a full disk or a thing in its
// place must never cost its content. Nothing here knows what the file holds.
#pragma once

#include <string>
#include <string_view>

// Replaces the file that path names, through any symbolic links, with data:
// written beside that file under a temporary name, flushed, and renamed over
// it, so that it always holds either the old content or the new, whole. A
// link stays a link; a dangling one gets the file it names. The file's mode
// is kept; a new file gets what the umask leaves of 0666. On failure the old
// file and no temporary file are left, and *error says why.
bool replace_file(const char *path, std::string_view data, std::string *error);

// The whole content of the file at path, read only if it is a regular file:
// a FIFO or a device in its place must not block or feed the program. On
// failure, *missing tells whether nothing is there, and *error why it
// cannot be read.
bool read_regular_file(const char *path, std::string *bytes, bool *missing, std::string *error);

// Keeps the bytes and mode of the file at path under "<path>.<suffix>", or
// that name with "-2", "-3", ... when it is taken: an earlier backup is
// never written over. The backup stands beside path even when path is a
// link, and is flushed. *kept_as is its name, or empty when nothing is at
// path to keep.
bool keep_backup(const char *path, const char *suffix, std::string *kept_as, std::string *error);
