#include "carry/held_name.hpp"

#include <cstdint>
#include <cstring>

namespace zarvo::held {

bool sameFile(const Identity& named, const Identity& seen) {
  if (named.inode != seen.inode) return false;
  return named.mark.kind == 0 || (named.mark.kind == seen.mark.kind && named.mark.value == seen.mark.value);
}

namespace {

// Reads the digits of |text| into |value|; false for none, anything else, or
// a number beyond |limit|.
bool readNumber(std::string_view text, std::uint64_t& value, std::uint64_t limit = INT64_MAX) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (limit - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool readMark(std::string_view text, Mark& mark) {
  if (text.empty() || (text[0] != 'b' && text[0] != 'g')) return false;
  mark.kind = text[0];
  text.remove_prefix(1);
  return readNumber(text, mark.value);
}

// Splits |text| at its dots into at most |max| fields; false for more, or
// for an empty one.
int splitFields(std::string_view text, std::string_view* fields, int max) {
  int count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (count == max) return -1;
    fields[count++] = std::string_view(text.data(), dot == std::string_view::npos ? text.size() : dot);
    if (fields[count - 1].empty()) return -1;
    if (dot == std::string_view::npos) return count;
    text.remove_prefix(dot + 1);
  }
}

void appendNumber(TextBuffer& out, std::uint64_t value) {
  appendDecimal(out, static_cast<std::int64_t>(value));
}

void appendMark(TextBuffer& out, const Mark& mark) {
  if (mark.kind == 0) return;
  const char kind[2] = {'.', mark.kind};
  appendText(out, std::string_view(kind, 2));
  appendNumber(out, mark.value);
}

// Views are cut with remove_prefix and built from a pointer and a length,
// never with substr: its out-of-range exception would link the C++ library
// into the runner, and cost every start its loading.
std::string_view afterFirst(std::string_view text) {
  text.remove_prefix(1);
  return text;
}

std::string_view withoutTrailingBlanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// Calls |each| with every line of |text| (a last one without its line feed
// too), as |compared| says.
template <typename Each>
void forEachLine(std::string_view text, Compared compared, Each&& each) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t length = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view line(text.data(), length);
    each(compared == Compared::kAsWritten ? line : withoutTrailingBlanks(line));
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  }
}

std::size_t countIn(std::string_view text, std::string_view line, Compared compared) {
  std::size_t count = 0;
  forEachLine(text, compared, [&](std::string_view other) { count += other == line; });
  return count;
}

}  // namespace

bool parseHeldName(std::string_view text, HeldName& name) {
  std::string_view f[6];
  const int count = splitFields(text, f, 6);
  std::uint64_t inode = 0, taken = 0;
  if (count < 2 || !readNumber(f[0], inode, UINT64_MAX) || !readNumber(f[1], taken)) return false;
  name = HeldName{};
  name.inode = inode;
  name.taken = static_cast<off_t>(taken);
  if (count == 2) return true;
  std::uint64_t value = 0;
  const char kind = f[2][0];
  if (kind >= '0' && kind <= '9') {
    // "<copy>" with its mark, or without, as older runners named it.
    name.kind = HeldName::kBeforeMove;
    if (count > 4 || !readNumber(f[2], name.copy.inode, UINT64_MAX) || name.copy.inode == 0) return false;
    return count == 3 || readMark(f[3], name.copy.mark);
  }
  if (kind == 'w' || kind == 'f') {
    name.kind = HeldName::kCarrying;
    name.feed = kind == 'f';
    std::uint64_t size = 0;
    if (count < 5 || !readNumber(afterFirst(f[2]), value) || value == 0 || !readNumber(f[3], size) ||
        !readNumber(f[4], name.queue.inode, UINT64_MAX)) {
      return false;
    }
    name.carrying = static_cast<off_t>(value);
    name.queueSize = static_cast<off_t>(size);
    return count == 5 || readMark(f[5], name.queue.mark);
  }
  if (kind == 'x') {
    name.kind = HeldName::kRefused;
    if (count != 3 || !readNumber(afterFirst(f[2]), value, 999)) return false;
    name.warning = static_cast<int>(value);
    return true;
  }
  return false;
}

void appendHeldName(TextBuffer& out, const HeldName& name) {
  appendNumber(out, name.inode);
  appendText(out, ".");
  appendNumber(out, static_cast<std::uint64_t>(name.taken));
  switch (name.kind) {
    case HeldName::kHeld:
      return;
    case HeldName::kBeforeMove:
      appendText(out, ".");
      appendNumber(out, name.copy.inode);
      appendMark(out, name.copy.mark);
      return;
    case HeldName::kCarrying:
      appendText(out, name.feed ? ".f" : ".w");
      appendNumber(out, static_cast<std::uint64_t>(name.carrying));
      appendText(out, ".");
      appendNumber(out, static_cast<std::uint64_t>(name.queueSize));
      appendText(out, ".");
      appendNumber(out, name.queue.inode);
      appendMark(out, name.queue.mark);
      return;
    case HeldName::kRefused:
      appendText(out, ".x");
      appendNumber(out, static_cast<std::uint64_t>(name.warning));
      return;
  }
}

