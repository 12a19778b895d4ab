#include "records/records.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// The reading state of a channel that is read: the bytes taken from the file
// and not yet handed out are gQueueBlock[heldBegin, heldEnd). Only the queue file
// is read, one pass at a time, so one state serves; it starts afresh at each
// open of the channel.
struct ReadingState {
  std::int32_t channel;
  std::uint32_t opening;
  std::size_t heldBegin;
  std::size_t heldEnd;
  std::size_t lastRead;  // bytes the last read that returned any took
  std::size_t unended;   // bytes of the last line given, when the file ended before its line feed
  bool atEnd;
  // Bytes of the file the reading leaves out (leaveOutOfReading), while
  // |leaveTo| is beyond |leaveFrom|, and whether it did.
  std::int64_t leaveFrom;
  std::int64_t leaveTo;
  bool leftOut;
};
ReadingState gReading{0, 0, 0, 0, 0, 0, false, 0, 0, false};
alignas(64) char gQueueBlock[kReadBlock];

ReadingState& readingStateOf(const Channel& ch) {
  if (gReading.channel != ch.number || gReading.opening != ch.opening) {
    gReading = ReadingState{ch.number, ch.opening, 0, 0, 0, 0, false, 0, 0, false};
  }
  return gReading;
}

// Makes room for |columns| columns and the marker and line feed around them.
bool reserve(Record& record, std::size_t columns) {
  std::size_t need = kMarkerRoom + columns + 1;
  if (need <= record.capacity) return true;
  std::size_t grown = record.capacity < 256 ? 256 : record.capacity;
  while (grown < need) grown = grown > SIZE_MAX / 2 ? need : grown * 2;
  char* storage = static_cast<char*>(std::realloc(record.storage, grown));
  if (storage == nullptr) return false;
  record.storage = storage;
  record.capacity = grown;
  return true;
}

// Where bytes are to be left out: a block ends where they begin, and the
// reading goes on after them; |want| gets what the next read may take.
// Where the reading stands is asked of the system only then, so that a
// pass that leaves nothing out counts nothing.
[[gnu::noinline]] void leaveOutIfDue(Channel& ch, ReadingState& rs, std::size_t& want) {
  const off_t at = lseek(ch.descriptor, 0, SEEK_CUR);
  if (at >= 0 && at < rs.leaveFrom) {
    if (static_cast<std::uint64_t>(rs.leaveFrom - at) < want)
      want = static_cast<std::size_t>(rs.leaveFrom - at);
    return;
  }
  if (at == rs.leaveFrom && lseek(ch.descriptor, rs.leaveTo, SEEK_SET) == rs.leaveTo) {
    rs.leftOut = true;
    // The block read last no longer ends where the reading stands.
    rs.lastRead = 0;
  }
  rs.leaveTo = rs.leaveFrom;
}

// Takes the next block of the file into gQueueBlock, all of it unread; at end of
// file the block is empty and the reading is at its end.
void takeNextBlockOrFail(Channel& ch, ReadingState& rs) {
  std::size_t want = kReadBlock;
  if (rs.leaveTo > rs.leaveFrom) [[unlikely]]
    leaveOutIfDue(ch, rs, want);
  ssize_t n;
  do n = read(ch.descriptor, gQueueBlock, want);
  while (n < 0 && errno == EINTR);
  if (n < 0) failFatal(kReadFailed, ch.number, errno);
  rs.heldBegin = 0;
  rs.heldEnd = static_cast<std::size_t>(n);
  if (n == 0) rs.atEnd = true;
  // An empty read leaves the block as it was: it still ends at the end.
  if (n > 0) rs.lastRead = static_cast<std::size_t>(n);
}

// Whether the line of |size| bytes at |line| (its line feed not counted) is
// its own record: readRecordOrFail would give back these very bytes, as nothing
// is padded (200 columns or more), no carriage return dropped and no blank
// beyond column 200.
bool standsAsRecord(const char* line, std::size_t size) {
  if (size < kRecordWidth) return false;
  const char last = line[size - 1];
  return last != '\r' && (last != ' ' || size == kRecordWidth);
}

// Copies |size| bytes to column |at| onwards of the line being read.
void appendToLineOrFail(Channel& ch, Record& record, std::size_t at, const char* bytes, std::size_t size) {
  if (!reserve(record, at + size)) failFatal(kNoLineMemory, ch.number);
  std::memcpy(record.storage + kMarkerRoom + at, bytes, size);
}

}  // namespace

