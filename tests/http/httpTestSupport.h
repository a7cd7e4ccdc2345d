// Helpers shared by the HTTP tests.
#pragma once

#include <string>
#include <vector>

#include "base/qvStringList.h"

namespace qvtest {

using Lines = std::vector<std::string>;

inline qv::TqvStringList MakeList(const Lines& ALines) {
  qv::TqvStringList list;
  for (const auto& line : ALines) list.Add(line);
  return list;
}

}  // namespace qvtest