bool lineCopiedIn(std::string_view queue, std::string_view line) {
  line = withoutTrailingBlanks(line);
  bool held = false;
  forEachLine(queue, Compared::kWithoutTrailingBlanks, [&](std::string_view other) {
    if (other.size() >= 2 && other[0] == '*' && other[1] == '*') other.remove_prefix(2);
    held = held || other == line;
  });
  return held;
}

LinesHeld linesHeldIn(std::string_view queue, std::string_view lines, Compared compared) {
  bool any = false, all = true, none = true;
  forEachLine(lines, compared, [&](std::string_view line) {
    if (withoutTrailingBlanks(line).empty()) return;  // nothing to run, nothing to tell
    any = true;
    const std::size_t held = countIn(queue, line, compared);
    if (held > 0) none = false;
    if (held < countIn(lines, line, compared)) all = false;
  });
  if (!any) return LinesHeld::kNoLines;
  if (all) return LinesHeld::kAll;
  return none ? LinesHeld::kNone : LinesHeld::kSome;
}

BlockFound blockIn(std::string_view queue, std::string_view block, bool feed, std::size_t& tornAt) {
  const std::size_t size = block.size() + (feed ? 1 : 0);
  if (block.empty()) return BlockFound::kAbsent;
  // Whether the |length| bytes of |queue| from |at| are the block's first.
  const auto matches = [&](std::size_t at, std::size_t length) {
    const std::size_t inBlock = length < block.size() ? length : block.size();
    if (std::memcmp(queue.data() + at, block.data(), inBlock) != 0) return false;
    return length <= block.size() || queue[at + block.size()] == '\n';
  };
  bool torn = false;
  for (std::size_t at = 0; at < queue.size(); ++at) {
    if (at > 0 && queue[at - 1] != '\n') continue;
    const std::size_t rest = queue.size() - at;
    if (rest >= size) {
      if (matches(at, size)) return BlockFound::kWhole;
    } else if (!torn && matches(at, rest)) {
      torn = true;
      tornAt = at;
    }
  }
  return torn ? BlockFound::kTorn : BlockFound::kAbsent;
}

bool gluedPartIn(std::string_view queue, off_t base, std::string_view block, bool feed, long page,
                 std::size_t& tornAt, std::size_t& length) {
  if (block.empty() || page <= 0) return false;
  const std::size_t size = block.size() + (feed ? 1 : 0);
  // The block's byte |i| as it was written, the line feed added included.
  const auto blockByte = [&](std::size_t i) { return i < block.size() ? block[i] : '\n'; };
  for (std::size_t at = 0; at < queue.size(); ++at) {
    if (at > 0 && queue[at - 1] != '\n') continue;
    std::size_t same = 0;
    while (same < size && at + same < queue.size() && queue[at + same] == blockByte(same)) ++same;
    // None of it here; whole, or a part that ends the file: blockIn's.
    if (same == 0 || same == size || at + same == queue.size()) continue;
    if ((base + static_cast<off_t>(at + same)) % page != 0) continue;
    tornAt = at;
    length = same;
    return true;
  }
  return false;
}

