// Who could run the queue at all: only a runner may keep a runner out, so
// only such a one's locks and files count.

#include <sys/stat.h>

#include "lock/holder.hpp"

namespace zarvo {

bool couldRunQueue(const Credentials& who, const QueuePlace& place) {
  if (who.user == 0) return true;
  // The permission bits that apply, as the system picks them: the owner's,
  // else the group's for a member, else the others'.
  mode_t bits = place.directoryMode & 07;
  if (who.user == place.directoryOwner) {
    bits = (place.directoryMode >> 6) & 07;
  } else {
    bool member = who.group == place.directoryGroup;
    for (std::size_t i = 0; i < who.groupCount && !member; ++i)
      member = who.groups[i] == place.directoryGroup;
    if (member) bits = (place.directoryMode >> 3) & 07;
  }
  // Write to make the copy and put it in place, search to reach the names.
  if ((bits & 03) != 03) return false;
  return ownerCouldRunQueue(who.user, place);
}

bool ownerCouldRunQueue(uid_t user, const QueuePlace& place) {
  // In a sticky directory only these may replace the queue file.
  return user == 0 || (place.directoryMode & S_ISVTX) == 0 || user == place.queueOwner ||
         user == place.directoryOwner;
}

}  // namespace zarvo
