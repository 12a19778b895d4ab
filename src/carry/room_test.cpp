/*
 * Runs a table of single changes against a fresh room and tells, row by row, whether the
 * transitions take or refuse them. An allowed row runs in the test's own process and is judged by
 * how many files the room still holds; a refused one must end the process. The rig first puts
 * rooms and files into states the transitions would not make themselves, so the order of the steps
 * within a row decides which check it reaches.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "carry/held.hpp"
#include "carry/room_rig.hpp"

namespace zarvo::held {

namespace {

// The room's transitions allow only the changes the protocol makes, and
// each leaves the room's invariants true or stops the process. Each row
// sets a room up (two files may be held; a file of 100 bytes, 60 of them
// taken, its name counting 60, unless the row says otherwise) and makes
// one change. Descriptors are /dev/null's, and the files are nameless
// where a transition would touch a name on the disk.
struct RoomChange {
  const char* what;
  void (*change)(Room& room);
  bool allowed;
  // Read for allowed rows only; a refused row leaves no room to count in.
  int countAfter = 0;
};

// The rig sets the name directly, past the checks of setNameState, and counts 60 only where the
// state is a name, else -1. Whoever holds the file has its descriptor to close.
HeldFile aFile(NameState name = NameState::kHeld) {
  HeldFile held = fileToHold(open("/dev/null", O_RDONLY | O_CLOEXEC), 7, 60, 100);
  RoomRig::name(held, name, 60);
  return held;
}

void holdOne(Room& room, NameState name = NameState::kHeld) { hold(room, aFile(name)); }

const RoomChange kRoomChanges[] = {
    {"a file held within the limit", [](Room& room) { holdOne(room); }, true, 1},
    {"a nameless file let go",
     [](Room& room) {
       holdOne(room, NameState::kNameless);
       letGo(room, 0);
     },
     true, 0},
    {"the first of two let go, the last taking its place",
     [](Room& room) {
       holdOne(room, NameState::kNameless);
       holdOne(room, NameState::kNameless);
       letGo(room, 0);
     },
     true, 1},
    {"a file passed over up to the file's end",
     [](Room& room) {
       holdOne(room, NameState::kNameless);
       // Nameless, so recordTaken returns before it would rename anything on the disk.
       passOver(room, 0, 100);
     },
     true, 1},
    {"bytes carried up to what was seen",
     [](Room& room) {
       holdOne(room);
       noteCarried(room.files()[0], 40);
       // noteCarried does not check the whole room itself. Here 60 + 40 reaches the 100 seen, and
       // the name may still count 60.
       checkRoom(room);
     },
     true, 1},
    {"a carry-over finished, its names plain again",
     [](Room& room) {
       holdOne(room);
       RoomRig::beginFakeCarry(room);
       finishCarryOrFail(room);
     },
     true, 1},
    {"a file held past the limit",
     [](Room& room) {
       holdOne(room);
       holdOne(room);
       holdOne(room);
     },
     false},
    {"a file held with the name made before mv", [](Room& room) { holdOne(room, NameState::kBeforeMove); },
     false},
    {"a file held under way outside a carry-over", [](Room& room) { holdOne(room, NameState::kUnderWay); },
     false},
    {"a file held whose name counts bytes not taken",
     [](Room& room) {
       HeldFile held = aFile();
       // One more than the 60 taken: hold's own check passes, and checkRoom stops it.
       RoomRig::name(held, NameState::kHeld, 61);
       hold(room, held);
     },
     false},
    {"a file held with bytes taken that were never seen",
     [](Room& room) {
       HeldFile held = aFile(NameState::kNameless);
       RoomRig::taken(held, 101);
       hold(room, held);
     },
     false},
    {"a file let go while its name is under way",
     [](Room& room) {
       // The carry-over must begin first: without a target, hold would already stop at the name
       // under way, and letGo would never be reached.
       RoomRig::beginFakeCarry(room);
       holdOne(room, NameState::kUnderWay);
       letGo(room, 0);
     },
     false},
    {"a file parked while its name is under way",
     [](Room& room) {
       RoomRig::beginFakeCarry(room);
       holdOne(room, NameState::kUnderWay);
       park(room, 0);
     },
     false},
    {"a file let go that is not in the table",
     [](Room& room) {
       holdOne(room, NameState::kNameless);
       letGo(room, 1);
     },
     false},
    {"a carry-over finished with a name still under way",
     [](Room& room) {
       RoomRig::beginFakeCarry(room);
       holdOne(room, NameState::kUnderWay);
       // The target is reset to -1 before checkRoom runs, so a name still under way then has no
       // carry-over to belong to.
       finishCarryOrFail(room);
     },
     false},
    {"a file passed over backwards",
     [](Room& room) {
       holdOne(room, NameState::kNameless);
       passOver(room, 0, 59);
     },
     false},
    {"bytes carried beyond what was seen",
     [](Room& room) {
       holdOne(room);
       // 60 + 41 is 101, one past the 100 seen.
       noteCarried(room.files()[0], 41);
     },
     false},
    {"no bytes counted as carried",
     [](Room& room) {
       holdOne(room);
       noteCarried(room.files()[0], 0);
     },
     false},
    {"a size noted below what was taken",
     [](Room& room) {
       holdOne(room);
       noteSize(room.files()[0], 59, false);
     },
     false},
    {"a look noted for a file not in the table",
     [](Room& room) {
       static LookFound found;
       found.count = 1;
       // The room is empty, so even index 0 lies outside the table.
       found.index[0] = 0;
       found.look[0] = Look::kWriting;
       noteLook(room, found);
     },
     false},
    {"a file the system gave no answer for taken as one it answers for",
     [](Room& room) {
       holdOne(room);
       RoomRig::look(room.files()[0], Look::kNoneSeen);
       noteWriters(room.files()[0], WritersSeen{});
     },
     false},
    {"a part left out that the pass was not given",
     [](Room& room) {
       noteToLeaveOut(room, TornPart{0, {}, 10, 20});
       noteLeftOut(room, TornPart{0, {}, 10, 21});
     },
     false},
};

// A row's description as a test name.
std::string rowName(const ::testing::TestParamInfo<RoomChange>& info) {
  std::string name;
  // Test names may hold only letters, digits and underscores. They must also be unique, so two
  // descriptions may not differ in punctuation alone.
  for (const char* p = info.param.what; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class RoomChanges : public ::testing::TestWithParam<RoomChange> {};

TEST_P(RoomChanges, OnlyAsTheProtocolDoes) {
  const RoomChange& c = GetParam();
  // Too large for the stack.
  const auto room = std::make_unique<Room>();
  // Each row has its own room, as makeRoom serves only once in a run. hold needs a count below the
  // limit, so with 2 the third file is refused.
  RoomRig::limit(*room, 2);
  if (c.allowed) {
    c.change(*room);
    EXPECT_EQ(room->count(), c.countAfter);
    for (const HeldFile& held : room->files()) close(held.descriptor());
    return;
  }
#if !defined(NDEBUG) || defined(ZARVO_CHECKS)
  // The change runs in a child process, leaving this room untouched. The empty pattern accepts any
  // message, so a row that dies at an earlier step passes too.
  EXPECT_DEATH(c.change(*room), "");
#else
  GTEST_SKIP() << "the checks of the room's transitions are built into Debug and sanitizer builds only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Carry, RoomChanges, ::testing::ValuesIn(kRoomChanges), rowName);

}  // namespace
}  // namespace zarvo::held