bool readRecordOrFail(std::int32_t channel, Record& record) {
  Channel& ch = channelRecord(channel);
  ReadingState& rs = readingStateOf(ch);
  // The line is gathered straight into the record, so memory grows with the
  // longest line and never with the length of the queue.
  std::size_t length = 0;
  bool any = false;
  rs.unended = 0;
  for (;;) {
    if (rs.heldBegin < rs.heldEnd) {
      const char* held = gQueueBlock + rs.heldBegin;
      std::size_t size = rs.heldEnd - rs.heldBegin;
      const char* feed = static_cast<const char*>(std::memchr(held, '\n', size));
      std::size_t part = feed ? static_cast<std::size_t>(feed - held) : size;
      appendToLineOrFail(ch, record, length, held, part);
      length += part;
      any = true;
      rs.heldBegin += feed ? part + 1 : part;
      if (feed) break;
    }
    if (rs.atEnd) {
      if (!any) return false;
      rs.unended = length;
      break;
    }
    takeNextBlockOrFail(ch, rs);
  }
  char* columns = record.storage + kMarkerRoom;
  if (length > 0 && columns[length - 1] == '\r') --length;
  if (length < kRecordWidth) {
    if (!reserve(record, kRecordWidth)) failFatal(kNoLineMemory, channel);
    columns = record.storage + kMarkerRoom;
    std::memset(columns + length, ' ', kRecordWidth - length);
    length = kRecordWidth;
  }
  // Beyond column 200 only trailing blanks go: the command is kept whole.
  while (length > kRecordWidth && columns[length - 1] == ' ') --length;
  record.columns = length;
  return true;
}

std::int64_t copyStandingLinesOrFail(std::int32_t from, std::int32_t to, LinesCopied which) {
  Channel& ch = channelRecord(from);
  ReadingState& rs = readingStateOf(ch);
  Channel& out = channelRecord(to);
  rs.unended = 0;
  std::int64_t copied = 0;
  for (;;) {
    const char* const begin = gQueueBlock + rs.heldBegin;
    const char* const end = gQueueBlock + rs.heldEnd;
    const char* next = begin;
    while (next < end) {
      const char* feed =
          static_cast<const char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
      // A line the block does not end is readRecordOrFail's, which reads on.
      if (feed == nullptr) break;
      const std::size_t size = static_cast<std::size_t>(feed - next);
      if (!standsAsRecord(next, size)) break;
      if (which == LinesCopied::kDone && !markedDone(next)) break;
      // One write a line, as for every record: none is held back for the
      // lines after it, and a reader of the copy never sees a line cut by
      // the end of a write.
      writeAllOrFail(out, next, size + 1);
      next = feed + 1;
      ++copied;
    }
    rs.heldBegin = static_cast<std::size_t>(next - gQueueBlock);
    if (next < end || rs.atEnd) return copied;
    takeNextBlockOrFail(ch, rs);
  }
}

void leaveOutOfReading(std::int32_t channel, std::int64_t from, std::int64_t to) {
  ReadingState& rs = readingStateOf(channelRecord(channel));
  rs.leaveFrom = from;
  rs.leaveTo = to;
  rs.leftOut = false;
}

bool leftOutOfReading(std::int32_t channel) {
  return gReading.channel == channel && gReading.opening == channelRecord(channel).opening &&
         gReading.leftOut;
}

std::string_view lastBytesRead(std::int32_t channel) {
  if (gReading.channel != channel || gReading.opening != channelRecord(channel).opening) return {};
  return std::string_view(gQueueBlock, gReading.lastRead);
}

std::size_t unendedBytes(std::int32_t channel) {
  if (gReading.channel != channel || gReading.opening != channelRecord(channel).opening) return 0;
  return gReading.unended;
}

void writeRecordOrFail(std::int32_t channel, Record& record) {
  Channel& ch = channelRecord(channel);
  char* line = record.storage + kMarkerRoom;
  line[record.columns] = '\n';
  writeAllOrFail(ch, line, record.columns + 1);
}

void appendRecordOrFail(std::int32_t channel, std::span<const char> name, Record& record) {
  const int fd = openAppendingOrFail(channel, name);
  char* line = record.storage + kMarkerRoom;
  line[record.columns] = '\n';
  // On the disk as the mark of the pass is: after a power cut the line is
  // pending still, not only marked done.
  int refused = writeWhole(fd, line, record.columns + 1);
  if (refused == 0) refused = flushWritten(fd);
  if (refused != 0) {
    close(fd);
    failFatal(kWriteFailed, channel, name, refused);
  }
  if (close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, channel, name, errno);
}

void writeMarkedRecordOrFail(std::int32_t channel, std::span<const char, 2> marker, Record& record) {
  Channel& ch = channelRecord(channel);
  std::memcpy(record.storage, marker.data(), kMarkerRoom);
  record.storage[kMarkerRoom + record.columns] = '\n';
  writeAllOrFail(ch, record.storage, kMarkerRoom + record.columns + 1);
}

void writeMessageLineOrFail(std::int32_t channel, std::string_view text) {
  Channel& ch = channelRecord(channel);
  // The runner's only message is short; a longer text is cut rather than
  // split, so that the line still goes out in one write.
  char line[256];
  std::size_t size = text.size() < sizeof line - 2 ? text.size() : sizeof line - 2;
  line[0] = ' ';
  std::memcpy(line + 1, text.data(), size);
  line[size + 1] = '\n';
  writeAllOrFail(ch, line, size + 2);
}

void releaseRecord(Record& record) {
  std::free(record.storage);
  record = Record{};
}

}  // namespace zarvo
