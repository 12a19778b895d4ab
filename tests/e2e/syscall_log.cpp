/*
 * Turns the text of an strace log into call records and replays them on a model of one directory,
 * to find which names and file contents a crash could leave behind after each recorded step.
 * parseStraceLog yields the calls in the order they ended; replay passes them in that order to
 * apply, which updates the model and then has record store the step with a snapshot. Processes map
 * descriptor numbers to shared open descriptions, and these point to inodes, which are indexes
 * into files_. Names and contents become durable separately: a directory flush settles names, a
 * file flush settles bytes.
 */
#include "syscall_log.hpp"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "harness.hpp"

namespace zarvo::e2e {
namespace {

// Strips spaces but no other white space; text made of spaces alone gives an empty string.
std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// Splits |text| at the commas that stand outside strings and brackets;
// returns where the closing parenthesis of the call is in |end|.
std::vector<std::string> splitArguments(const std::string& text, std::size_t& end) {
  std::vector<std::string> args;
  std::string current;
  // Counts open brackets of the three kinds together, without checking that the kinds match. For
  // example, '3, "a,b", [1, 2]) = 0' splits into three arguments, with |end| at the parenthesis
  // before the equals sign.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current += c;
      // The character after a backslash is taken along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ')') {
      end = i;
      // An empty pair of parentheses gives no arguments, not one empty argument; an empty piece
      // after a comma is kept.
      if (!trim(current).empty() || !args.empty()) args.push_back(trim(current));
      return args;
    } else if (c == ',' && depth == 0) {
      args.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  // No closing parenthesis was found: npos tells the caller so, and the piece still being
  // collected is left out.
  end = std::string::npos;
  return args;
}

// Fills in |call| from "name(args) = result [ERROR (text)] [(INJECTED)]".
bool parseCall(const std::string& text, Syscall& call) {
  const std::size_t open = text.find('(');
  if (open == std::string::npos || open == 0) return false;
  call.name = text.substr(0, open);
  // Signal and exit lines ("--- SIG...", "+++ exited...") can hold a parenthesis too; the
  // characters before it show that they are not calls.
  if (call.name.find_first_of(" <-+") != std::string::npos) return false;
  std::size_t close = 0;
  call.args = splitArguments(text.substr(open + 1), close);
  if (close == std::string::npos) return false;
  // |close| counts from just after the opening parenthesis, hence the two offsets added here.
  std::istringstream rest(text.substr(open + 1 + close + 1));
  std::string equals, result;
  rest >> equals >> result;
  if (equals != "=") return false;
  // strace prints "?" when a call has no return value; it becomes -1, so that apply does not take
  // the call for a success. Base 0 reads both decimal and 0x results.
  call.result = result == "?" ? -1 : std::strtoll(result.c_str(), nullptr, 0);
  std::string word;
  // The word after a result that is not negative is not read, so |error| stays as it was for calls
  // that succeeded.
  if (call.result < 0 && rest >> word && !word.empty() && word[0] == 'E') call.error = word;
  call.injected = text.find("(INJECTED)") != std::string::npos;
  return true;
}

std::string basenameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has(const std::string& flags, const char* flag) { return flags.find(flag) != std::string::npos; }

// Reading stops at the first character that is not part of the number, so a descriptor printed as
// "3</tmp/x>" is 3. Base 0 also accepts hexadecimal and octal forms.
long long number(const std::string& arg) { return std::strtoll(arg.c_str(), nullptr, 0); }

}  // namespace

std::vector<Syscall> parseStraceLog(const std::string& text) {
  std::vector<Syscall> calls;
  // The first half of a call that strace cut in two, by process: another process's line came in
  // between. One entry per pid is enough, since a thread is in one system call at a time.
  std::map<int, std::string> unfinished;
  static const std::string kUnfinished = " <unfinished ...>";
  for (const std::string& line : linesOf(text)) {
    std::size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // A line that does not start with a process number cannot be assigned to a table, so it is
    // skipped.
    if (at == 0) continue;
    const int pid = std::atoi(line.substr(0, at).c_str());
    std::string rest = line.substr(
        line.find_first_not_of(' ', at) == std::string::npos ? line.size() : line.find_first_not_of(' ', at));
    if (rest.rfind("<... ", 0) == 0) {
      const std::size_t resumed = rest.find(" resumed>");
      if (resumed == std::string::npos || unfinished.count(pid) == 0) continue;
      // Joins the halves: 'write(3, "a", 1' and '<... write resumed>) = 1' give 'write(3, "a", 1)
      // = 1'. The 9 is the length of " resumed>". The call takes its place where it ended, not
      // where it began.
      rest = unfinished[pid] + rest.substr(resumed + 9);
      unfinished.erase(pid);
    } else if (rest.size() >= kUnfinished.size() &&
               rest.compare(rest.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      // Held back until its second half arrives; a call that does not resume before the log ends
      // is left out of the result.
      unfinished[pid] = rest.substr(0, rest.size() - kUnfinished.size());
      continue;
    }
    Syscall call;
    call.pid = pid;
    if (parseCall(rest, call)) calls.push_back(std::move(call));
  }
  return calls;
}

// Decodes the first quoted string found in |arg|, so a structure such as {iov_base="ab",
// iov_len=2} gives "ab". What follows the closing quote is ignored, and an argument without a
// quote gives no bytes.
std::string decodeString(const std::string& arg) {
  std::string bytes;
  std::size_t i = arg.find('"');
  if (i == std::string::npos) return bytes;
  for (++i; i < arg.size() && arg[i] != '"'; ++i) {
    if (arg[i] != '\\' || i + 1 >= arg.size()) {
      bytes += arg[i];
      continue;
    }
    const char e = arg[++i];
    switch (e) {
      case 'x':
        // Two hexadecimal digits are expected after the x; the loop's own increment then moves
        // past the second.
        bytes += static_cast<char>(std::strtol(arg.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
        break;
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 'v':
        bytes += '\v';
        break;
      case 'f':
        bytes += '\f';
        break;
      default:
        if (e >= '0' && e <= '7') {
          // |n| counts the octal digits, |e| included, up to three: "\101" is one byte, 65. The
          // loop's increment covers one of them, so the index moves on by n - 1.
          std::size_t n = 1;
          while (n < 3 && i + n < arg.size() && arg[i + n] >= '0' && arg[i + n] <= '7') ++n;
          bytes += static_cast<char>(std::strtol(arg.substr(i, n).c_str(), nullptr, 8));
          i += n - 1;
        } else {
          // An escaped quote or backslash stands for itself.
          bytes += e;
        }
    }
  }
  return bytes;
}

std::vector<std::string> decodeStringArray(const std::string& arg) {
  std::vector<std::string> strings;
  if (arg.size() < 2 || arg.front() != '[') return strings;
  // Needed by the call below but not used: the parenthesis added there replaces the closing
  // bracket, so that the last element ends like a last argument.
  std::size_t end = 0;
  // The elements, as if they were the arguments of a call.
  for (const std::string& element : splitArguments(arg.substr(1, arg.size() - 2) + ")", end)) {
    // Elements that are not strings, such as NULL, are dropped, so the result can be shorter than
    // the array.
    if (!element.empty() && element.front() == '"') strings.push_back(decodeString(element));
  }
  return strings;
}

DirectoryModel::DirectoryModel(std::string dir, const std::map<std::string, std::string>& files,
                               std::string runner)
    : dir_(std::move(dir)), runnerName_(std::move(runner)) {
  for (const auto& [name, bytes] : files) {
    const int inode = newInode();
    // The starting files count as durable: current and flushed bytes are the same, and their names
    // go straight into flushed_ without a pending change.
    files_[static_cast<std::size_t>(inode)] = FileState{bytes, bytes, true};
    names_[name] = inode;
    if (ofInterest(name)) flushed_[name] = inode;
    initial_[name] = inode;
  }
  // Has to come after the loop, when the starting names are in place; with no changes pending it
  // holds a single namespace.
  before = snapshotNow();
}

// Looks at the names from before the replay, so later renames and unlinks do not alter the answer;
// -1 if there was no such file.
int DirectoryModel::initialInode(const std::string& name) const {
  auto it = initial_.find(name);
  return it == initial_.end() ? -1 : it->second;
}

// An inode number is an index into files_. Entries are not removed, so a number keeps its meaning
// after the file is unlinked.
int DirectoryModel::newInode() {
  files_.push_back(FileState{});
  return static_cast<int>(files_.size()) - 1;
}

// With "q" watched, "q" and "q.tmp" match, but "q." does not: something must follow the dot.
bool DirectoryModel::ofInterest(const std::string& name) const {
  return name == watched || (name.size() > watched.size() + 1 && name.rfind(watched + ".", 0) == 0);
}

// A negative |inode| removes the name. The current names follow every entry, while |change| gets
// just the names of interest, which keeps the number of crash states down.
void DirectoryModel::setName(const std::string& name, int inode, NameChange& change) {
  if (inode < 0) {
    names_.erase(name);
  } else {
    names_[name] = inode;
  }
  if (ofInterest(name)) change.emplace_back(name, inode);
}

void DirectoryModel::finishChange(NameChange& change) {
  // The edits of one call stay together as one entry, so a crash state has both halves of a rename
  // or neither. Empty changes are left out, as they would double the subsets for nothing.
  if (!change.empty()) sinceFlush_.push_back(std::move(change));
  change.clear();
}

Snapshot DirectoryModel::snapshotNow() const {
  Snapshot snapshot;
  // Any of the changes since the flush, in their order: few are ever made
  // between two flushes, and each subset is one state.
  const std::size_t count = sinceFlush_.size() < 16 ? sinceFlush_.size() : 16;
  std::set<std::map<std::string, int>> seen;
  // Example with q on inode 0 flushed, then q.tmp created as inode 1 and renamed to q: no change
  // gives {q:0}, the creation {q:0, q.tmp:1}, the rename alone {q:1}, and both {q:1} again. Four
  // subsets, three namespaces.
  for (std::uint32_t subset = 0; subset < (1u << count); ++subset) {
    std::map<std::string, int> names = flushed_;
    for (std::size_t i = 0; i < count; ++i) {
      if ((subset & (1u << i)) == 0) continue;
      for (const auto& [name, inode] : sinceFlush_[sinceFlush_.size() - count + i]) {
        if (inode < 0) {
          names.erase(name);
        } else {
          names[name] = inode;
        }
      }
    }
    // Subset 0 comes first, so the first namespace is the one last flushed.
    if (seen.insert(names).second) snapshot.namespaces.push_back(names);
  }
  for (const auto& names : snapshot.namespaces) {
    for (const auto& [name, inode] : names) {
      // While |settled| holds, the flushed bytes are a prefix of the current ones, so the substr
      // below stays in range. The rest is the tail that may or may not have reached the disk. Once
      // it is false, no tail is given.
      const FileState& f = file(inode);
      snapshot.files[inode] =
          PossibleFile{f.settled, f.flushed, f.settled ? f.current.substr(f.flushed.size()) : std::string()};
    }
  }
  return snapshot;
}

// The snapshot shows the model as it is now, so callers change the model first. steps and after
// grow together: after[i] is the state following steps[i]. |byRunner| is set here, whatever the
// caller put in.
void DirectoryModel::record(Step step) {
  step.byRunner = runnerPid_ >= 0 && step.pid == runnerPid_;
  steps.push_back(std::move(step));
  after.push_back(snapshotNow());
}

// What |pathArg| (relative to |dirArg|) is: the entry's name, "" with
// |isDirectory| for the directory itself; -1 when it lies elsewhere.
int DirectoryModel::entryOf(int pid, const std::string& dirArg, const std::string& pathArg,
                            bool& isDirectory) const {
  // The return value tells just whether the path belongs to the directory, 0 or -1; nameOf in
  // apply takes the name from the path itself.
  isDirectory = false;
  std::string path = decodeString(pathArg);
  if (path.empty()) return -1;
  if (dirArg != "AT_FDCWD" && path[0] != '/') {
    auto table = tables_.find(pid);
    if (table == tables_.end()) return -1;
    auto fd = table->second.find(number(dirArg));
    // Inode -1 in an open description marks the directory. A path relative to some other
    // descriptor lies elsewhere.
    if (fd == table->second.end() || opens_[static_cast<std::size_t>(fd->second)].inode != -1) return -1;
  } else if (path[0] == '/') {
    if (path == dir_ || path == dir_ + "/") {
      isDirectory = true;
      return 0;
    }
    // The slash is part of the prefix: with "/w" as the directory, "/w/q" passes and "/w2/q" does
    // not.
    if (path.rfind(dir_ + "/", 0) != 0) return -1;
    path = path.substr(dir_.size() + 1);
  }
  // Every process of the run works in the directory itself.
  if (path == ".") {
    isDirectory = true;
    return 0;
  }
  // A slash still left means a subdirectory, which is not modelled.
  return path.empty() || path.find('/') != std::string::npos ? -1 : 0;
}

int DirectoryModel::heldThrough(int pid, const std::string& path) const {
  // Hides the function number() in this body, which is why atoll converts the digits below.
  std::string number;
  for (const std::string& prefix :
       {std::string("/dev/fd/"), std::string("/proc/self/fd/"), "/proc/" + std::to_string(pid) + "/fd/"}) {
    if (path.rfind(prefix, 0) == 0) number = path.substr(prefix.size());
  }
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  auto table = tables_.find(pid);
  if (table == tables_.end()) return -1;
  auto fd = table->second.find(std::atoll(number.c_str()));
  // A descriptor open on the directory gives -1 as well, the same as one that is not tracked.
  return fd == table->second.end() ? -1 : opens_[static_cast<std::size_t>(fd->second)].inode;
}

void DirectoryModel::replay(const std::vector<Syscall>& calls) {
  for (const Syscall& call : calls) {
    if ((call.name == "clone" || call.name == "clone3" || call.name == "fork" || call.name == "vfork") &&
        call.result > 0) {
      // Collected over the whole log before the first apply, since a child's calls may be logged
      // ahead of the line that gives its parent.
      parent_[static_cast<int>(call.result)] = call.pid;
    }
  }
  for (const Syscall& call : calls) apply(call);
}

void DirectoryModel::apply(const Syscall& c) {
  // A process's table starts as a copy of its parent's at the fork: the
  // child's first line may come before or after the parent's fork ends.
  if (known_.insert(c.pid).second) {
    auto parent = parent_.find(c.pid);
    // The copied table holds indexes into opens_, so parent and child share the descriptions, and
    // with them the file offsets, as after a real fork.
    if (parent != parent_.end() && tables_.count(parent->second)) tables_[c.pid] = tables_[parent->second];
  }
  auto& table = tables_[c.pid];
  if ((c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") && c.result > 0) {
    // A child seen before this line got its copy then, the parent having
    // done nothing since it called; else it gets it now.
    const int child = static_cast<int>(c.result);
    if (known_.insert(child).second) tables_[child] = table;
    return;
  }
  auto description = [&](const std::string& fdArg) -> OpenFile* {
    auto it = table.find(number(fdArg));
    // Null stands for a descriptor that is not tracked, such as a pipe or a file outside the
    // directory.
    return it == table.end() ? nullptr : &opens_[static_cast<std::size_t>(it->second)];
  };
  auto nameOf = [&](const std::string& dirArg, const std::string& pathArg, bool& isDirectory) {
    if (entryOf(c.pid, dirArg, pathArg, isDirectory) < 0) return std::string();
    return isDirectory ? std::string() : basenameOf(decodeString(pathArg));
  };
  const bool ok = c.error.empty() && c.result >= 0;
  const std::string& n = c.name;
  if (n == "open" || n == "openat" || n == "creat") {
    if (!ok) return;
    // The kernel has just handed out this number, so an older entry for it is stale. It goes
    // before the returns below, which leave files outside the directory untracked.
    table.erase(c.result);
    const bool at = n == "openat";
    if (c.args.size() < (at ? 3u : 2u)) return;
    // creat takes no flags argument; these are the flags it is defined to imply.
    const std::string flags = n == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : c.args[at ? 2 : 1];
    bool isDirectory = false;
    // A descriptor's own name (/dev/fd/N, /proc/self/fd/N): the file it is
    // open on, wherever that is named now, as a writer flushes a replaced
    // queue file it holds ("sync -d /dev/fd/9").
    if (const int held = heldThrough(c.pid, decodeString(c.args[at ? 1 : 0])); held >= 0) {
      opens_.push_back(OpenFile{held, 0, has(flags, "O_APPEND")});
      table[c.result] = static_cast<int>(opens_.size()) - 1;
      return;
    }
    const std::string name = nameOf(at ? c.args[0] : "AT_FDCWD", c.args[at ? 1 : 0], isDirectory);
    if (isDirectory) {
      opens_.push_back(OpenFile{-1, 0, false});
      table[c.result] = static_cast<int>(opens_.size()) - 1;
      return;
    }
    if (name.empty()) return;
    int inode;
    if (auto it = names_.find(name); it != names_.end()) {
      inode = it->second;
    } else {
      // The open succeeded on a name the model lacks, so the call made the file. The new name is
      // pending until the directory is flushed.
      inode = newInode();
      NameChange change;
      setName(name, inode, change);
      finishChange(change);
      record(Step{Step::kCreate, c.pid, false, inode, false, false, name, "", "", {}});
    }
    // A new description for each open, with its own offset, even if the inode is already open
    // elsewhere.
    opens_.push_back(OpenFile{inode, 0, has(flags, "O_APPEND")});
    table[c.result] = static_cast<int>(opens_.size()) - 1;
    if (has(flags, "O_TRUNC")) {
      FileState& f = files_[static_cast<std::size_t>(inode)];
      // Flushed bytes that are cut away may or may not survive, so they are no longer a sure
      // prefix. With nothing flushed, there is no doubt to note. A new file opened with O_TRUNC
      // gives two steps, kCreate and then kTruncate.
      if (!f.flushed.empty()) f.settled = false;
      f.current.clear();
      record(Step{Step::kTruncate, c.pid, false, inode, false, false, name, "", "", {}});
    }
  } else if (n == "close") {
    // The result of the call is not looked at: on Linux, close frees the descriptor even when it
    // reports an error such as EIO.
    auto it = c.args.empty() ? table.end() : table.find(number(c.args[0]));
    if (it == table.end()) return;
    const int inode = opens_[static_cast<std::size_t>(it->second)].inode;
    table.erase(it);
    if (inode < 0) return;
    // True if this process has no other descriptor on the inode; those of other processes are not
    // counted.
    bool last = true;
    for (const auto& [fd, index] : table)
      last = last && opens_[static_cast<std::size_t>(index)].inode != inode;
    record(Step{Step::kClose, c.pid, false, inode, last, false, "", "", "", {}});
  } else if (n == "dup" || n == "dup2" || n == "dup3" ||
             (n == "fcntl" && c.args.size() >= 2 && c.args[1].rfind("F_DUPFD", 0) == 0)) {
    if (!ok || c.args.empty()) return;
    auto it = table.find(number(c.args[0]));
    if (it == table.end()) {
      // The source is not tracked, so the target number now stands for something outside the model
      // too.
      table.erase(c.result);
    } else {
      // Both numbers get the same index and so share one offset, as dup requires.
      table[c.result] = it->second;
    }
  } else if (n == "write" || n == "pwrite64" || n == "writev") {
    OpenFile* f = c.args.empty() ? nullptr : description(c.args[0]);
    if (!ok || f == nullptr || f->inode < 0 || c.args.size() < 2) return;
    std::string bytes;
    if (n == "writev") {
      std::size_t end = 0;
      // The braces keep each iovec together as one field. The array's closing bracket ends up on
      // the last field, where decodeString ignores it, as it comes after the quote.
      for (const std::string& field : splitArguments(c.args[1].substr(1) + ")", end)) {
        if (field.find("iov_base=") != std::string::npos) bytes += decodeString(field);
      }
    } else {
      bytes = decodeString(c.args[1]);
    }
    // A short write counts for just the bytes the kernel took; if the log shows fewer than the
    // result, zero bytes fill up the rest.
    bytes.resize(static_cast<std::size_t>(c.result));
    FileState& s = files_[static_cast<std::size_t>(f->inode)];
    long long offset = n == "pwrite64" && c.args.size() >= 4 ? number(c.args[3])
                       : f->append                           ? static_cast<long long>(s.current.size())
                                                             : f->offset;
    const std::size_t at = static_cast<std::size_t>(offset);
    // With 10 bytes flushed, a write at 10 only adds a tail, but one at 4 overwrites durable
    // bytes, and a crash may leave the old or the new ones.
    if (at < s.flushed.size()) s.settled = false;
    // A write past the end leaves a gap of zeros: 2 bytes written at 5 in a 3-byte file make it 7
    // bytes long, with bytes 3 and 4 zero.
    if (s.current.size() < at + bytes.size()) s.current.resize(at + bytes.size(), '\0');
    s.current.replace(at, bytes.size(), bytes);
    // pwrite64 leaves the shared offset where it was.
    if (n != "pwrite64") f->offset = offset + c.result;
    record(Step{Step::kWrite, c.pid, false, f->inode, false, f->append, "", "", bytes, {}});
  } else if (n == "ftruncate") {
    OpenFile* f = c.args.empty() ? nullptr : description(c.args[0]);
    if (!ok || f == nullptr || f->inode < 0 || c.args.size() < 2) return;
    FileState& s = files_[static_cast<std::size_t>(f->inode)];
    const std::size_t length = static_cast<std::size_t>(number(c.args[1]));
    // Growing the file adds zeros after the flushed bytes, so it can stay settled; cutting into
    // them cannot.
    if (length < s.flushed.size()) s.settled = false;
    s.current.resize(length, '\0');
    record(Step{Step::kTruncate, c.pid, false, f->inode, false, false, "", "", "", {}});
  } else if (n == "lseek") {
    OpenFile* f = c.args.empty() ? nullptr : description(c.args[0]);
    // The result is the new absolute offset, whichever base the call used.
    if (ok && f != nullptr) f->offset = c.result;
  } else if (n == "fsync" || n == "fdatasync" || n == "syncfs") {
    OpenFile* f = c.args.empty() ? nullptr : description(c.args[0]);
    if (f == nullptr && n != "syncfs") return;
    if (!ok) {
      // A failed flush is recorded but settles nothing: pending names and bytes stay in doubt.
      record(
          Step{Step::kFailedFlush, c.pid, false, f != nullptr ? f->inode : -1, false, false, "", "", "", {}});
      return;
    }
    // |f| can be null here for syncfs alone, so the order of the two tests matters.
    if (n == "syncfs" || f->inode < 0) {
      // The current names become the new starting point for the subsets, and the pending changes
      // go, since they are now part of it.
      flushed_.clear();
      for (const auto& [name, inode] : names_) {
        if (ofInterest(name)) flushed_[name] = inode;
      }
      sinceFlush_.clear();
      record(Step{Step::kDirectoryFlush, c.pid, false, -1, false, false, "", "", "", {}});
    }
    if (n == "syncfs") {
      for (FileState& s : files_) s = FileState{s.current, s.current, true};
    } else if (f->inode >= 0) {
      FileState& s = files_[static_cast<std::size_t>(f->inode)];
      // Settles the bytes but not the name: a new file flushed this way can still be missing after
      // a crash until its directory is flushed.
      s = FileState{s.current, s.current, true};
      record(Step{Step::kFlush, c.pid, false, f->inode, false, false, "", "", "", {}});
    }
  } else if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
    if (!ok) return;
    const bool at = n != "rename" && n != "link";
    if (c.args.size() < (at ? 4u : 2u)) return;
    bool fromDirectory = false, toDirectory = false;
    const std::string from = nameOf(at ? c.args[0] : "AT_FDCWD", c.args[at ? 1 : 0], fromDirectory);
    const std::string to = nameOf(at ? c.args[2] : "AT_FDCWD", c.args[at ? 3 : 1], toDirectory);
    if (from.empty() || to.empty() || names_.count(from) == 0) return;
    const int inode = names_[from];
    NameChange change;
    setName(to, inode, change);
    if (n.rfind("rename", 0) == 0) {
      // Goes into the same |change| as the new name, so that snapshotNow applies the two together.
      setName(from, -1, change);
      finishChange(change);
      record(Step{Step::kRename, c.pid, false, inode, false, false, to, from, "", {}});
    } else {
      finishChange(change);
      // A link adds a second name for the inode and keeps the first; the step is a kCreate that
      // also carries the source name.
      record(Step{Step::kCreate, c.pid, false, inode, false, false, to, from, "", {}});
    }
  } else if (n == "unlink" || n == "unlinkat") {
    if (!ok) return;
    const bool at = n == "unlinkat";
    if (c.args.size() < (at ? 2u : 1u)) return;
    bool isDirectory = false;
    const std::string name = nameOf(at ? c.args[0] : "AT_FDCWD", c.args[at ? 1 : 0], isDirectory);
    if (name.empty() || names_.count(name) == 0) return;
    // The inode's contents stay in files_, so descriptors still open on it can go on writing and
    // flushing.
    const int inode = names_[name];
    NameChange change;
    setName(name, -1, change);
    finishChange(change);
    record(Step{Step::kUnlink, c.pid, false, inode, false, false, name, "", "", {}});
  } else if (n == "execve") {
    if (!ok || c.args.size() < 2) return;
    // The first successful exec of that program fixes the pid for the rest of the replay. It is
    // set before record, so this exec already counts as the runner's.
    if (runnerPid_ < 0 && basenameOf(decodeString(c.args[0])) == runnerName_) runnerPid_ = c.pid;
    record(Step{Step::kExec, c.pid, false, -1, false, false, "", "", "", decodeStringArray(c.args[1])});
  } else if (n == "pread64") {
    OpenFile* f = c.args.empty() ? nullptr : description(c.args[0]);
    if (ok && f != nullptr && f->inode >= 0) {
      // A read leaves the model as it is; the step marks its place among the others.
      record(Step{Step::kRead, c.pid, false, f->inode, false, false, "", "", "", {}});
    }
  }
}

}  // namespace zarvo::e2e
