#pragma once
// zarvo_status's output: standard output composed in a block and written
// whole, the bytes of files shown so that none acts on a terminal, and the
// words that go to standard error.

#include <cstdint>
#include <string_view>

namespace zarvo {

/// Standard output, composed in a block and written whole.
struct Output {
  bool tabs = false;      // the tab-separated form
  bool terminal = false;  // standard output is a terminal: no byte of a file goes to it as it is
  char block[64 * 1024];
  std::size_t used = 0;
  int error = 0;  // the first write that failed, which the exit status says
};
void put(Output& out, std::string_view text);
void putNumber(Output& out, std::int64_t value);
/// Bytes of a file, which anyone who could write it chose: each byte that
/// would act on a terminal shows as '?' (always in the plain form, and in
/// the tab-separated one on a terminal), and at most |limit| of them go,
/// "..." after a cut.
void putBytes(Output& out, std::string_view bytes, std::size_t limit = SIZE_MAX);
/// A field's name: "name: " in the plain form, "name<TAB>" in the other.
void putField(Output& out, std::string_view name);
void flush(Output& out);

/// Writes |text| to standard error as it stands.
void say(std::string_view text);
/// Says on standard error that the history is user |owner|'s file, then
/// |what| that means for the answer (a whole sentence's rest, line feed
/// and all).
void sayHistoryIsUsers(long owner, std::string_view what);

}  // namespace zarvo
