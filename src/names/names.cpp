#include "names/names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace zarvo {
namespace {

constexpr char kBlank = ' ';

// chknam's work copy. It is rewritten whole from NAMIN at every call, so nothing
// carries over; being one area is why calls must not overlap.
std::array<char, kNameWidth> NAM1;

}  // namespace

std::int32_t reduceSeparators(std::span<char> text) {
  // One pass with a write position that never overtakes the read position: a
  // comma is kept where it is read, and the comma that stands for a blank-only
  // gap is written only once the gap has ended, into space its blanks freed.
  std::size_t out = 0;
  bool wordBeforeGap = false;
  bool gapHasBlank = false;
  bool gapHasComma = false;
  for (const char read : text) {
    const char c = (read == '=' || read == '>') ? ',' : read;
    if (c == kBlank) {
      gapHasBlank = true;
      continue;
    }
    if (c == ',') {
      gapHasComma = true;
      text[out++] = c;
      continue;
    }
    // Only here is a gap known to be inner: a leading gap has no word before
    // it, and a trailing gap never reaches a word after it.
    if (wordBeforeGap && gapHasBlank && !gapHasComma) {
      text[out++] = ',';
    }
    text[out++] = c;
    wordBeforeGap = true;
    gapHasBlank = false;
    gapHasComma = false;
  }
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(out), text.end(), kBlank);
  return static_cast<std::int32_t>(out);
}

void chknam(std::span<const char, kNameWidth> NAMIN, std::span<char, kNameWidth> NAME,
            std::span<char, kExtWidth> EXT, std::span<const char, kDefaultExtWidth> EXTSTD,
            std::int32_t& baseLength) {
  // Taken before any output is written, in case the caller keeps the default
  // extension inside one of the output fields.
  std::array<char, kDefaultExtWidth> defaultExt;
  std::copy(EXTSTD.begin(), EXTSTD.end(), defaultExt.begin());

  std::copy(NAMIN.begin(), NAMIN.end(), NAM1.begin());
  const auto length = static_cast<std::size_t>(reduceSeparators(NAM1));

  const auto reducedBegin = NAM1.begin();
  const auto reducedEnd = reducedBegin + static_cast<std::ptrdiff_t>(length);
  const auto dot = std::find(reducedBegin, reducedEnd, '.');
  const auto base = static_cast<std::size_t>(dot - reducedBegin);

  std::fill(EXT.begin(), EXT.end(), kBlank);
  if (dot != reducedEnd && base + 1 < length) {
    const std::size_t extLength = std::min(kExtWidth, length - base - 1);
    std::copy_n(dot + 1, extLength, EXT.begin());
  } else {
    // No dot, or a dot with nothing behind it: the name gets the default.
    std::copy(defaultExt.begin(), defaultExt.end(), EXT.begin());
  }

  std::copy_n(reducedBegin, base, NAME.begin());
  std::fill(NAME.begin() + static_cast<std::ptrdiff_t>(base), NAME.end(), kBlank);
  baseLength = static_cast<std::int32_t>(base);
}

void rednam(std::span<const char> source, std::span<char> name, std::int32_t& reducedLength) {
  const std::size_t copied = std::min(source.size(), name.size());
  // memmove, because the caller may hand one field as both source and name. The
  // guard keeps empty fields, whose data may be null, away from it.
  if (copied > 0) {
    std::memmove(name.data(), source.data(), copied);
  }
  std::fill(name.begin() + static_cast<std::ptrdiff_t>(copied), name.end(), kBlank);
  reducedLength = reduceSeparators(name);
}

}  // namespace zarvo
