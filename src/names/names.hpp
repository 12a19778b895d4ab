#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo {

/// The widths of the name fields: a name, an extension, a default extension.
inline constexpr std::size_t kNameWidth = 200;
inline constexpr std::size_t kExtWidth = 5;
inline constexpr std::size_t kDefaultExtWidth = 3;

/// Reduces |text| in place: '=' and '>' become ',', a blank-only gap between words
/// becomes one ',', blanks go and the rest closes up. Returns the count left; cannot fail.
std::int32_t reduceSeparators(std::span<char> text);

/// Reduces |NAMIN| and splits it at its first dot into |NAME|, |EXT| (|EXTSTD| when
/// none) and |baseLength|. Cannot fail; one static work area, so calls must not overlap.
void chknam(std::span<const char, kNameWidth> NAMIN, std::span<char, kNameWidth> NAME,
            std::span<char, kExtWidth> EXT, std::span<const char, kDefaultExtWidth> EXTSTD,
            std::int32_t& baseLength);

/// Copies |source| into |name| (cut or blank-padded; any width, may be the same field),
/// reduces it like reduceSeparators and sets |reducedLength|. Cannot fail.
void rednam(std::span<const char> source, std::span<char> name, std::int32_t& reducedLength);

}  // namespace zarvo
