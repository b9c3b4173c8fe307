# A Debian package of the normal build: `cpack -G DEB` in the build directory
# makes kaldo-sumra_<version>-<revision>_<arch>.deb.

set(KALDO_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)

# The Debian changelog is the record of package versions: its newest entry
# must be for this upstream version, and gives the Debian revision.
file(STRINGS ${KALDO_DEBIAN_DIR}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^kaldo-sumra \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: no version in '${newest}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog is for ${CMAKE_MATCH_1}: "
                      "add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(KALDO_PACKAGE_MAINTAINER "KALDO Sumra developers <kaldo-sumra@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kaldo-sumra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KALDO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep a list of internet radio streams and play them")
set(CPACK_PACKAGE_DESCRIPTION
    "KALDO Sumra keeps a personal list of network radio streams (stations),
each known by its URL, in a small window: every station gets a row with a
Play and a Stop button, and any number of them can play at once. The list is
kept in an XML file in the working directory.

Playback goes through GStreamer: HTTP and HTTPS streams from Icecast and
SHOUTcast servers, HLS, local files, and the formats of the installed
GStreamer plugins.")

# The menu entry gets the installed binary's path at install time, from the
# prefix: install into the staging tree with DESTDIR, so that prefix is /usr
# and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The normal build carries debug information, with the build's paths in it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Libraries the binary links: computed by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# What is loaded at run time, which no linker sees. Depends: what it takes to
# hear an ordinary Icecast or SHOUTcast station.
# - plugins-base: playbin itself, Ogg, Vorbis, Opus.
# - plugins-good: the HTTP source, the ICY demuxer, MP3 and FLAC.
# - glib-networking: TLS for https:// streams, which many stations now are,
#   and ca-certificates, without which no station's certificate is trusted.
# - the sound output that playbin picks by itself: pulsesink, which PipeWire
#   serves too through its PulseAudio service, or ALSA without a sound
#   server. (PipeWire's own sink is never chosen automatically: no use here.)
# - libsoup: before 3.6.6 libsoup 3 can crash on a Stop while an HTTP stream
#   connects, and the program then loads libsoup 2.4 instead.
set(KALDO_RUNTIME_DEPENDS
    "gstreamer1.0-plugins-base"
    "gstreamer1.0-plugins-good"
    "glib-networking"
    "ca-certificates"
    "gstreamer1.0-pulseaudio | gstreamer1.0-alsa"
    "libsoup2.4-1 | libsoup-3.0-0 (>= 3.6.6)")
list(JOIN KALDO_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Recommends (installed by default): the rest of what the README promises to
# play: HLS, DASH, RTMP and AAC (bad), ASF/WMA streams (ugly), and the many
# formats of libav. Playback of the common stations works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav")
# Suggests: gst-launch-1.0 tells why a station stays silent (README,
# Troubleshooting); the program itself never runs it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gstreamer1.0-tools")

# What Debian wants beside the files that `cmake --install` puts in place:
# the copyright file, the changelog and a compressed manual page. lintian's
# one warning, initial-upload-closes-no-bugs (the changelog's only entry
# closes no ITP bug: the package is not uploaded to Debian), is overridden
# with that reason in packaging/debian/lintian-overrides.
find_program(KALDO_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/DebianDocs.cmake.in
               ${PROJECT_BINARY_DIR}/DebianDocs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/DebianDocs.cmake)

include(CPack)
