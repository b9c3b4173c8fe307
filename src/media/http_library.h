// Which libsoup GStreamer's HTTP elements use in this process.
#pragma once

// Once a process, before the first HTTP element loads: makes libsoup 2.4
// resident, if it is installed and no libsoup is loaded yet.
void prepare_http_library();

// The parts of the choice that its tests reach:

enum class HttpLibraryChoice { leave_as_is, make_soup2_resident };

// What to do, given which libsoup is resident already.
HttpLibraryChoice choose_http_library(bool soup3_resident, bool soup2_resident);

// Whether a library of that soname is loaded in this process.
bool library_resident(const char *soname);

inline constexpr const char *soup3_soname = "libsoup-3.0.so.0";
inline constexpr const char *soup2_soname = "libsoup-2.4.so.1";
