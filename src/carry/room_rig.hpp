#pragma once
// For the carry folder's unit tests alone: what a test sets up that no code
// outside the room's transitions may write, a room or a held file as the
// transitions would never leave it, for the change the test then makes.
// The one friend of the room and its held files that is not a transition.

#include <fcntl.h>

#include "carry/held.hpp"

namespace zarvo::held {

struct RoomRig {
  static void limit(Room& room, int limit) { room.limit_ = limit; }
  // A carry-over under way, its target /dev/null.
  static void beginFakeCarry(Room& room) { room.carry_.target = open("/dev/null", O_WRONLY | O_CLOEXEC); }
  // |name|, counting |named| bytes where it is a name.
  static void name(HeldFile& held, NameState name, off_t named) {
    held.name_ = name;
    held.named_ = hasName(held) ? named : -1;
  }
  static void taken(HeldFile& held, off_t taken) { held.taken_ = taken; }
  static void look(HeldFile& held, Look look) { held.look_ = look; }
};

}  // namespace zarvo::held