LeftDecision decideLeft(const HeldName& name, const LeftFacts& facts, off_t wholeEnd, int beforeMoveWarning,
                        int carryingWarning) {
  using D = LeftDecision;
  if (name.kind == HeldName::kRefused) return {D::kStayRefused, 0, false, name.warning};
  // Named by a pass that never put its copy in place: the queue file itself.
  if (facts.queueIsHeld) return {D::kRemoveName, 0, false, 0};
  switch (name.kind) {
    case HeldName::kHeld:
    case HeldName::kRefused:
      return {D::kTakeUp, name.taken, false, 0};
    case HeldName::kBeforeMove:
      // The copy at the queue's name: "mv" put it in place, and the lines
      // the pass missed are in the old file alone.
      if (facts.queueIsCopy) return {D::kTakeUp, name.taken, false, 0};
      // Else the queue file was replaced by hand since: from the old file
      // as it was then, the lines the pass missed included ("mv" never ran:
      // the copy is still at the temporary name), or, the copy gone, from
      // the copy or the old file, which tells itself: the copy holds no
      // line as it was written (each padded to its record), the old file
      // holds them all.
      switch (facts.lines) {
        case LinesHeld::kNoLines:
          return {D::kTakeUp, name.taken, false, 0};
        case LinesHeld::kAll:
          return {D::kTakeUp, wholeEnd, false, 0};
        case LinesHeld::kNone:
          // Made from the copy; or from the old file by one who left them
          // out, which is so where the old file was last written before the
          // queue file was made.
          if (!facts.copyAtTemp) return {D::kTakeUp, name.taken, false, 0};
          if (!facts.writtenSinceQueueMade) return {D::kTakeUp, wholeEnd, false, 0};
          break;
        case LinesHeld::kSome:
          break;
      }
      return {D::kRefuse, 0, false, beforeMoveWarning};
    case HeldName::kCarrying:
      if (facts.queueIsTarget) {
        switch (facts.block) {
          case BlockFound::kWhole:
            return {D::kTakeUp, wholeEnd, false, 0};
          case BlockFound::kTorn:
            // A first part of the block that ends the file is the carry's
            // own torn write only where no one may be writing that file:
            // else it may be another writer's unfinished line that begins
            // as the block does, whose rest would run as a command of its
            // own once the part was cut, and the name waits. After a power
            // cut no writer is left. In a file a pass of this runner has
            // replaced since, it is passed over, not cut; taken from it
            // already, what ran of it cannot be told.
            if (facts.targetHeld && facts.takenPastTorn) return {D::kRefuse, 0, false, carryingWarning};
            if (!facts.noOneWritesTarget) return {D::kWait, 0, false, 0};
            return {D::kTakeUp, name.taken, !facts.targetHeld, 0, facts.targetHeld};
          case BlockFound::kGlued:
            // A first part of the block that its write left at a page
            // boundary, another writer's bytes after it: glued to them, it
            // would run as one command with that writer's line, and the
            // block's lines in it twice. It goes from the queue file as the
            // next pass makes its copy, the name waiting until then; in a
            // file a pass of this runner has replaced since, it was left
            // out of the copy, or is passed over where it begins the
            // unended line the pass left there; then the block is carried
            // again, whole. Taken from that file as part of a line, what
            // ran of it cannot be told.
            if (!facts.targetHeld) return {D::kLeaveOut, 0, false, 0};
            if (facts.partLeftOut) return {D::kTakeUp, name.taken, false, 0};
            if (facts.takenUpToPart) return {D::kTakeUp, name.taken, false, 0, true};
            return {D::kRefuse, 0, false, carryingWarning};
          case BlockFound::kAbsent:
            return {D::kTakeUp, name.taken, false, 0};
        }
      }
      // The queue file was replaced by hand since: by what it holds of the
      // block, where that tells.
      switch (facts.lines) {
        case LinesHeld::kAll:
          return {D::kTakeUp, wholeEnd, false, 0};
        case LinesHeld::kNoLines:
        case LinesHeld::kNone:
          return {D::kTakeUp, name.taken, false, 0};
        case LinesHeld::kSome:
          break;
      }
      return {D::kRefuse, 0, false, carryingWarning};
  }
  return {D::kRefuse, 0, false, beforeMoveWarning};
}

bool mayLetGo(Writers lease, Look& look, bool grew, bool quiet, bool ending, Writers& writers) {
  writers = lease;
  switch (lease) {
    case Writers::kNone:
      return true;
    case Writers::kSome:
      return false;
    case Writers::kOwn:
      // Until the run ends its jobs may write through the runner's own descriptor.
      return ending && !grew && quiet;
    case Writers::kUnknown:
      break;
  }
  // No answer from the system, for the first time: from now on the looks
  // decide, and none has been made yet.
  if (look == Look::kByLease) look = Look::kNotYet;
  // A file that grew after a look showed no writer was opened since (by its
  // held name), or has a writer the look cannot see: it is looked at again.
  if (grew && look == Look::kNoneSeen) look = Look::kNotYet;
  switch (look) {
    case Look::kWriting:
      writers = Writers::kSome;
      return false;
    case Look::kNoneSeen:
      // A writer the look cannot see may still write to it: it goes once it
      // has been quiet.
      return !grew && quiet;
    case Look::kByLease:
    case Look::kNotYet:
      break;
  }
  return false;
}

int fileToPark(std::span<const ParkView> files) {
  // A file the system cannot say anything of may be let go while its name
  // stays: what it gets is not lost, but waits for the next runner. The
  // quietest goes first; the files of fast passes never grow.
  int quietest = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].writers != Writers::kUnknown || !files[i].named) continue;
    if (quietest < 0 || files[i].grewNanos < files[static_cast<std::size_t>(quietest)].grewNanos)
      quietest = static_cast<int>(i);
  }
  return quietest;
}

}  // namespace zarvo::held
