// What survives a power cut: runs under strace, whose log shows in what
// order the runner, its "mv" and its jobs wrote, flushed, renamed and
// started, and lets flushes fail on purpose.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "syscall_log.hpp"

namespace zarvo::e2e {
namespace {

const std::string kQueueName = "zarvo_batch.lst";
const std::string kTempName = "tmp_zarvo_batch.lst";
const std::string kStale = "stale line of a killed pass\n";

// The first job waits for the writer, which opened the queue file before
// the runner started and so writes into the file the first pass replaced:
// its lines come over only through the carry-over of the second pass.
const std::string kJobA =
    "touch go; i=0; until [ -e written ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; "
    "[ -e written ] || echo 'no word from the writer after 30 s' > job.failed";
const std::string kJobB = "touch ran.B";
const std::string kAppended = "touch ran.C\ntouch ran.D\n";
const std::vector<std::string> kAppendedLines = {"touch ran.C", "touch ran.D"};
const std::string kWriter =
    "exec 9>>zarvo_batch.lst\n"
    "{ i=0; until [ -e go ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
    "  [ -e go ] || echo 'the first job did not start within 30 s' > writer.failed\n"
    "  printf 'touch ran.C\\ntouch ran.D\\n' >&9; exec 9>&-; touch written; } &\n"
    "exec 9>&-\n"
    "exec \"$0\"\n";

// The same writer, but one that makes its lines durable itself, as a
// producer that must not lose what it queued does: once its flush of the
// file it holds (the one the first pass replaced) returns, a power cut
// must leave those lines to be run, whatever the runner is doing then.
const std::string kFlushingWriter =
    replaced(kWriter, ">&9; exec 9>&-;", ">&9; sync -d /dev/fd/9; exec 9>&-;");

// The calls the model replays: every way to open, write, flush, name,
// close and start, and the forks whose children inherit descriptors.
const char* kTraced =
    "trace=open,openat,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,ftruncate,lseek,fsync,"
    "fdatasync,syncfs,rename,renameat,renameat2,link,linkat,unlink,unlinkat,execve,pread64,clone,"
    "clone3,fork,vfork";

// The directory's path as the runner's getcwd gives it.
std::string realDirectory(const Sandbox& box) {
  char real[PATH_MAX];
  return realpath(box.dir.c_str(), real) != nullptr ? real : box.dir;
}

// Puts what the test wrote on the disk, so that the model may start from it.
void flushEntries(const Sandbox& box, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    int fd = open(box.path(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(fsync(fd), 0) << name;
    close(fd);
  }
  int dir = open(box.dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(fsync(dir), 0);
  close(dir);
}

struct Traced {
  Result result;
  std::string log;
};

// Runs the binary through /bin/sh |script| ("exec \"$0\"" starts it) under
// strace -f with |straceOptions|, the log in the sandbox's trace/.
Traced runTraced(const Sandbox& box, const std::vector<std::string>& straceOptions,
                 const std::string& script) {
  mkdir(box.path("trace").c_str(), 0755);
  RunOptions options;
  options.launcher = {"strace", "-f", "-qq", "-o", box.path("trace/log")};
  options.launcher.insert(options.launcher.end(), straceOptions.begin(), straceOptions.end());
  options.launcher.insert(options.launcher.end(), {"--", "/bin/sh", "-c", script});
  options.inChild = noLeakCheckUnderTrace;
  Traced traced;
  traced.result = runRunner(box, options);
  traced.log = box.read("trace/log");
  return traced;
}

// The scene of the order and crash checks: a stale temporary file, two
// jobs, and two lines appended while the first runs.
struct Scene {
  Sandbox box;
  std::string queue = kJobA + "\n" + kJobB + "\n";
  std::string writer = kWriter;
  Traced traced;
  std::unique_ptr<DirectoryModel> model;

  // Empty when the scene could be played; else why not (for GTEST_SKIP).
  std::string play() {
    if (std::string why = whyNoStrace(); !why.empty()) return why;
    box.write(kQueueName, queue);
    box.write(kTempName, kStale);
    flushEntries(box, {kQueueName, kTempName});
    traced = runTraced(box, {"-e", "signal=none", "-s", "1000000", "-xx", "-e", kTraced}, writer);
    model = std::make_unique<DirectoryModel>(
        realDirectory(box), std::map<std::string, std::string>{{kQueueName, queue}, {kTempName, kStale}},
        "zarvo_executor");
    model->replay(parseStraceLog(traced.log));
    return "";
  }

  // The run itself went as it should: every line ran once, in order.
  void expectCompleteRun() const {
    EXPECT_TRUE(traced.result.exited(0)) << traced.result.err;
    EXPECT_EQ(box.read("writer.failed"), "<missing>");
    EXPECT_EQ(box.read("job.failed"), "<missing>");
    EXPECT_EQ(box.read(kQueueName), record("**" + kJobA) + record("**" + kJobB) +
                                        record("**" + kAppendedLines[0]) + record("**" + kAppendedLines[1]));
  }
};

bool isJob(const Step& step, std::string* text = nullptr) {
  if (step.kind != Step::kExec || step.argv.size() < 3 || step.argv[1] != "-c") return false;
  const std::string& command = step.argv.back();
  static const std::set<std::string> kJobs = {kJobA, kJobB, kAppendedLines[0], kAppendedLines[1]};
  if (kJobs.count(command) == 0) return false;
  if (text != nullptr) *text = command;
  return true;
}

std::string shortText(const std::string& text) {
  return text.size() > 24 ? text.substr(0, 21) + "..." : text;
}

// One line of the story of |model|'s steps, for the failure messages.
std::string describe(const DirectoryModel& model, std::size_t i) {
  const Step& s = model.steps[i];
  std::ostringstream line;
  line << "#" << i << (s.byRunner ? " runner " : " pid " + std::to_string(s.pid) + " ");
  const std::string file = "file " + std::to_string(s.inode);
  switch (s.kind) {
    case Step::kCreate:
      line << "makes " << s.name << " (" << file << ")";
      break;
    case Step::kWrite:
      line << "writes " << s.bytes.size() << " bytes to " << file << (s.throughAppend ? " (appending)" : "");
      break;
    case Step::kTruncate:
      line << "truncates " << file;
      break;
    case Step::kFlush:
      line << "flushes " << file;
      break;
    case Step::kFailedFlush:
      line << "fails to flush " << file;
      break;
    case Step::kDirectoryFlush:
      line << "flushes the directory";
      break;
    case Step::kRename:
      line << "renames " << s.from << " (" << file << ") to " << s.name;
      break;
    case Step::kUnlink:
      line << "removes " << s.name << " (" << file << ")";
      break;
    case Step::kClose:
      line << "closes " << file << (s.lastDescriptor ? " (its last descriptor)" : "");
      break;
    case Step::kRead:
      line << "reads " << file;
      break;
    case Step::kExec:
      line << "starts";
      for (const std::string& arg : s.argv) line << " " << shortText(arg);
      break;
  }
  return line.str();
}

// The story without the noise: no reads, and a run of writes of one
// process to one file as one line.
std::string story(const DirectoryModel& model) {
  std::string text;
  for (std::size_t i = 0; i < model.steps.size(); ++i) {
    const Step& s = model.steps[i];
    if (s.kind == Step::kRead) continue;
    if (s.kind == Step::kWrite && i > 0 && model.steps[i - 1].kind == Step::kWrite &&
        model.steps[i - 1].inode == s.inode && model.steps[i - 1].pid == s.pid) {
      continue;
    }
    text += describe(model, i) + "\n";
  }
  return text;
}

TEST(Durability, EachFlushComesBeforeWhatReliesOnIt) {
  Scene scene;
  if (std::string why = scene.play(); !why.empty()) GTEST_SKIP() << why;
  scene.expectCompleteRun();
  const DirectoryModel& model = *scene.model;
  const std::vector<Step>& steps = model.steps;
  std::vector<std::string> faults;
  auto before = [&](std::size_t from, std::size_t to, auto&& matches) {
    for (std::size_t j = from; j < to; ++j) {
      if (matches(steps[j])) return true;
    }
    return false;
  };
  // Which file the queue's name stood for before each step.
  std::vector<int> queueBefore;
  int queue = model.initialInode(kQueueName);
  for (const Step& s : steps) {
    queueBefore.push_back(queue);
    if (s.kind == Step::kRename && s.name == kQueueName) queue = s.inode;
  }
  std::set<int> wasQueue = {model.initialInode(kQueueName)};
  int jobs = 0, carryWrites = 0, lettingGo = 0;
  std::size_t lastRename = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == Step::kRename && s.name == kQueueName) {
      lastRename = i;
      wasQueue.insert(s.inode);
    }
    if (s.kind == Step::kWrite && s.byRunner && s.throughAppend && wasQueue.count(s.inode)) ++carryWrites;
    std::string job;
    if (isJob(s, &job)) {
      ++jobs;
      // The copy this job's line was marked in: the last put in place.
      if (lastRename == steps.size()) {
        faults.push_back(describe(model, i) + ": no copy was put in place before it");
        continue;
      }
      const int copy = steps[lastRename].inode;
      std::size_t lastWrite = steps.size();
      for (std::size_t j = 0; j < lastRename; ++j) {
        if (steps[j].kind == Step::kWrite && steps[j].inode == copy) lastWrite = j;
      }
      if (lastWrite == steps.size()) {
        faults.push_back(describe(model, i) + ": nothing was written to the copy put in place before it");
      } else if (!before(lastWrite + 1, lastRename, [&](const Step& f) {
                   return f.kind == Step::kFlush && f.byRunner && f.inode == copy;
                 })) {
        faults.push_back(describe(model, lastRename) + ": the copy was not flushed after its last write (" +
                         describe(model, lastWrite) + ") and before it was put in place, for the job " +
                         shortText(job));
      }
      if (!before(lastRename + 1, i,
                  [](const Step& f) { return f.kind == Step::kDirectoryFlush && f.byRunner; })) {
        faults.push_back(describe(model, i) + ": the directory was not flushed between " +
                         describe(model, lastRename) + " and the job's start");
      }
    }
    // A replaced queue file let go: what was carried from it is flushed.
    if (s.kind == Step::kClose && s.byRunner && s.lastDescriptor && wasQueue.count(s.inode) &&
        queueBefore[i] != s.inode && before(0, i, [&](const Step& r) {
          return r.kind == Step::kRead && r.byRunner && r.inode == s.inode;
        })) {
      for (std::size_t w = 0; w < i; ++w) {
        const Step& write = steps[w];
        if (write.kind != Step::kWrite || !write.byRunner || !write.throughAppend ||
            !wasQueue.count(write.inode)) {
          continue;
        }
        ++lettingGo;
        if (!before(w + 1, i, [&](const Step& f) {
              return f.kind == Step::kFlush && f.byRunner && f.inode == write.inode;
            })) {
          faults.push_back(describe(model, i) +
                           ": the replaced file was let go before the carried bytes of " +
                           describe(model, w) + " were flushed");
        }
      }
    }
  }
  if (lastRename < steps.size() && !before(lastRename + 1, steps.size(), [](const Step& f) {
        return f.kind == Step::kDirectoryFlush && f.byRunner;
      })) {
    faults.push_back(describe(model, lastRename) +
                     ": the last copy put in place was never flushed in the directory");
  }
  EXPECT_EQ(jobs, 4) << story(model);
  EXPECT_GT(carryWrites, 0) << "nothing was carried over\n" << story(model);
  EXPECT_GT(lettingGo, 0) << "no replaced file was let go after a carry-over\n" << story(model);
  EXPECT_TRUE(before(
      0, steps.size(),
      [&](const Step& s) { return s.kind == Step::kUnlink && s.inode == model.initialInode(kTempName); }))
      << "the stale temporary file was not removed\n"
      << story(model);
  std::string all;
  for (const std::string& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << all << "\nThe story:\n" << story(model);
}

// What is wrong with |bytes| as the queue file after a power cut: each
// known line at most once, each |required| one there, each |started| one
// marked, and at most one more marked; empty when nothing is.
std::string checkState(const std::string& bytes, const std::set<std::string>& required,
                       const std::set<std::string>& started, const std::set<std::string>& known) {
  if (!bytes.empty() && bytes.back() != '\n') return "it ends in a cut line";
  std::map<std::string, int> count;
  std::set<std::string> marks;
  for (const std::string& line : linesOf(bytes)) {
    const bool isMarked = line.rfind("**", 0) == 0;
    std::string text = isMarked ? line.substr(2) : line;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (known.count(text) == 0) return "it holds a line never queued: \"" + shortText(text) + "\"";
    if (++count[text] > 1) return "it holds \"" + shortText(text) + "\" twice";
    if (isMarked) marks.insert(text);
  }
  for (const std::string& text : required) {
    if (count[text] == 0) return "it has lost the pending line \"" + shortText(text) + "\"";
  }
  int markedNotStarted = 0;
  for (const std::string& text : marks) markedNotStarted += started.count(text) == 0;
  if (markedNotStarted > 1) return "more than one line is marked done without its job having started";
  for (const std::string& text : started) {
    if (marks.count(text) == 0)
      return "the line of a started job, \"" + shortText(text) + "\", is not marked";
  }
  return "";
}

// The bytes |file| may hold after a power cut, as far as they are whole
// lines: its sure part, and that with each run of whole lines of its
// unflushed tail; none when nothing is sure of it. A line cut in the tail is
// a line being appended (see doc/guarantees.md).
std::vector<std::string> wholeLineStates(const PossibleFile& file) {
  std::vector<std::string> states;
  if (!file.known) return states;
  for (std::size_t end = 0; end != std::string::npos;) {
    states.push_back(file.sure + file.tail.substr(0, end));
    const std::size_t feed = file.tail.find('\n', end);
    end = feed == std::string::npos ? std::string::npos : feed + 1;
  }
  return states;
}

// A held file's name as the next run reads it (ARCHITECTURE.md, "The
// carry-over as one step"): "<inode>.<taken>", "<inode>.<taken>.<copy>..."
// made before "mv", or "<inode>.<taken>.w<bytes>.<queue size>.<queue>..."
// (f<bytes>: a line feed added) while a carry was under way.
struct LeftName {
  std::string text;
  std::size_t taken = 0;
  std::size_t first = 0;  // where the file's pass stopped reading
  bool carrying = false;
  std::size_t bytes = 0;
  bool feed = false;
  std::size_t queueSize = 0;
  int queueInode = -1;  // in the model: the queue file the carry went to
};

LeftName readLeftName(const std::string& name, int inode, const std::map<int, std::size_t>& firstTaken) {
  LeftName left;
  left.text = name;
  std::vector<std::string> fields;
  std::stringstream rest(name.substr(name.rfind(".held.") + 6));
  for (std::string field; std::getline(rest, field, '.');) fields.push_back(field);
  left.taken = fields.size() > 1 ? std::strtoull(fields[1].c_str(), nullptr, 10) : 0;
  left.carrying = fields.size() > 4 && (fields[2][0] == 'w' || fields[2][0] == 'f');
  if (left.carrying) {
    left.feed = fields[2][0] == 'f';
    left.bytes = std::strtoull(fields[2].c_str() + 1, nullptr, 10);
    left.queueSize = std::strtoull(fields[3].c_str(), nullptr, 10);
  }
  const auto first = firstTaken.find(inode);
  left.first = first == firstTaken.end() ? left.taken : first->second;
  return left;
}

// Whether each line of |lines| is a line of |queue|, marked done since or
// not, as a record or as it was written.
bool holdsLines(const std::string& queue, const std::string& lines) {
  std::multiset<std::string> there;
  for (std::string line : linesOf(queue)) {
    if (line.rfind("**", 0) == 0) line.erase(0, 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    there.insert(line);
  }
  for (const std::string& line : linesOf(lines)) {
    const auto at = there.find(line);
    if (at == there.end()) return false;
    there.erase(at);
  }
  return true;
}

// Where the next run carries a replaced file on from, the file holding
// |held| and the queue file |queue|: from the name's bytes, or, for a carry
// that was under way, past them where the queue file holds the block after
// the size it had (here no one else replaces the queue file, so the queue
// file shown is the one the carry went to: the runner flushes a carry's
// names before it puts a copy in place). A first part of the block that
// ends the queue file is cut off it, and the block carried again.
std::size_t takenAfterStart(const LeftName& name, const std::string& held, std::string& queue) {
  // The block as far as the file still holds it (ARCHITECTURE.md).
  if (!name.carrying || held.size() <= name.taken) return name.taken;
  const std::size_t bytes = std::min(name.bytes, held.size() - name.taken);
  const std::string block = held.substr(name.taken, bytes) + (name.feed && bytes == name.bytes ? "\n" : "");
  for (std::size_t at = name.queueSize; at < queue.size(); ++at) {
    if (at > name.queueSize && queue[at - 1] != '\n') continue;
    if (queue.compare(at, block.size(), block) == 0) return name.taken + bytes;
    if (block.compare(0, queue.size() - at, queue, at) == 0) {
      queue.resize(at);
      break;
    }
  }
  return name.taken;
}

// Every state a power cut at any point of |scene|'s run may leave keeps
// each queued line once and each mark; the writer's lines are kept from the
// moment they are the runner's to keep.
void expectEveryPowerCutKeepsEachLine(const Scene& scene) {
  const DirectoryModel& model = *scene.model;
  const std::vector<Step>& steps = model.steps;
  // The appended lines are the runner's to keep once the writer has made
  // them durable in the file it holds, or once that file is let go: then the
  // queue file is the only place they are.
  int appendedTo = -1;
  std::size_t appendedAt = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Step::kWrite && !steps[i].byRunner && steps[i].bytes == kAppended) {
      appendedTo = steps[i].inode;
      appendedAt = i;
    }
  }
  ASSERT_GE(appendedTo, 0) << "the writer's lines are not in the log\n" << story(model);
  std::size_t letGo = steps.size();
  for (std::size_t i = appendedAt; i < steps.size() && letGo == steps.size(); ++i) {
    if (steps[i].kind == Step::kClose && steps[i].byRunner && steps[i].lastDescriptor &&
        steps[i].inode == appendedTo) {
      letGo = i;
    }
  }
  ASSERT_LT(letGo, steps.size()) << "the runner never let go of the file the writer wrote to\n"
                                 << story(model);
  std::size_t kept = letGo;
  for (std::size_t i = appendedAt; i < letGo && kept == letGo; ++i) {
    if (steps[i].kind == Step::kFlush && !steps[i].byRunner && steps[i].inode == appendedTo) kept = i;
  }
  std::set<std::string> known = {kJobA, kJobB, kAppendedLines[0], kAppendedLines[1]};
  std::set<std::string> required = {kJobA, kJobB};
  std::set<std::string> started;
  std::vector<std::string> faults;
  std::size_t states = 0;
  std::set<int> shown;
  // Where each replaced file's pass stopped reading: the bytes of the first
  // name it got. What a name counts beyond them was carried.
  std::map<int, std::size_t> firstTaken;
  for (const Step& s : steps) {
    if ((s.kind == Step::kCreate || s.kind == Step::kRename) && s.name.find(".held.") != std::string::npos &&
        firstTaken.count(s.inode) == 0) {
      firstTaken[s.inode] = readLeftName(s.name, s.inode, {}).taken;
    }
  }
  for (std::size_t point = 0; point <= steps.size(); ++point) {
    // |point| 0 is before the first step; |point| i after step i - 1.
    if (point > 0) {
      std::string job;
      if (isJob(steps[point - 1], &job)) started.insert(job);
      if (point - 1 == kept) required.insert(kAppendedLines.begin(), kAppendedLines.end());
    }
    const Snapshot& snapshot = point == 0 ? model.before : model.after[point - 1];
    for (const auto& names : snapshot.namespaces) {
      std::string fault, shows;
      auto queue = names.find(kQueueName);
      if (queue == names.end()) {
        fault = "there is no queue file";
      } else {
        shown.insert(queue->second);
        shows = "the queue's name shows file " + std::to_string(queue->second);
        // What the file may hold, and what the next run carries from each
        // replaced file whose name is left: each a choice of its own, the
        // next run's reading of a name depending on the queue file's state.
        std::vector<std::vector<std::string>> choices = {wholeLineStates(snapshot.files.at(queue->second))};
        std::vector<LeftName> left;
        for (const auto& [name, inode] : names) {
          if (name == kQueueName || inode == queue->second) continue;
          shows += ", " + name + " is left";
          left.push_back(readLeftName(name, inode, firstTaken));
          choices.push_back(wholeLineStates(snapshot.files.at(inode)));
        }
        for (const auto& choice : choices) {
          if (choice.empty()) fault = "nothing is sure of a file it may show";
        }
        // Every combination of the choices, as an odometer.
        std::vector<std::size_t> at(choices.size(), 0);
        while (fault.empty()) {
          std::string queueBytes = choices[0][at[0]];
          std::string rests;
          for (std::size_t k = 1; k < choices.size(); ++k) {
            const LeftName& name = left[k - 1];
            const std::string& held = choices[k][at[k]];
            const std::size_t taken = takenAfterStart(name, held, queueBytes);
            // The bytes a name counts as in the queue file must be there.
            if (taken > name.first && held.size() >= taken) {
              const std::string claimed = held.substr(name.first, taken - name.first);
              if (!holdsLines(queueBytes, claimed)) {
                fault = name.text + " claims \"" + shortText(claimed) +
                        "\" carried, which the queue file does not hold";
                break;
              }
            }
            std::string rest = held.size() > taken ? held.substr(taken) : "";
            if (!rest.empty() && rest.back() != '\n') rest += '\n';
            rests += rest;
          }
          if (!fault.empty()) break;
          const std::string bytes = queueBytes + rests;
          ++states;
          fault = checkState(bytes, required, started, known);
          std::size_t k = 0;
          while (k < choices.size() && ++at[k] == choices[k].size()) at[k++] = 0;
          if (k == choices.size()) break;
        }
      }
      if (!fault.empty() && faults.size() < 12) {
        faults.push_back(
            "power cut " +
            (point == 0 ? std::string("before the run") : "after " + describe(model, point - 1)) + ": " +
            shows + (shows.empty() ? "" : "; then ") + fault);
      }
    }
  }
  std::string all;
  for (const std::string& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << all << "\nThe story:\n" << story(model);
  // The model did see the old and the new file side by side.
  EXPECT_GT(shown.size(), 4u);
  EXPECT_GT(states, steps.size());
}

TEST(Durability, EveryStateAPowerCutMayLeaveKeepsEachLineOnceAndEachMark) {
  Scene scene;
  if (std::string why = scene.play(); !why.empty()) GTEST_SKIP() << why;
  scene.expectCompleteRun();
  expectEveryPowerCutKeepsEachLine(scene);
}

// The writer flushes its lines before the runner carries them: at every
// point of the carry-over, its new name for the held file, the write and
// the flush of the queue file, a power cut must leave them to run once.
TEST(Durability, EveryStateAPowerCutMayLeaveRunsWhatTheWriterFlushedOnce) {
  Scene scene;
  scene.writer = kFlushingWriter;
  if (std::string why = scene.play(); !why.empty()) GTEST_SKIP() << why;
  scene.expectCompleteRun();
  const std::vector<Step>& steps = scene.model->steps;
  ASSERT_TRUE(std::any_of(steps.begin(), steps.end(),
                          [](const Step& s) { return s.kind == Step::kFlush && !s.byRunner; }))
      << "the writer's flush is not in the log\n"
      << story(*scene.model);
  expectEveryPowerCutKeepsEachLine(scene);
}

// A flush that fails, or that the file system does not support.
struct FlushCase {
  const char* what;
  const char* call;     // fdatasync or fsync
  const char* error;    // what strace makes it fail with
  int when;             // the how-manyth such call of the runner fails
  bool withWriter;      // the scene with lines appended during the first job
  const char* flushed;  // "%t", "%q" or "%d": the file whose flush fails
  int status;
  const char* err;  // standard error, trace folded; "%e" the error's text
  bool firstJobRan;
  bool secondJobRan;
  enum Queue { kAsItWas, kFirstMarked, kFirstMarkedAndCarried, kAllDone } queue;
};

class FlushFailure : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushFailure, EndsAsAFailedWriteOfThatFileOrGoesOn) {
  const FlushCase& c = GetParam();
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  const std::string jobA = c.withWriter ? kJobA + "; touch ran.A" : "touch ran.A";
  const std::string queue = jobA + "\n" + kJobB + "\n";
  box.write(kQueueName, queue);
  const std::string inject = std::string("inject=") + c.call + ":error=" + c.error +
                             (c.when > 0 ? ":when=" + std::to_string(c.when) : "");
  Traced traced = runTraced(box, {"-y", "-e", "trace=fdatasync,fsync,syncfs", "-e", inject},
                            c.withWriter ? kWriter : "exec \"$0\"\n");
  const std::string dir = realDirectory(box);
  const std::string expectedErr =
      replaced(withPaths(c.err, dir), "%e", std::strerror(std::string(c.error) == "EIO" ? EIO : ENOSPC));
  EXPECT_EQ(withTraceFolded(traced.result.err), expectedErr);
  EXPECT_TRUE(traced.result.exited(c.status)) << traced.result.status << "\n" << traced.log;
  // The call that failed is the flush of the file the case names.
  const std::regex injected(std::string(c.call) + R"(\(\d+<([^>]*)>\) += -1 \w+ .*\(INJECTED\))");
  std::smatch match;
  const std::vector<std::string> lines = linesOf(traced.log);
  for (const std::string& line : lines) {
    if (std::regex_search(line, match, injected)) break;
    match = std::smatch();
  }
  ASSERT_FALSE(match.empty()) << "no flush was made to fail\n" << traced.log;
  EXPECT_EQ(match[1].str(), withPaths(c.flushed, dir));
  EXPECT_EQ(box.exists("ran.A"), c.firstJobRan);
  EXPECT_EQ(box.exists("ran.B"), c.secondJobRan);
  // Nothing queued is lost: every line is still there, once.
  std::string expected;
  switch (c.queue) {
    case FlushCase::kAsItWas:
      expected = queue;
      break;
    // The line just marked keeps its 200 columns after the mark, until a
    // later pass copies it.
    case FlushCase::kFirstMarked:
      expected = marked(jobA) + record(kJobB);
      break;
    case FlushCase::kFirstMarkedAndCarried:
      expected = marked(jobA) + record(kJobB) + kAppended;
      break;
    case FlushCase::kAllDone:
      expected = record("**" + jobA) + record("**" + kJobB);
      if (c.withWriter) expected += record("**" + kAppendedLines[0]) + record("**" + kAppendedLines[1]);
      break;
  }
  EXPECT_EQ(box.read(kQueueName), expected);
  if (c.status == 0) return;
  // The next run, once the disk is mended, leaves every line done once: the
  // line of a pass that could not flush its directory stays marked, and
  // carried lines, or lines still in a replaced file, are there once.
  const Result again = runRunner(box);
  EXPECT_TRUE(again.exited(0)) << again.err;
  std::string done = record("**" + jobA) + record("**" + kJobB);
  if (c.withWriter) done += record("**" + kAppendedLines[0]) + record("**" + kAppendedLines[1]);
  EXPECT_EQ(box.read(kQueueName), done);
}

const char* const kFailedCopy =
    "zarvo: %e\nzarvo: severe (38): error during write, unit 111, file %t\n<trace>\n";
const char* const kFailedQueue =
    "zarvo: %e\nzarvo: severe (38): error during write, unit 110, file %q\n<trace>\n";

const FlushCase kFlushCases[] = {
    // The copy is not put in place: the queue file is as it was.
    {"copy EIO", "fdatasync", "EIO", 1, false, "%t", 38, kFailedCopy, false, false, FlushCase::kAsItWas},
    {"copy ENOSPC", "fdatasync", "ENOSPC", 1, false, "%t", 38, kFailedCopy, false, false,
     FlushCase::kAsItWas},
    // The copy is in place, its line marked, but the job does not start.
    {"directory EIO", "fsync", "EIO", 1, false, "%d", 38, kFailedQueue, false, false,
     FlushCase::kFirstMarked},
    {"directory ENOSPC", "fsync", "ENOSPC", 1, false, "%d", 38, kFailedQueue, false, false,
     FlushCase::kFirstMarked},
    // The carried lines stay in the queue file; the next job does not start.
    {"carried EIO", "fdatasync", "EIO", 2, true, "%q", 38, kFailedQueue, true, false,
     FlushCase::kFirstMarkedAndCarried},
    {"carried ENOSPC", "fdatasync", "ENOSPC", 2, true, "%q", 38, kFailedQueue, true, false,
     FlushCase::kFirstMarkedAndCarried},
    // The replaced file's name, which records what was carried, is not
    // on the disk: nothing is carried, and the next run carries it.
    {"carried name EIO", "fsync", "EIO", 2, true, "%d", 38, kFailedQueue, true, false,
     FlushCase::kFirstMarked},
    // Refused as unsupported: no disk under it, and the run goes on.
    {"copy unsupported", "fdatasync", "EINVAL", 0, false, "%t", 0, "", true, true, FlushCase::kAllDone},
    {"directory unsupported", "fsync", "EINVAL", 0, false, "%d", 0, "", true, true, FlushCase::kAllDone},
    {"carried unsupported", "fdatasync", "EINVAL", 0, true, "%t", 0, "", true, true, FlushCase::kAllDone},
};

INSTANTIATE_TEST_SUITE_P(Flushes, FlushFailure, ::testing::ValuesIn(kFlushCases), NamedByWhat());

// A job whose shell the system never lets start is queued again at the end
// of the queue file before the run ends with 60: that line is on the disk
// before the process ends, as the mark of the line it repeats is.
TEST(Durability, LineQueuedAgainIsFlushedBeforeTheRunEnds) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write(kQueueName, "touch ran.A\n");
  // The second process of the run is the job's shell, after that of "mv";
  // it and every try after it are refused.
  Traced traced = runTraced(box,
                            {"-y", "-e", "signal=none", "-e", "trace=clone3,write,fdatasync,fsync,exit_group",
                             "-e", "inject=clone3:error=EAGAIN:when=2+"},
                            "exec \"$0\"\n");
  const std::vector<std::string> lines = linesOf(traced.log);
  std::size_t refused = 0;
  while (refused < lines.size() && lines[refused].find("(INJECTED)") == std::string::npos) ++refused;
  if (refused == lines.size())
    GTEST_SKIP() << "system() starts its shell without clone3 here:\n" << traced.log;
  EXPECT_TRUE(traced.result.exited(60)) << traced.result.err;
  EXPECT_FALSE(box.exists("ran.A"));
  EXPECT_EQ(box.read(kQueueName), marked("touch ran.A") + record("touch ran.A"));
  // After the last refused start: the line written to the queue file, then
  // that file flushed, before the process ends.
  std::size_t last = refused;
  for (std::size_t i = refused; i < lines.size(); ++i) {
    if (lines[i].find("(INJECTED)") != std::string::npos) last = i;
  }
  const std::string queue = "<" + realDirectory(box) + "/" + kQueueName + ">";
  std::size_t written = lines.size(), flushed = lines.size(), end = lines.size();
  for (std::size_t i = last + 1; i < lines.size(); ++i) {
    if (written == lines.size() && lines[i].find("write(") != std::string::npos &&
        lines[i].find(queue) != std::string::npos) {
      written = i;
    }
    if (written < i && flushed == lines.size() && lines[i].find("fdatasync(") != std::string::npos &&
        lines[i].find(queue) != std::string::npos && lines[i].find("= 0") != std::string::npos) {
      flushed = i;
    }
    if (end == lines.size() && lines[i].find("exit_group(") != std::string::npos) end = i;
  }
  EXPECT_LT(written, end) << traced.log;
  EXPECT_LT(flushed, end) << "the line queued again was not flushed before the run ended\n" << traced.log;
}

// A shell that ran and exited 127 is told from one that could not start by
// errno alone, and a call inside system() that did not matter may leave one:
// where clone3 is missing (an older kernel, a container's filter) glibc
// takes another way and errno stays ENOSYS. Such a job ran: it is not tried
// again, and it runs once.
TEST(Durability, JobThatExitsWith127WhereClone3IsMissingRunsOnce) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box;
  box.write(kQueueName, "echo ran >> log; exit 127\n");
  Traced traced = runTraced(
      box, {"-e", "signal=none", "-e", "trace=clone3", "-e", "inject=clone3:error=ENOSYS"}, "exec \"$0\"\n");
  if (traced.log.find("(INJECTED)") == std::string::npos)
    GTEST_SKIP() << "system() starts its shell without clone3 here:\n" << traced.log;
  EXPECT_TRUE(traced.result.exited(0)) << traced.result.err;
  EXPECT_EQ(traced.result.err, "");
  EXPECT_EQ(box.read("log"), "ran\n");
  EXPECT_EQ(box.read(kQueueName), record("**echo ran >> log; exit 127"));
}

