#pragma once
// For the tests and fuzz targets only: the separator reduction done the slow
// and plain way, step after step over the whole text, to hold the single-pass
// routines against.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zarvo::model {

/// |text| reduced (same width, blank-padded) and the count of characters left.
inline std::pair<std::string, std::int32_t> modelReduce(std::string text) {
  // '=' and '>' are commas.
  std::replace(text.begin(), text.end(), '=', ',');
  std::replace(text.begin(), text.end(), '>', ',');
  // A gap of blanks only, with a word on each side, gets a comma.
  const auto isGap = [](char c) { return c == ' ' || c == ','; };
  for (std::size_t begin = 0; begin < text.size();) {
    if (!isGap(text[begin])) {
      ++begin;
      continue;
    }
    std::size_t end = begin;
    bool blanksOnly = true;
    while (end < text.size() && isGap(text[end])) {
      blanksOnly = blanksOnly && text[end] == ' ';
      ++end;
    }
    if (begin > 0 && end < text.size() && blanksOnly) text[begin] = ',';
    begin = end;
  }
  // Every blank goes; the rest closes up.
  std::string kept;
  for (char c : text) {
    if (c != ' ') kept += c;
  }
  const auto length = static_cast<std::int32_t>(kept.size());
  kept.resize(text.size(), ' ');
  return {kept, length};
}

}  // namespace zarvo::model
