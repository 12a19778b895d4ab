/*
 * Text, numbers and file bytes all pass through put into one block, which goes to standard output
 * when it is full or when flush is called. The caller must flush last, or the tail is lost.
 */
#include "status/output.hpp"

#include <unistd.h>

#include <cstring>

#include "status/slices.hpp"
#include "text/text.hpp"

namespace zarvo {

void put(Output& out, std::string_view text) {
  while (!text.empty()) {
    // Flushes only when more bytes wait: with 65530 used, 10 bytes go in as 6, a flush, then 4.
    if (out.used == sizeof out.block) flush(out);
    const std::size_t room = sizeof out.block - out.used;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(out.block + out.used, text.data(), n);
    out.used += n;
    text.remove_prefix(n);
  }
}

void putNumber(Output& out, std::int64_t value) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, value);
  put(out, std::string_view(digits, number.used));
}

void putBytes(Output& out, std::string_view bytes, std::size_t limit) {
  const bool raw = out.tabs && !out.terminal;
  // Raw output ignores |limit|, so fields stay whole.
  if (raw) {
    put(out, bytes);
    return;
  }
  const bool cut = bytes.size() > limit;
  if (cut) bytes = head(bytes, limit);
  // In pieces, through the text layer, which shows what would act on a
  // terminal as "?".
  while (!bytes.empty()) {
    char shown[512];
    TextBuffer piece{shown};
    const std::string_view part = head(bytes, sizeof shown);
    appendHarmless(piece, part);
    put(out, std::string_view(shown, piece.used));
    bytes.remove_prefix(part.size());
  }
  // The dots come on top of |limit|: 120 gives up to 123 bytes.
  if (cut) put(out, "...");
}

void putField(Output& out, std::string_view name) {
  put(out, name);
  put(out, out.tabs ? "\t" : ": ");
}

void flush(Output& out) {
  if (out.used > 0) {
    const int error = writeWhole(STDOUT_FILENO, out.block, out.used);
    if (out.error == 0) out.error = error;
  }
  // Emptied even after a failed write; otherwise put would find no room and loop forever.
  out.used = 0;
}

// Bypasses the block, so it can appear before output put earlier.
void say(std::string_view text) { writeWhole(STDERR_FILENO, text.data(), text.size()); }

void sayHistoryIsUsers(long owner, std::string_view what) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, owner);
  say("zarvo_status: zarvo_batch.history is user ");
  say(std::string_view(digits, number.used));
  say(what);
}

}  // namespace zarvo
