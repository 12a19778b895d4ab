// The record reader against a plain model of the line format, with the bytes
// served by reads of every size, and with the interesting bytes placed
// around the reader's block boundaries.
//
// Input: byte 0 chooses how the bytes are served (bit 0: from a regular file,
// which the system hands out in whole blocks, or as packets of a sequenced
// socket, each of which one read returns whole and alone) and what filler
// goes before them (bits 1-2: none, one unended run of letters, full lines,
// a word and blanks; bit 3: a filler of two blocks instead of one; bit 4: the
// lines that are their own records copied as they stand, as a pass copies
// them, each other line read into a record and written; bit 5: done lines
// only copied so, instead of any); bytes 1-2
// say how far short of the block boundary the filler stops; bytes 3-6 seed
// the packet sizes. The rest is the queue file's own bytes.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/files.hpp"
#include "record_rule.hpp"
#include "records/records.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

// The records of |bytes|: lines end at a line feed, bytes after the last one
// form one more line, one carriage return at the end of a line goes, a short
// line is padded to 200 columns and a long one loses its blanks beyond 200.
std::vector<std::string> modelRecords(std::string_view bytes) {
  std::vector<std::string> records;
  while (!bytes.empty()) {
    std::size_t feed = bytes.find('\n');
    std::string line(bytes.substr(0, feed));
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    records.push_back(zarvo::model::asRecord(std::move(line)));
  }
  return records;
}

std::string filler(std::uint8_t choice, std::size_t shortBy) {
  const std::size_t kind = (choice >> 1) & 3;
  if (kind == 0) return "";
  const std::size_t blocks = (choice & 8) ? 2 : 1;
  std::string text(blocks * zarvo::kReadBlock - shortBy, 'f');
  if (kind == 2) {
    for (std::size_t i = 200; i < text.size(); i += 201) text[i] = '\n';
  } else if (kind == 3) {
    std::fill(text.begin() + 1, text.end(), ' ');
  }
  return text;
}

std::uint64_t nextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Packet sizes from tiny to a whole block, so that a line meets reads that
// end anywhere in it.
std::size_t packetSize(std::uint64_t& state, std::size_t left) {
  std::uint64_t r = nextRandom(state);
  std::size_t size;
  switch (r & 3) {
    case 0:
      size = 1 + (r >> 8) % 8;
      break;
    case 1:
      size = 1 + (r >> 8) % 300;
      break;
    case 2:
      size = 1 + (r >> 8) % zarvo::kReadBlock;
      break;
    default:
      size = zarvo::kReadBlock;
      break;
  }
  return size < left ? size : left;
}

// A descriptor that serves |bytes| as the fuzz input chose; |writer| is
// joined once the reading is done.
int serve(const std::string& bytes, bool packets, std::uint64_t seed, std::thread& writer) {
  if (!packets) {
    int fd = memfd_create("queue", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create");
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      check(n > 0, "write to memfd");
      done += static_cast<std::size_t>(n);
    }
    check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
    return fd;
  }
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  // A packet of no bytes would read as the end, so every packet holds some.
  writer = std::thread([&bytes, seed, fd = pair[1]] {
    std::uint64_t state = seed;
    for (std::size_t done = 0; done < bytes.size();) {
      std::size_t size = packetSize(state, bytes.size() - done);
      ssize_t n = send(fd, bytes.data() + done, size, MSG_NOSIGNAL);
      check(n == static_cast<ssize_t>(size), "send");
      done += size;
    }
    close(fd);
  });
  return pair[0];
}

// Any regular file will do: the runner refuses anything else as its queue
// file. The fuzz target's own executable is one that is always there.
constexpr std::string_view kAnyFile =
    "/proc/self/exe                                                             "
    "                                                                           "
    "                                                  ";
static_assert(kAnyFile.size() == 200);

zarvo::Record gRecord;

}  // namespace

// The bytes written to |fd| from its start.
std::string contents(int fd) {
  std::string bytes;
  char block[4096];
  check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
  for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
    check(n > 0, "read of the copy");
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t header[7] = {};
  std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  const std::size_t skip = size < sizeof header ? size : sizeof header;
  const bool packets = header[0] & 1;
  const bool standing = header[0] & 16;
  const zarvo::LinesCopied which = (header[0] & 32) ? zarvo::LinesCopied::kDone : zarvo::LinesCopied::kAny;
  const std::size_t shortBy = (header[1] | header[2] << 8) % 1024;
  std::uint64_t seed = 0;
  std::memcpy(&seed, header + 3, 4);

  const std::string bytes =
      filler(header[0], shortBy) + std::string(reinterpret_cast<const char*>(data) + skip, size - skip);
  const std::vector<std::string> expected = modelRecords(bytes);

  // The channel is opened as the runner opens it; only its descriptor is
  // then swapped for the one that serves the bytes.
  zarvo::openExistingOrFail(zarvo::kQueueChannel, kAnyFile);
  zarvo::Channel& channel = zarvo::channelRecord(zarvo::kQueueChannel);
  std::thread writer;
  int fd = serve(bytes, packets, seed, writer);
  check(dup2(fd, channel.descriptor) == channel.descriptor, "dup2");
  close(fd);

  // The copy, as the runner's: a channel opened as a file is, written to a
  // file in memory instead.
  int copy = -1;
  if (standing) {
    zarvo::openExistingOrFail(zarvo::kTempChannel, kAnyFile);
    copy = memfd_create("copy", MFD_CLOEXEC);
    check(copy >= 0, "memfd_create");
    zarvo::Channel& temp = zarvo::channelRecord(zarvo::kTempChannel);
    check(dup2(copy, temp.descriptor) == temp.descriptor, "dup2");
  }

  std::size_t count = 0;
  for (;;) {
    if (standing) {
      count += static_cast<std::size_t>(
          zarvo::copyStandingLinesOrFail(zarvo::kQueueChannel, zarvo::kTempChannel, which));
    }
    if (!zarvo::readRecordOrFail(zarvo::kQueueChannel, gRecord)) break;
    check(count < expected.size(), "more records than lines");
    check(zarvo::recordText(gRecord) == expected[count], "record differs from its line");
    if (standing) zarvo::writeRecordOrFail(zarvo::kTempChannel, gRecord);
    ++count;
  }
  check(count == expected.size(), "fewer records than lines");
  if (standing) {
    // Copied as they stand or through a record, the copy holds each record
    // and its line feed, in order.
    std::string records;
    for (const std::string& record : expected) records += record + "\n";
    check(contents(copy) == records, "copy differs from the records");
    close(copy);
    zarvo::closeFileOrFail(zarvo::kTempChannel);
  }
  // At the end the record keeps what it held, and the end stays.
  const std::string last(zarvo::recordText(gRecord));
  check(!zarvo::readRecordOrFail(zarvo::kQueueChannel, gRecord), "a record after the end");
  check(zarvo::recordText(gRecord) == last, "the end changed the record");
  // Every byte was taken from the descriptor: what carries over the queue
  // file's growth reads on from there.
  char more;
  check(read(channel.descriptor, &more, 1) == 0, "bytes taken from the descriptor");
  if (writer.joinable()) writer.join();
  zarvo::closeFileOrFail(zarvo::kQueueChannel);
  return 0;
}
