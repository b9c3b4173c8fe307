// Which libsoup GStreamer's HTTP elements use in this process.
#pragma once

#include <optional>

// Once a process, before the first HTTP element loads: makes libsoup 2.4
// resident unless the installed libsoup 3 is a fixed one.
void prepare_http_library();

// The parts of the choice that its tests reach:

struct LibraryVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
};

// Whether that libsoup 3 release survives a cancel that lands between the
// response headers and the end of the request (3.6.6, 3.7.1 and later).
bool soup3_survives_early_cancel(const LibraryVersion &version);

enum class HttpLibraryChoice { leave_as_is, make_soup2_resident };

// What to do, given which libsoup is resident already and the installed
// libsoup 3's version, if one is installed and answered.
HttpLibraryChoice choose_http_library(bool soup3_resident, bool soup2_resident,
                                      const std::optional<LibraryVersion> &installed_soup3);

// The installed libsoup 3's version, asked in a child process so that it is
// never loaded into this one; nothing when none is installed or it did not
// answer.
std::optional<LibraryVersion> installed_soup3_version();

// Whether a library of that soname is loaded in this process.
bool library_resident(const char *soname);

inline constexpr const char *soup3_soname = "libsoup-3.0.so.0";
inline constexpr const char *soup2_soname = "libsoup-2.4.so.1";
