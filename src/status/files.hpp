#pragma once
// The queue's files as zarvo_status reads them: by name in the directory it
// was given, never through a link, never a FIFO or a device, never written.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvo {

inline constexpr char kQueueFileName[] = "zarvo_batch.lst";
inline constexpr char kLockFileName[] = "zarvo_batch.lock";
inline constexpr char kHistoryFileName[] = "zarvo_batch.history";

/// What stands at a name, and its bytes when it is a plain file.
struct MappedFile {
  enum class Found : char { kFile, kAbsent, kLink, kNotRegular, kUnreadable };
  Found found = Found::kAbsent;
  int error = 0;  // the system's reason for kUnreadable
  uid_t owner = 0;
  dev_t device = 0;  // which file it is, for one that may be replaced
  ino_t inode = 0;
  int fd = -1;             // open for reading (openFile)
  std::uint64_t size = 0;  // its size when it was opened
};

/// Opens the regular file |name| in the directory open on |directory| for
/// reading, and keeps it open, unmapped. What is not one is not opened at
/// all (a FIFO would wait for a writer, a device may act on an open), and a
/// link is not followed.
MappedFile openFile(int directory, const char* name);

}  // namespace zarvo
