// libFuzzer target for the station-file reader. Whatever it reads must also
// survive the writer: written out, the stations read back the same, and a
// second write gives the same bytes.
#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "station_file/station_xml.h"

namespace {

void ignore_xml_error(void *, const char *, ...) {}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "station file fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Thousands of parse errors a second are not worth printing.
  xmlSetGenericErrorFunc(nullptr, ignore_xml_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto stations =
      parse_station_file(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!stations) return 0;

  const std::string written = format_station_file(*stations);
  const auto again = parse_station_file(written);
  if (!again) fail("the writer's output does not parse");
  if (again->size() != stations->size()) fail("the writer's output holds other stations");
  for (size_t i = 0; i < stations->size(); ++i) {
    if ((*again)[i].url != (*stations)[i].url) fail("a URL changed on its way back");
    if ((*again)[i].location != (*stations)[i].location) fail("a location changed on its way back");
  }
  if (format_station_file(*again) != written) fail("writing again gave other bytes");
  return 0;
}
