// libsoup 3 before 3.6.6 (Debian 12 has 3.2.3) crashes on a streaming thread
// when a cancel, such as Stop on a station that is still connecting, lands
// between the response headers and the end of the request. GStreamer's HTTP
// elements use whichever libsoup is resident when they first load, and only
// otherwise load libsoup 3; libsoup 2.4 has no such race and plays the same
// streams. The two cannot share a process (each aborts on loading if it finds
// the other), so the choice is made once, before any HTTP element loads.
//
// libsoup 2.4 is taken whenever it is installed, even beside a fixed libsoup
// 3: asking libsoup 3 for its version means loading it, which would decide
// for it, here, or in a forked copy of this threaded process, where a
// library's constructors can wait forever for a lock another thread held at
// the fork.
#include "media/http_library.h"

#include <dlfcn.h>

HttpLibraryChoice choose_http_library(bool soup3_resident, bool soup2_resident) {
  if (soup3_resident || soup2_resident) return HttpLibraryChoice::leave_as_is;
  return HttpLibraryChoice::make_soup2_resident;
}

bool library_resident(const char *soname) {
  void *handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

void prepare_http_library() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  // Kept for the life of the process; without libsoup 2.4 installed nothing
  // changes, and GStreamer loads libsoup 3 as before.
  if (choose_http_library(library_resident(soup3_soname), library_resident(soup2_soname)) ==
      HttpLibraryChoice::make_soup2_resident)
    dlopen(soup2_soname, RTLD_NOW | RTLD_LOCAL);
}
