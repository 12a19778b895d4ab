#pragma once
// What the history's sources share among themselves: the one way a line is
// appended, opened afresh for each line. Nothing outside the folder
// includes it.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <span>
#include <string_view>

#include "text/text.hpp"

namespace zarvo {

/// Why a line did not reach the history: |text|, or the system's |error|.
struct Refusal {
  const char* text;
  int error;
};

/// The user whose history this run writes (root: its own, or the queue
/// file's owner's).
void setHistoryUser(uid_t user);

/// Opens the history for one line, in the directory the runner's other files
/// are in, never following a link or making it, and not blocking, so that a
/// FIFO in its place is refused at once instead of waiting for a reader.
/// Returns the descriptor, or -1 with why: no refusal at all when there is
/// no history.
int openHistory(Refusal& why, int access = O_WRONLY);

/// Hands the whole line in |parts| to |fd|. A line that cannot be written
/// whole is cut off again, so that none stays half written; returns 0, or the
/// error that stopped it.
int appendWhole(int fd, std::span<iovec> given);

/// Says once per run why the history was not written. Not for the way out of
/// a diagnostic, which is the run's last word.
void warnNotWritten(const Refusal& why);

/// Notes how an append ended (|error|, 0 when it went): a line that went, or
/// the warning when |warnings|.
void noteAppended(int error, bool warnings);

/// Opens the history for a line; -1 when there is none to write to. The line
/// is composed only once it opened, so that a run without a history spends
/// one failed open on it. |warnings| is false on the way out of a diagnostic.
int openForLine(bool warnings);

/// Appends the line made of |parts| to the history open on |fd|, and closes
/// it; whether the line went.
bool writeLine(int fd, std::span<iovec> parts, bool warnings);
void writeText(int fd, std::string_view text, bool warnings);

/// Appends the time now, as the history writes it.
void appendNow(TextBuffer& out);

/// Where a runner before this one stopped without writing its job's end,
/// writes the end that was never written, its ending unknown.
void closeLeftJob();

}  // namespace zarvo