// A directory that may be written and searched but not read gives no
// descriptor to flush: the whole file system is flushed in its place, and
// the run goes on as anywhere else.
TEST(Durability, DirectoryThatMayNotBeReadIsFlushedWithItsFileSystem) {
  if (std::string why = whyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  Sandbox box(SandboxFor::kOrdinaryUser);
  if (std::string why = whyNoOrdinaryUser(box); !why.empty()) GTEST_SKIP() << why;
  box.write(kQueueName, "touch ran.A\n" + kJobB + "\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(box.path(kQueueName).c_str(), kOrdinaryUserId, kOrdinaryUserId), 0);
  }
  mkdir(box.path("trace").c_str(), 0777);
  ASSERT_EQ(chmod(box.path("trace").c_str(), 0777), 0);
  ASSERT_EQ(chmod(box.dir.c_str(), 0333), 0);
  RunOptions options;
  options.asOrdinaryUser = true;
  options.launcher = {"strace", "-f", "-qq", "-o", box.path("trace/log"), "-e", "trace=openat,fsync,syncfs",
                      "--"};
  options.inChild = noLeakCheckUnderTrace;
  Result r = runRunner(box, options);
  ASSERT_EQ(chmod(box.dir.c_str(), 0755), 0);
  EXPECT_TRUE(r.exited(0)) << r.err;
  EXPECT_EQ(box.read(kQueueName), record("**touch ran.A") + record("**" + kJobB));
  const std::string log = box.read("trace/log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY\) = -1 EACCES)")))
      << log;
  // One for each of the three passes.
  const std::regex syncfs(R"(syncfs\(\d+\) += 0)");
  const auto flushes =
      std::distance(std::sregex_iterator(log.begin(), log.end(), syncfs), std::sregex_iterator());
  EXPECT_EQ(flushes, 3) << log;
}

}  // namespace
}  // namespace zarvo::e2e
