// The two lists that the kill test's helper saves in turn.
#pragma once

#include <string>
#include <vector>

#include "station_file/station_xml.h"

namespace station_file_test {

inline std::vector<StationFields> save_loop_list(char which, int count) {
  std::vector<StationFields> list;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    list.push_back({"http://127.0.0.1:8000/" + std::string(1, which) + "/" + n,
                    std::string(1, which) + " station " + n + " & some text to make it longer",
                    i * 0.001, -i * 0.002});
  }
  return list;
}

}  // namespace station_file_test
