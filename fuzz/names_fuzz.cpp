// reduceSeparators, rednam and chknam against the plain model of the
// reduction, on texts and field widths the fuzzer chooses.
//
// Input: byte 0 is the width of the name field (0 to 255), byte 1 holds
// flags (bit 0: source and name are one field; bit 1: map each byte onto
// the characters that matter, so that separators come up densely); the rest
// is the source text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "names/names.hpp"
#include "reduction_model.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

std::string fitted(const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t width = data[0];
  const bool sameField = data[1] & 1;
  const bool dense = data[1] & 2;
  std::string source(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (dense) {
    static constexpr char kAlphabet[] = " ,=>.a\t ";
    for (char& c : source) c = kAlphabet[static_cast<unsigned char>(c) % 8];
  }

  // The reduction itself, on the whole text; a second one changes nothing.
  const auto [expected, expectedLength] = zarvo::model::modelReduce(source);
  std::string reduced = source;
  check(zarvo::reduceSeparators(reduced) == expectedLength, "reduceSeparators length");
  check(reduced == expected, "reduceSeparators text");
  check(zarvo::reduceSeparators(reduced) == expectedLength, "reduceSeparators again, length");
  check(reduced == expected, "reduceSeparators again, text");

  // rednam: the source cut or padded to the field, then reduced there.
  const auto [field, fieldLength] = zarvo::model::modelReduce(fitted(source, width));
  std::vector<char> name(width, '#');
  std::int32_t length = -1;
  if (sameField) {
    name.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min(width, source.size())));
    name.resize(width, ' ');
    zarvo::rednam(std::span<const char>(name), name, length);
  } else {
    zarvo::rednam(source, name, length);
  }
  check(length == fieldLength, "rednam length");
  check(std::string(name.begin(), name.end()) == field, "rednam field");

  // chknam: the 200-column reduction split at its first dot.
  const std::string namin = fitted(source, 200);
  const auto [work, workLength] = zarvo::model::modelReduce(namin);
  const std::size_t used = static_cast<std::size_t>(workLength);
  const std::size_t dot = work.find('.');
  const bool split = dot < used;
  const std::size_t base = split ? dot : used;
  const std::string ext = split && dot + 1 < used ? fitted(work.substr(dot + 1, used - dot - 1), 5) : "lst  ";
  char outName[200];
  char outExt[5];
  std::fill(std::begin(outName), std::end(outName), '#');
  std::fill(std::begin(outExt), std::end(outExt), '#');
  std::int32_t baseLength = -1;
  zarvo::chknam(std::span<const char, 200>(namin.data(), 200), outName, outExt,
                std::span<const char, 3>("lst", 3), baseLength);
  check(baseLength == static_cast<std::int32_t>(base), "chknam base length");
  check(std::string(outName, 200) == fitted(work.substr(0, base), 200), "chknam name");
  check(std::string(outExt, 5) == ext, "chknam extension");
  return 0;
}
