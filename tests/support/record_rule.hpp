#pragma once
// For the tests and fuzz targets only: what a line of the queue file becomes
// as a record, written out plainly to hold the reader and writer against.

#include <cstddef>
#include <string>

namespace zarvo::model {

inline constexpr std::size_t kRecordColumns = 200;

/// |line| as a record: padded with blanks to 200 columns, or, when longer,
/// without the blanks at its end beyond column 200.
inline std::string asRecord(std::string line) {
  if (line.size() < kRecordColumns) line.resize(kRecordColumns, ' ');
  while (line.size() > kRecordColumns && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace zarvo::model
