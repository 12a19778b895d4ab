#include "names/names.hpp"
#include "reduction_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kWidth = 200;

std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

struct Split {
  std::string name;
  std::string ext;
  std::int32_t length;
};

// Every output starts as junk, so a field the routine forgets to write or pad
// shows up.
Split runChknam(const std::string& text, const std::string& extstd = "lst") {
  const std::string namin = padded(text, kWidth);
  std::array<char, kWidth> name;
  name.fill('#');
  std::array<char, 5> ext;
  ext.fill('#');
  std::int32_t length = -1;
  zarvo::chknam(std::span<const char, kWidth>(namin.data(), kWidth), name, ext,
                std::span<const char, 3>(extstd.data(), 3), length);
  return {std::string(name.begin(), name.end()), std::string(ext.begin(), ext.end()), length};
}

TEST(Chknam, EdgeCases) {
  struct Case {
    std::string namin;
    std::string extstd;
    std::string name;  // without its trailing blanks
    std::string ext;   // all five characters
    std::int32_t length;
  };
  const std::string q195(195, 'q');
  const std::vector<Case> kCases = {
      {"zarvo_batch", "lst", "zarvo_batch", "lst  ", 11},  // the runner's own call
      {"abc.de", "lst", "abc", "de   ", 3},                // extension padded to five
      {".abc", "lst", "", "abc  ", 0},                     // dot first: empty base name
      {"abc.", "lst", "abc", "lst  ", 3},                  // dot last: default extension
      {".", "lst", "", "lst  ", 0},                        // dot alone: both rules at once
      {"a.b.c", "lst", "a", "b.c  ", 1},                   // only the first dot splits
      {"a.bcdefgh", "lst", "a", "bcdef", 1},               // extension cut to five
      {"ab  cd", "lst", "ab,cd", "lst  ", 5},              // blank-only gap: exactly one comma
      {"ab , cd", "lst", "ab,cd", "lst  ", 5},             // a comma in the gap adds none
      {"ab, cd", "lst", "ab,cd", "lst  ", 5},              //   ... whether first
      {"ab ,cd", "lst", "ab,cd", "lst  ", 5},              //   ... or last in the gap
      {"ab=cd", "lst", "ab,cd", "lst  ", 5},               // '=' is a comma
      {"ab,,  cd", "lst", "ab,,cd", "lst  ", 6},           // every comma of a gap stays
      {"ab,x  cd", "lst", "ab,x,cd", "lst  ", 7},          // a comma in another gap counts not
      {"a > b.txt", "lst", "a,b", "txt  ", 3},             // '>' is a comma too
      {"file = data.dat", "lst", "file,data", "dat  ", 9},
      {"  abc  ", "lst", "abc", "lst  ", 3},  // outer blanks leave no comma
      {",abc", "lst", ",abc", "lst  ", 4},    // a leading comma stays
      {"abc,", "lst", "abc,", "lst  ", 4},    // a trailing comma stays
      {"x .y", "lst", "x,", "y    ", 2},      // the comma lands in the base name
      {"x. y", "lst", "x", ",y   ", 1},       //   ... or in the extension
      {", , ,", "lst", ",,,", "lst  ", 3},    // no word: only the blanks go
      {"=>=", "lst", ",,,", "lst  ", 3},      // no word, no blank
      {std::string(kWidth, 'q'), "lst", std::string(kWidth, 'q'), "lst  ", 200},
      {q195 + ".bcde", "lst", q195, "bcde ", 195},                    // every position used, with a dot
      {"a" + std::string(198, ' ') + "b", "lst", "a,b", "lst  ", 3},  // 'b' in 200
      {std::string(199, ' ') + "x", "lst", "x", "lst  ", 1},          // lone word in 200
      {"a\tb", "lst", "a\tb", "lst  ", 3},                            // a tab is a word character
      {"abc", "ab ", "abc", "ab   ", 3},                              // short default kept with its blank
      {"abc.", "ab ", "abc", "ab   ", 3},                             //   ... on the dot-last path too
      {"", "lst", "", "lst  ", 0},                                    // blanks only: NAME cleared of junk
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("NAMIN '" + c.namin + "' default '" + c.extstd + "'");
    const Split got = runChknam(c.namin, c.extstd);
    EXPECT_EQ(got.name, padded(c.name, kWidth));
    EXPECT_EQ(got.ext, c.ext);
    EXPECT_EQ(got.length, c.length);
  }
}

