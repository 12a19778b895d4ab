/*
 * Checks the pure decisions on held files, and the changes a held file's name may go through,
 * against tables of cases. Each table is fed to a value-parameterized test: a row gives the inputs
 * and the expected result, and its first field, the description, becomes the test's name. Rows are
 * filled by position, so a field added or moved in a row type shifts the meaning of the rows that
 * set later fields. The last table differs from the others in that it works on a HeldFile prepared
 * through RoomRig and expects changes that are not allowed to end the process.
 */
#include "carry/held_name.hpp"
#include "carry/held.hpp"
#include "carry/room_rig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::held {
namespace {

// A row's description as a test name.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  // GoogleTest takes no blanks or punctuation in a parameter's name and wants each name once
  // within a suite. Other characters therefore become underscores, "held: carried" giving
  // "held__carried", and two descriptions in one table must differ in more than their punctuation.
  std::string name;
  // The cast matters where char is signed: std::isalnum is defined only for unsigned char values
  // and EOF, so a negative char may not reach it.
  for (const char* p = info.param.what; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// Gives the name as appendHeldName writes it, for comparing with the text it was read from. The
// string is built from the first out.used bytes of the local area, so it does not depend on a
// closing zero and outlives the area.
std::string written(const HeldName& name) {
  char area[256];
  TextBuffer out{area};
  appendHeldName(out, name);
  return std::string(area, out.used);
}

// Every form a runner writes, and each older runners wrote, reads back as
// what it says; anything else is none of the runner's.
struct NameCase {
  const char* what;
  const char* text;
  // Where this is false the row ends here: the fields below keep their defaults and the test does
  // not look at them.
  bool parses;
  HeldName::Kind kind = HeldName::kHeld;
  std::uint64_t inode = 0;
  off_t taken = 0;
  std::uint64_t other = 0;  // the copy's or the queue file's inode
  // The mark's kind and value belong to the same file as the inode number in other: the copy for
  // kBeforeMove, the queue file for kCarrying. Kind 0 stands for a name without a mark.
  char mark = 0;
  std::uint64_t markValue = 0;
  // The order here is not that of the text. In "12.345.f20.5000.77.b55" the 20 bytes and the size
  // 5000 come before the queue file's inode 77 and its mark, while a row gives 77, 'b', 55, 20,
  // true, 5000.
  off_t carrying = 0;
  bool feed = false;
  off_t queueSize = 0;
  int warning = 0;
};

// The rejected rows mark the edges of each form. 9223372036854775808 is 2^63, one more than a
// signed 64-bit offset holds; inode 0 is no copy; w0 carries nothing; and a name takes one mark at
// most. An accepted row must be in the exact spelling the writer uses, since it is also compared
// after being written back.
const NameCase kNames[] = {
    {"held", "12.345", true, HeldName::kHeld, 12, 345},
    {"held with nothing taken", "7.0", true, HeldName::kHeld, 7, 0},
    {"made before mv as older runners named it", "12.345.99", true, HeldName::kBeforeMove, 12, 345, 99},
    {"made before mv with a birth time", "12.345.99.b1700000000123456789", true, HeldName::kBeforeMove, 12,
     345, 99, 'b', 1700000000123456789u},
    {"made before mv with a generation", "12.345.99.g4242", true, HeldName::kBeforeMove, 12, 345, 99, 'g',
     4242},
    {"carrying", "12.345.w20.5000.77", true, HeldName::kCarrying, 12, 345, 77, 0, 0, 20, false, 5000},
    {"carrying with a line feed added and a mark", "12.345.f20.5000.77.b55", true, HeldName::kCarrying, 12,
     345, 77, 'b', 55, 20, true, 5000},
    {"refused", "12.345.x68", true, HeldName::kRefused, 12, 345, 0, 0, 0, 0, false, 0, 68},
    {"inode only", "12", false},
    {"empty", "", false},
    {"an empty field", "12..345", false},
    {"a trailing dot", "12.345.", false},
    {"letters in a number", "12a.345", false},
    {"taken beyond any offset", "12.9223372036854775808", false},
    {"a copy of inode 0", "12.345.0", false},
    {"a name made before mv with two marks", "12.345.99.b1.g2", false},
    {"a mark of no kind", "12.345.99.z5", false},
    {"a mark without digits", "12.345.99.b", false},
    {"carrying nothing", "12.345.w0.5000.77", false},
    {"carrying without the queue file", "12.345.w20.5000", false},
    {"carrying with too many fields", "12.345.w20.5000.77.b1.b2", false},
    {"refused without a number", "12.345.x", false},
    {"refused with more", "12.345.x68.1", false},
    {"an unknown form", "12.345.q1", false},
    {"an editor's backup", "12.345~", false},
};

// The fixture holds nothing of its own; it exists to tie the row type to the tests and to give the
// suite its name.
class HeldNames : public ::testing::TestWithParam<NameCase> {};

// Reads a row's text, compares the fields its kind uses, then writes the name again. The round
// trip catches a reader and a writer that drift apart, which would leave a later start unable to
// read what an earlier runner recorded.
TEST_P(HeldNames, ReadAsTheySayAndWrittenBackTheSame) {
  const NameCase& c = GetParam();
  HeldName name;
  // ASSERT rather than EXPECT: with the wrong answer here, the fields compared below would mean
  // nothing.
  ASSERT_EQ(parseHeldName(c.text, name), c.parses);
  if (!c.parses) return;
  EXPECT_EQ(name.kind, c.kind);
  EXPECT_EQ(name.inode, c.inode);
  EXPECT_EQ(name.taken, c.taken);
  // The row's other, mark and markValue serve two kinds, so the kind decides whether they are
  // compared with copy or with queue.
  if (c.kind == HeldName::kBeforeMove) {
    EXPECT_EQ(name.copy.inode, c.other);
    EXPECT_EQ(name.copy.mark.kind, c.mark);
    EXPECT_EQ(name.copy.mark.value, c.markValue);
  }
  if (c.kind == HeldName::kCarrying) {
    EXPECT_EQ(name.queue.inode, c.other);
    EXPECT_EQ(name.queue.mark.kind, c.mark);
    EXPECT_EQ(name.queue.mark.value, c.markValue);
    EXPECT_EQ(name.carrying, c.carrying);
    EXPECT_EQ(name.feed, c.feed);
    EXPECT_EQ(name.queueSize, c.queueSize);
  }
  // Compared for every kind that parses, so a name that is not kRefused must leave the warning at
  // 0.
  EXPECT_EQ(name.warning, c.warning);
  // Holds for the names without a mark too: "12.345.99" must come back without one added.
  EXPECT_EQ(written(name), c.text);
}

// rowName makes the last part of each test's full name, so a failing row shows up as, for example,
// Carry/HeldNames.ReadAsTheySayAndWrittenBackTheSame/held_with_nothing_taken.
INSTANTIATE_TEST_SUITE_P(Carry, HeldNames, ::testing::ValuesIn(kNames), rowName<NameCase>);

// A reused inode number is not the file a name recorded, where the name
// has a mark; a name of an older runner has none to go by.
TEST(Identities, AReusedNumberIsAnotherFileWhereTheNameHasAMark) {
  const Identity named{40, {'b', 1000}};
  EXPECT_TRUE(sameFile(named, {40, {'b', 1000}}));
  EXPECT_FALSE(sameFile(named, {40, {'b', 2000}}));
  // The value alone is not enough: 1000 as a generation says nothing about a birth time of 1000,
  // so the kinds must agree as well.
  EXPECT_FALSE(sameFile(named, {40, {'g', 1000}}));
  // A recorded mark that the file seen cannot confirm counts as a difference, not as a match by
  // default.
  EXPECT_FALSE(sameFile(named, {40, {}}));
  EXPECT_FALSE(sameFile(named, {41, {'b', 1000}}));
  // The other way round the mark seen is ignored: a name without one leaves only the inode number
  // to compare.
  EXPECT_TRUE(sameFile({40, {}}, {40, {'b', 7}}));
  EXPECT_FALSE(sameFile({40, {}}, {41, {}}));
}

struct LinesCase {
  const char* what;
  const char* queue;
  const char* lines;
  LinesHeld held;
  // Set only in the rows that compare without trailing blanks.
  Compared compared = Compared::kAsWritten;
};

constexpr Compared kBlanksOff = Compared::kWithoutTrailingBlanks;

// Lines are counted, not just looked up: "x" asked for twice and held once gives kSome, and held
// twice gives kAll even with another line between. Blank lines in question count as no lines at
// all, so "\n  \n" gives kNoLines. The same padded queue file gives kNone as written and kAll
// without trailing blanks, which is why the caller must choose how to compare.
const LinesCase kLines[] = {
    {"no lines", "a\n", "", LinesHeld::kNoLines},
    {"blank lines only", "a\n", "\n  \n", LinesHeld::kNoLines},
    {"all", "a\nx\ny\n", "x\ny\n", LinesHeld::kAll},
    {"padded to records, as written", "x      \ny   \n", "x\ny\n", LinesHeld::kNone},
    {"padded to records, without trailing blanks", "x      \ny   \n", "x\ny\n", LinesHeld::kAll, kBlanksOff},
    {"all, a last line without its feed", "x\ny\n", "x\ny", LinesHeld::kAll},
    {"none", "a\nb\n", "x\ny\n", LinesHeld::kNone},
    {"a marked line is another line", "**x\n", "x\n", LinesHeld::kNone, kBlanksOff},
    {"a line within another is not it", "echo xx\n", "echo x\n", LinesHeld::kNone},
    {"some", "a\nx\n", "x\ny\n", LinesHeld::kSome},
    {"one line twice, held once", "x\n", "x\nx\n", LinesHeld::kSome},
    {"one line twice, held twice", "x\na\nx\n", "x\nx\n", LinesHeld::kAll},
    {"an empty queue file", "", "x\n", LinesHeld::kNone},
};

class QueueHolds : public ::testing::TestWithParam<LinesCase> {};

TEST_P(QueueHolds, TheLinesAsTheyAreThere) {
  EXPECT_EQ(linesHeldIn(GetParam().queue, GetParam().lines, GetParam().compared), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(Carry, QueueHolds, ::testing::ValuesIn(kLines), rowName<LinesCase>);

// The queue file after the size the name recorded, and the block a runner
// was writing when it ended.
struct BlockCase {
  const char* what;
  // Starts at the size the name recorded, so offset 0 here is where the write would have begun if
  // no one else had appended first.
  const char* after;
  const char* block;
  // With this set the block is only whole with a line feed after it, though the block's own text
  // does not show one.
  bool feed;
  BlockFound found;
  std::size_t tornAt = 0;
};

// In "torn at the end" the first line "p\n" takes two bytes; from offset 2 on, "x\ny" is the start
// of the block "x\ny\nz\n" and runs to the end of the file, so the block is torn at 2. In "p\nxq"
// the match breaks off at q before the end, so nothing of the block is there. A match must begin
// at a line's start, which rules out "px\n" for the block "x\n".
const BlockCase kBlocks[] = {
    {"right where the queue ended", "x\ny\n", "x\ny\n", false, BlockFound::kWhole},
    {"after others' lines", "p\nq\nx\n", "x\n", false, BlockFound::kWhole},
    {"after others' lines and before more", "p\nx\nq\n", "x\n", false, BlockFound::kWhole},
    {"with the line feed added", "p\nx\n", "x", true, BlockFound::kWhole},
    {"without the line feed that was to be added", "p\nx", "x", true, BlockFound::kTorn, 2},
    {"not written", "p\nq\n", "x\n", false, BlockFound::kAbsent},
    {"nothing after the size", "", "x\n", false, BlockFound::kAbsent},
    {"inside another line", "px\n", "x\n", false, BlockFound::kAbsent},
    {"torn at the end", "p\nx\ny", "x\ny\nz\n", false, BlockFound::kTorn, 2},
    {"torn right where the queue ended", "x\n", "x\ny\n", false, BlockFound::kTorn, 0},
    {"an end that is no part of it", "p\nxq", "x\ny\n", false, BlockFound::kAbsent},
    {"a first line alike, then others", "x\nq\n", "x\ny\n", false, BlockFound::kAbsent},
};

class BlockCarried : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockCarried, IsFoundWholeTornOrNot) {
  const BlockCase& c = GetParam();
  // A value no row expects, so a torn block whose offset was not filled in fails the comparison
  // below.
  std::size_t tornAt = 99;
  EXPECT_EQ(blockIn(c.after, c.block, c.feed, tornAt), c.found);
  // The offset means something only for a torn block; for the other results the test asks nothing
  // of it.
  if (c.found == BlockFound::kTorn) {
    EXPECT_EQ(tornAt, c.tornAt);
  }
}

INSTANTIATE_TEST_SUITE_P(Carry, BlockCarried, ::testing::ValuesIn(kBlocks), rowName<BlockCase>);

// A first part of the block glued to other bytes: the carry's torn write
// only where it ends at a page boundary (8 bytes here; the queue file's
// bytes from 5 on) exactly where the bytes stop being the block's.
struct GluedCase {
  const char* what;
  const char* after;
  const char* block;
  bool feed;
  bool glued;
  // Both count within after, not from the start of the queue file; they are compared only where
  // glued is true.
  std::size_t tornAt = 0;
  std::size_t length = 0;
};

// With the bytes starting at file offset 5 and pages of 8, the first boundary lies at offset 3 of
// after. "ech\nq\n" matches "echo x\n" for exactly 3 bytes and is glued. "ecq\n" stops matching at
// 2, short of it, and "echo y\n" goes on to 5, past it. In "p\nxq\n" the part begins at 2, so a
// single byte reaches the boundary. "ech" with nothing after it is not glued: that is the torn end
// blockIn reports.
const GluedCase kGluedParts[] = {
    {"ending at the boundary, another line after it", "ech\nq\n", "echo x\n", false, true, 0, 3},
    {"after another line", "p\nxq\n", "xy\n", false, true, 2, 1},
    {"its first line whole, a part of the second", "x\nyq\n", "x\nyz\n", false, true, 0, 3},
    {"all but the line feed that was to be added",
     "xyz"
     "q\n",
     "xyz", true, true, 0, 3},
    {"ending short of the boundary", "ecq\n", "echo x\n", false, false},
    {"the bytes going on as the block's past the boundary", "echo y\n", "echo x\n", false, false},
    {"a line that merely begins alike away from it", "p\nec\n", "echo x\n", false, false},
    {"whole",
     "ech"
     "o x\n",
     "echo x\n", false, false},
    {"a part that ends the file", "ech", "echo x\n", false, false},
    {"inside another line",
     "pech"
     "q\n",
     "echo x\n", false, false},
    {"not there", "q\n", "echo x\n", false, false},
};

class GluedPart : public ::testing::TestWithParam<GluedCase> {};

TEST_P(GluedPart, IsTheCarrysTornWriteOnlyAtAPageBoundary) {
  const GluedCase& c = GetParam();
  std::size_t tornAt = 99;
  std::size_t length = 99;
  // The 5 and the 8 are the base and page size the whole table is worked out for; changing either
  // moves the boundary and with it the expected offsets.
  EXPECT_EQ(gluedPartIn(c.after, 5, c.block, c.feed, 8, tornAt, length), c.glued);
  if (c.glued) {
    EXPECT_EQ(tornAt, c.tornAt);
    EXPECT_EQ(length, c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(Carry, GluedPart, ::testing::ValuesIn(kGluedParts), rowName<GluedCase>);

// Whether a pass copied a line: as a record of its own, marked done or not,
// padded with blanks.
struct CopiedCase {
  const char* what;
  const char* queue;
  const char* line;
  bool copied;
};

// The leading "**" is the done mark, allowed before the line but not part of it. Nothing else may
// come before it: "px y" does not hold "x y", nor does a record with only its tail "y".
const CopiedCase kCopied[] = {
    {"padded", "p\nx y   \nq\n", "x y", true},       {"marked and padded", "p\n**x y   \n", "x y", true},
    {"the last, unended", "p\nx y", "x y", true},    {"only the rest of it", "p\ny   \n", "x y", false},
    {"inside another line", "px y\n", "x y", false}, {"nowhere", "", "x y", false},
};

class LineCopied : public ::testing::TestWithParam<CopiedCase> {};

TEST_P(LineCopied, IsFoundAsALineOfItsOwn) {
  const CopiedCase& c = GetParam();
  EXPECT_EQ(lineCopiedIn(c.queue, c.line), c.copied);
}

INSTANTIATE_TEST_SUITE_P(Carry, LineCopied, ::testing::ValuesIn(kCopied), rowName<CopiedCase>);

// What a start does with each kind of name, given what it sees. The name's
// bytes are 100; the lines in question end at 130.
struct LeftCase {
  const char* what;
  HeldName::Kind kind;
  LeftFacts facts;
  LeftDecision::Action action;
  // The fields from, cut and passOver are compared only where the action is kTakeUp, so refusing
  // rows put 0 and false in the first two just to reach the warning.
  off_t from = 0;
  bool cut = false;
  int warning = 0;
  bool passOver = false;
};

// Sets the facts common to the rows and leaves those about torn and glued parts at their defaults.
// writtenSince defaults to true, as in LeftFacts, where it also covers not knowing; a row must say
// false to claim that nothing was written after the queue file was made.
LeftFacts facts(bool held, bool copy, bool atTemp, bool target, BlockFound block, LinesHeld lines,
                bool writtenSince = true) {
  LeftFacts f;
  f.queueIsHeld = held;
  f.queueIsCopy = copy;
  f.copyAtTemp = atTemp;
  f.queueIsTarget = target;
  f.block = block;
  f.lines = lines;
  f.writtenSinceQueueMade = writtenSince;
  return f;
}

// The facts of a block torn in the file its carry went to.
LeftFacts torn(bool targetHeld, bool takenPastTorn, bool noOneWrites) {
  // queueIsTarget stays true even where targetHeld is set, so these rows differ only in the three
  // facts passed in.
  LeftFacts f = facts(false, false, false, true, BlockFound::kTorn, LinesHeld::kNoLines);
  f.targetHeld = targetHeld;
  f.takenPastTorn = takenPastTorn;
  f.noOneWritesTarget = noOneWrites;
  return f;
}

// The facts of a block glued in the file its carry went to.
LeftFacts glued(bool targetHeld, bool leftOut, bool takenUpToPart) {
  // partLeftOut and takenUpToPart are the two ways a held file's glued part can be accounted for;
  // with neither, the row expects a refusal.
  LeftFacts f = facts(false, false, false, true, BlockFound::kGlued, LinesHeld::kNoLines);
  f.targetHeld = targetHeld;
  f.partLeftOut = leftOut;
  f.takenUpToPart = takenUpToPart;
  return f;
}

constexpr BlockFound kAbsent = BlockFound::kAbsent;
constexpr LinesHeld kNoLines = LinesHeld::kNoLines;

// Taking up from 100 carries the lines in question again; from 130 it counts them as already
// there. When the queue file was replaced, holding all of them gives 130 and holding some gives a
// refusal, as carrying on could double or lose lines. Holding none gives 100, except while the
// copy is still at its temporary name: then the result is 130 if the held file was not written
// since the queue file was made, else a refusal. Warning 68 goes with kBeforeMove and 70 with
// kCarrying.
const LeftCase kLeft[] = {
    {"held: carried on from its bytes", HeldName::kHeld, facts(false, false, false, false, kAbsent, kNoLines),
     LeftDecision::kTakeUp, 100},
    {"held, the queue file itself: the name goes", HeldName::kHeld,
     facts(true, false, false, false, kAbsent, kNoLines), LeftDecision::kRemoveName},
    {"made before mv, mv not done, queue as left: the name goes", HeldName::kBeforeMove,
     facts(true, false, true, false, kAbsent, kNoLines), LeftDecision::kRemoveName},
    {"made before mv, mv done: carried on from its bytes", HeldName::kBeforeMove,
     facts(false, true, false, false, kAbsent, kNoLines), LeftDecision::kTakeUp, 100},
    {"made before mv, copy gone, queue replaced holding none of the lines added: carried",
     HeldName::kBeforeMove, facts(false, false, false, false, kAbsent, LinesHeld::kNone),
     LeftDecision::kTakeUp, 100},
    {"made before mv, copy gone, queue replaced holding them all as written", HeldName::kBeforeMove,
     facts(false, false, false, false, kAbsent, LinesHeld::kAll), LeftDecision::kTakeUp, 130},
    {"made before mv, copy gone, queue replaced holding some", HeldName::kBeforeMove,
     facts(false, false, false, false, kAbsent, LinesHeld::kSome), LeftDecision::kRefuse, 0, false, 68},
    {"made before mv, mv not done, queue replaced, nothing added", HeldName::kBeforeMove,
     facts(false, false, true, false, kAbsent, kNoLines), LeftDecision::kTakeUp, 100},
    {"made before mv, mv not done, queue replaced holding all lines added", HeldName::kBeforeMove,
     facts(false, false, true, false, kAbsent, LinesHeld::kAll), LeftDecision::kTakeUp, 130},
    {"made before mv, mv not done, queue replaced holding none, made after the last write",
     HeldName::kBeforeMove, facts(false, false, true, false, kAbsent, LinesHeld::kNone, false),
     LeftDecision::kTakeUp, 130},
    {"made before mv, mv not done, queue replaced holding none, written since", HeldName::kBeforeMove,
     facts(false, false, true, false, kAbsent, LinesHeld::kNone), LeftDecision::kRefuse, 0, false, 68},
    {"made before mv, mv not done, queue replaced holding some", HeldName::kBeforeMove,
     facts(false, false, true, false, kAbsent, LinesHeld::kSome, false), LeftDecision::kRefuse, 0, false, 68},
    {"carrying, the block in the queue file: carried", HeldName::kCarrying,
     facts(false, false, false, true, BlockFound::kWhole, kNoLines), LeftDecision::kTakeUp, 130},
    {"carrying, the block not written: carried again", HeldName::kCarrying,
     facts(false, false, false, true, kAbsent, kNoLines), LeftDecision::kTakeUp, 100},
    {"carrying, the block torn, no one writes: cut, carried again", HeldName::kCarrying,
     torn(false, false, true), LeftDecision::kTakeUp, 100, true},
    {"carrying, the block torn, a writer may be writing: the name waits", HeldName::kCarrying,
     torn(false, false, false), LeftDecision::kWait},
    {"carrying, the block torn in a held file no one writes: passed over, carried again", HeldName::kCarrying,
     torn(true, false, true), LeftDecision::kTakeUp, 100, false, 0, true},
    {"carrying, the block torn in a held file a writer may write: the name waits", HeldName::kCarrying,
     torn(true, false, false), LeftDecision::kWait},
    {"carrying, the block torn in a held file taken past it: refused", HeldName::kCarrying,
     torn(true, true, true), LeftDecision::kRefuse, 0, false, 70},
    {"carrying, the block glued in the queue file: left out by the next pass, the name waits",
     HeldName::kCarrying, glued(false, false, false), LeftDecision::kLeaveOut},
    {"carrying, the block glued in a held file whose copy left it out: carried again", HeldName::kCarrying,
     glued(true, true, false), LeftDecision::kTakeUp, 100},
    {"carrying, the block glued in a held file, beginning its unended line: passed over, carried again",
     HeldName::kCarrying, glued(true, false, true), LeftDecision::kTakeUp, 100, false, 0, true},
    {"carrying, the block glued in a held file taken past it: refused", HeldName::kCarrying,
     glued(true, false, false), LeftDecision::kRefuse, 0, false, 70},
    {"carrying, queue replaced holding the block", HeldName::kCarrying,
     facts(false, false, false, false, kAbsent, LinesHeld::kAll), LeftDecision::kTakeUp, 130},
    {"carrying, queue replaced holding none of it", HeldName::kCarrying,
     facts(false, false, false, false, kAbsent, LinesHeld::kNone), LeftDecision::kTakeUp, 100},
    {"carrying, queue replaced holding some of it", HeldName::kCarrying,
     facts(false, false, false, false, kAbsent, LinesHeld::kSome), LeftDecision::kRefuse, 0, false, 70},
    {"refused: stays, with its warning", HeldName::kRefused,
     facts(false, true, false, false, kAbsent, kNoLines), LeftDecision::kStayRefused, 0, false, 68},
};

class StartDecides : public ::testing::TestWithParam<LeftCase> {};

TEST_P(StartDecides, WhatToDoWithALeftFile) {
  const LeftCase& c = GetParam();
  // The numbers must fit together: 100 bytes taken and 30 being carried give the 130 passed as
  // wholeEnd. The 30 is set for every kind, though it describes only a kCarrying name.
  HeldName name = heldNameFor(5, 100);
  name.kind = c.kind;
  name.carrying = 30;
  if (c.kind == HeldName::kRefused) name.warning = 68;
  const LeftDecision d = decideLeft(name, c.facts, 130, 68, 70);
  EXPECT_EQ(d.action, c.action);
  if (c.action == LeftDecision::kTakeUp) {
    EXPECT_EQ(d.from, c.from);
    EXPECT_EQ(d.cutTorn, c.cut);
    EXPECT_EQ(d.passOver, c.passOver);
  }
  // Compared for every action, so a decision that takes up, waits or removes the name must leave
  // the warning at 0.
  EXPECT_EQ(d.warning, c.warning);
}

INSTANTIATE_TEST_SUITE_P(Carry, StartDecides, ::testing::ValuesIn(kLeft), rowName<LeftCase>);

// Who may still write: a held file goes only once nothing can come of it.
struct WritersCase {
  const char* what;
  Writers lease;
  // The look as it stood before the call; lookAfter is what the call must leave in its place, for
  // the next round to go by.
  Look look;
  bool grew, quiet, ending;
  bool letGo;
  Look lookAfter;
  Writers writers;
};

// A lease that says none is enough by itself, without quiet or ending, and one that says some
// outweighs both. With the runner's own descriptor, the file goes only when the run is ending, the
// file is quiet and it did not grow. Without an answer, it takes a look that saw no writer and a
// quiet file; growth after that look sets it back to kNotYet, even if the file is quiet, so an old
// look cannot release a file that someone still writes.
const WritersCase kWriters[] = {
    {"a lease says none", Writers::kNone, Look::kNotYet, false, false, false, true, Look::kNotYet,
     Writers::kNone},
    {"a lease says some", Writers::kSome, Look::kNotYet, false, true, true, false, Look::kNotYet,
     Writers::kSome},
    {"own descriptor while the run goes on", Writers::kOwn, Look::kNotYet, false, true, false, false,
     Look::kNotYet, Writers::kOwn},
    {"own descriptor, ending and quiet", Writers::kOwn, Look::kNotYet, false, true, true, true, Look::kNotYet,
     Writers::kOwn},
    {"own descriptor, ending but grew", Writers::kOwn, Look::kNotYet, true, true, true, false, Look::kNotYet,
     Writers::kOwn},
    {"no answer, not looked at yet", Writers::kUnknown, Look::kNotYet, false, true, true, false,
     Look::kNotYet, Writers::kUnknown},
    {"no answer, a writer seen", Writers::kUnknown, Look::kWriting, false, true, true, false, Look::kWriting,
     Writers::kSome},
    {"no answer, none seen and quiet", Writers::kUnknown, Look::kNoneSeen, false, true, false, true,
     Look::kNoneSeen, Writers::kUnknown},
    {"no answer, none seen, not quiet yet", Writers::kUnknown, Look::kNoneSeen, false, false, false, false,
     Look::kNoneSeen, Writers::kUnknown},
    {"no answer, none seen, grew since: looked at again", Writers::kUnknown, Look::kNoneSeen, true, true,
     false, false, Look::kNotYet, Writers::kUnknown},
    {"no answer for the first time: to be looked at", Writers::kUnknown, Look::kByLease, false, true, true,
     false, Look::kNotYet, Writers::kUnknown},
    {"a lease says none: no look needed", Writers::kNone, Look::kByLease, false, false, false, true,
     Look::kByLease, Writers::kNone},
};

class WhoMayWrite : public ::testing::TestWithParam<WritersCase> {};

TEST_P(WhoMayWrite, DecidesWhenAHeldFileGoes) {
  const WritersCase& c = GetParam();
  // mayLetGo changes the look in place, so it gets a copy and the row stays as the table has it.
  Look look = c.look;
  Writers writers = Writers::kNone;
  EXPECT_EQ(mayLetGo(c.lease, look, c.grew, c.quiet, c.ending, writers), c.letGo);
  EXPECT_EQ(look, c.lookAfter);
  EXPECT_EQ(writers, c.writers);
}

INSTANTIATE_TEST_SUITE_P(Carry, WhoMayWrite, ::testing::ValuesIn(kWriters), rowName<WritersCase>);

TEST(FileToPark, TheQuietestTheSystemSaysNothingOfThatKeepsAName) {
  const std::vector<ParkView> files = {
      {Writers::kSome, true, 1},      // written to
      {Writers::kUnknown, false, 2},  // no name: what it gets would be lost
      {Writers::kUnknown, true, 9},  {Writers::kUnknown, true, 5}, {Writers::kNone, true, 0},
  };
  // Of the files at 2 and 3, which both qualify, the one that grew at 5 has been quiet longer than
  // the one that grew at 9. The file at 4 grew earliest, at 0, but the system does answer for it,
  // so it is not in the choice.
  EXPECT_EQ(fileToPark(files), 3);
  // The first two files alone leave nothing to park: one is written to, the other has no name. The
  // result is an index into the span, so -1 cannot be mistaken for a file.
  EXPECT_EQ(fileToPark(std::span<const ParkView>(files.data(), 2)), -1);
  EXPECT_EQ(fileToPark({}), -1);
}

}  // namespace
}  // namespace zarvo::held

namespace zarvo::held {
namespace {

// A held file's name state changes only as the protocol does: each row is
// one change from a file whose name counts 100 of its 130 bytes taken.
struct NameChange {
  const char* what;
  NameState from;
  NameState to;
  // The bytes the name is to count after the change; -1 goes with kGone, where no name is left to
  // count any.
  off_t counts;
  bool allowed;
};

// A plain name may move its count only forward and no further than the bytes taken: 130 is
// allowed, 131 and 90 are not. Going under way must start from the 100 already counted, and ends
// in a plain name of 130 if carried or 100 if taken back. kNameless and kGone are different
// states: the first may still get a name, the second may not.
const NameChange kNameChanges[] = {
    {"plain, counts what was carried since", NameState::kHeld, NameState::kHeld, 130, true},
    {"plain, under way from what it counts", NameState::kHeld, NameState::kUnderWay, 100, true},
    {"plain, goes", NameState::kHeld, NameState::kGone, -1, true},
    {"under way, carried", NameState::kUnderWay, NameState::kHeld, 130, true},
    {"under way, taken back", NameState::kUnderWay, NameState::kHeld, 100, true},
    {"nameless, named as the file is held", NameState::kNameless, NameState::kHeld, 100, true},
    {"nameless, made before the move", NameState::kNameless, NameState::kBeforeMove, 100, true},
    {"made before the move, the copy in place", NameState::kBeforeMove, NameState::kHeld, 100, true},
    {"made before the move, goes", NameState::kBeforeMove, NameState::kGone, -1, true},
    {"plain, counts bytes not taken", NameState::kHeld, NameState::kHeld, 131, false},
    {"plain, counts fewer than it did", NameState::kHeld, NameState::kHeld, 90, false},
    {"plain, under way from other bytes than it counts", NameState::kHeld, NameState::kUnderWay, 130, false},
    {"under way, under way again", NameState::kUnderWay, NameState::kUnderWay, 100, false},
    {"nameless after its name went, named again", NameState::kGone, NameState::kHeld, 100, false},
    {"nameless, under way", NameState::kNameless, NameState::kUnderWay, 100, false},
    {"made before the move, under way", NameState::kBeforeMove, NameState::kUnderWay, 100, false},
    {"made before the move, made plain counting other bytes", NameState::kBeforeMove, NameState::kHeld, 130,
     false},
    {"plain, made before the move again", NameState::kHeld, NameState::kBeforeMove, 100, false},
    {"under way, made before the move", NameState::kUnderWay, NameState::kBeforeMove, 100, false},
    {"nameless after its name went, made before the move", NameState::kGone, NameState::kBeforeMove, 100,
     false},
};

class NameStates : public ::testing::TestWithParam<NameChange> {};

TEST_P(NameStates, ChangeOnlyAsTheProtocolDoes) {
  const NameChange& c = GetParam();
  HeldFile held;
  // Both numbers are needed to test the limits: 130 taken is the most a name may count, and 100 is
  // what it counts before the change.
  RoomRig::taken(held, 130);
  RoomRig::name(held, c.from, 100);
  if (c.allowed) {
    setNameState(held, c.to, c.counts);
    EXPECT_EQ(held.name(), c.to);
    // A file whose name is gone reports -1 rather than the count it last had.
    EXPECT_EQ(held.named(), c.to == NameState::kGone ? -1 : c.counts);
    return;
  }
#if !defined(NDEBUG) || defined(ZARVO_CHECKS)
  // The death test runs the change in a child process and passes only if that process dies, so the
  // check that stops it does not end the whole test run.
  EXPECT_DEATH(setNameState(held, c.to, c.counts), "");
#else
  // Without those checks the call would simply return and a death test would fail, so the rows
  // that are not allowed are reported as skipped, not passed.
  GTEST_SKIP() << "the checks of the name states are built into Debug and sanitizer builds only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Carry, NameStates, ::testing::ValuesIn(kNameChanges), rowName<NameChange>);

}  // namespace
}  // namespace zarvo::held
