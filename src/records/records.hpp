#pragma once
// Lines of the queue file as records: a record is the line's bytes, padded
// with blanks to 200 columns when shorter; a longer line keeps every byte
// but the blanks at its end beyond column 200. Each line written is composed
// whole and handed to the operating system in one write; nothing is buffered
// (a line that is its own record already goes out in its write straight from
// the block it was read in, not copied first).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

inline constexpr std::size_t kRecordWidth = 200;

/// A record, stored with room for a two-column marker before it and a line
/// feed after it, so that a line is composed in place.
struct Record {
  char* storage = nullptr;  // marker room, columns, line feed room
  std::size_t columns = 0;  // kRecordWidth or more once a line is read
  std::size_t capacity = 0;
};

inline constexpr std::size_t kMarkerRoom = 2;

/// The marker of a line whose job has run: its first two columns.
inline constexpr char kDoneMarker[2] = {'*', '*'};

/// Whether the line whose columns begin at |columns| (two at least) is
/// marked done.
inline bool markedDone(const char* columns) {
  return columns[0] == kDoneMarker[0] && columns[1] == kDoneMarker[1];
}

/// The record's columns.
inline std::string_view recordText(const Record& record) {
  return std::string_view(record.storage ? record.storage + kMarkerRoom : "", record.columns);
}

/// The command line a record's |text| stands for, as the shell gets it:
/// without the blanks at its end, and up to a NUL byte, which ends it.
inline std::string_view recordCommand(std::string_view text) {
  std::size_t kept = text.size();
  while (kept > 0 && text[kept - 1] == ' ') --kept;
  const std::size_t nul = text.substr(0, kept).find('\0');
  return text.substr(0, nul < kept ? nul : kept);
}

/// Reads the next line of |channel| into |record|. Returns false at end of
/// file, leaving |record| as it was. A refused read ends the process with 39,
/// lack of storage for a long line with 98.
bool readRecordOrFail(std::int32_t channel, Record& record);

/// The lines copyStandingLinesOrFail takes: done ones (marked "**") or any.
enum class LinesCopied { kDone, kAny };

/// Copies the lines of |channel| |from|, from where its reading stands, to
/// |to|, for as long as each is a line readRecordOrFail would give back byte for
/// byte (200 columns or more, no carriage return or, beyond 200, blank at
/// its end) and, for kDone, is marked done. Each goes out in one write of
/// its own, straight from the read block, as soon as it is found whole, as
/// every record line does. Stops before the first line that is not such, one
/// that the block read last does not end, or at end of file, where
/// readRecordOrFail then takes over; returns the lines copied. A refused read
/// ends the process with 39, a refused write with 38.
std::int64_t copyStandingLinesOrFail(std::int32_t from, std::int32_t to, LinesCopied which);

/// Leaves the bytes of |channel|'s file from |from| to |to| out of what its
/// reading gives, as though the file did not hold them (a first part of a
/// carry glued to another writer's line: CarryOver::tornPartOf). For the
/// channel's present opening, before its reading begins.
void leaveOutOfReading(std::int32_t channel, std::int64_t from, std::int64_t to);

/// Whether the reading of |channel|'s present opening left those bytes out.
bool leftOutOfReading(std::int32_t channel);

/// The bytes |channel|'s reading took from its file last, ending where the
/// reading stands; empty when nothing was read since the channel opened.
/// Valid until the next readRecordOrFail.
std::string_view lastBytesRead(std::int32_t channel);

/// The bytes of the line readRecordOrFail gave last, as the file holds them, when
/// the file ended before that line's line feed; 0 when a line feed ended it.
std::size_t unendedBytes(std::int32_t channel);

/// Writes |record| and a line feed to |channel| in one write.
void writeRecordOrFail(std::int32_t channel, Record& record);

/// Appends |record| and a line feed to the existing file |name| in one
/// write, as any appender's, and puts it on stable storage, opening and
/// closing the file for that; failures are those of |channel| (38 for the
/// write or the flush, 28 for the close).
void appendRecordOrFail(std::int32_t channel, std::span<const char> name, Record& record);

/// Writes |marker|, |record| and a line feed to |channel| in one write.
void writeMarkedRecordOrFail(std::int32_t channel, std::span<const char, 2> marker, Record& record);

/// Writes a blank, |text| and a line feed to |channel| in one write.
void writeMessageLineOrFail(std::int32_t channel, std::string_view text);

/// Releases the storage of |record|.
void releaseRecord(Record& record);

}  // namespace zarvo