TEST(Rednam, EdgeCases) {
  struct Case {
    std::string source;
    std::size_t width;
    std::string field;  // all |width| characters
    std::int32_t length;
    bool sameField;  // source handed as the name field itself
  };
  const std::vector<Case> kCases = {
      {"ab cd", 9, "ab,cd    ", 5, false},                  // wider field: padded, then reduced
      {"ab cd ef gh", 5, "ab,cd", 5, false},                // narrower: only what fits is reduced
      {"a=b>c.d", 7, "a,b,c.d", 7, false},                  // no split at the dot
      {"  a, b  ", 8, "a,b     ", 3, false},                // outer blanks go, the comma stays
      {"a        b", 10, "a,b       ", 3, false},           // last position moves up
      {"a.b  c", 6, "a.b,c ", 5, false},                    //   ... after a dot as well
      {"  ", 2, "  ", 0, false},                            // blanks only
      {"abc", 0, "", 0, false},                             // width 0
      {"", 3, "   ", 0, false},                             // empty source: padding only
      {"ab  cd = e.f   ", 15, "ab,cd,e.f      ", 9, true},  // one field, both roles
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("source '" + c.source + "' width " + std::to_string(c.width));
    std::vector<char> name(c.width, '#');
    if (c.sameField) {
      name.assign(c.source.begin(), c.source.end());
    }
    const std::span<const char> source =
        c.sameField ? std::span<const char>(name) : std::span<const char>(c.source);
    std::int32_t length = -1;
    zarvo::rednam(source, name, length);
    EXPECT_EQ(std::string(name.begin(), name.end()), c.field);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Names, RandomTextsAgreeWithModel) {
  std::mt19937 rng(20240611);
  const std::string kOthers = ",=>.\tx";
  // The share of blanks varies from text to text, so that long blank-only gaps,
  // dense words and texts of blanks only all come up.
  const std::array<double, 4> kBlankShares = {0.1, 0.5, 0.9, 0.99};
  std::uniform_int_distribution<std::size_t> pickShare(0, kBlankShares.size() - 1);
  std::uniform_int_distribution<std::size_t> pickOther(0, kOthers.size() - 1);
  std::uniform_int_distribution<std::size_t> pickWidth(0, kWidth + 20);

  for (int round = 0; round < 4000 && !HasFailure(); ++round) {
    std::bernoulli_distribution isBlank(kBlankShares[pickShare(rng)]);
    std::string text(kWidth, ' ');
    for (char& c : text) {
      c = isBlank(rng) ? ' ' : kOthers[pickOther(rng)];
    }
    SCOPED_TRACE("round " + std::to_string(round) + " text '" + text + "'");
    const auto [expected, expectedLength] = zarvo::model::modelReduce(text);

    // What chknam does to its work copy.
    std::string reduced = text;
    EXPECT_EQ(zarvo::reduceSeparators(reduced), expectedLength);
    EXPECT_EQ(reduced, expected);

    std::string field(kWidth, '#');
    std::int32_t length = -1;
    zarvo::rednam(text, field, length);
    EXPECT_EQ(field, reduced);
    EXPECT_EQ(length, expectedLength);

    std::string again = reduced;
    EXPECT_EQ(zarvo::reduceSeparators(again), expectedLength);
    EXPECT_EQ(again, reduced);

    const std::string_view used =
        std::string_view(reduced).substr(0, static_cast<std::size_t>(expectedLength));
    const std::size_t dot = used.find('.');
    const Split got = runChknam(text);
    if (dot == std::string_view::npos) {
      EXPECT_EQ(got.name, reduced);
      EXPECT_EQ(got.ext, "lst  ");
      EXPECT_EQ(got.length, expectedLength);
    } else {
      EXPECT_EQ(got.name, padded(std::string(used.substr(0, dot)), kWidth));
      EXPECT_EQ(got.ext, dot + 1 < used.size() ? padded(std::string(used.substr(dot + 1, 5)), 5) : "lst  ");
      EXPECT_EQ(got.length, static_cast<std::int32_t>(dot));
    }

    // Any other width reduces the cut or padded copy of the text.
    const std::size_t width = pickWidth(rng);
    std::string narrowOrWide(width, '#');
    zarvo::rednam(text, narrowOrWide, length);
    const auto [expectedField, expectedFieldLength] =
        zarvo::model::modelReduce(padded(text.substr(0, std::min(width, kWidth)), width));
    EXPECT_EQ(narrowOrWide, expectedField);
    EXPECT_EQ(length, expectedFieldLength);
  }
}

}  // namespace
