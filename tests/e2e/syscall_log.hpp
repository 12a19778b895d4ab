#pragma once
// Reads the log of `strace -f -xx` and replays the calls that touch one
// directory on a model of a file system that keeps only what was flushed:
// what a power cut could leave of that directory at any point of the run.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zarvo::e2e {

/// One system call of the log, put back together where strace split it
/// ("<unfinished ...>", "<... resumed>"), in the order the calls ended.
struct Syscall {
  int pid = 0;
  std::string name;
  std::vector<std::string> args;  // as strace wrote them, split at the top level
  long long result = 0;
  std::string error;  // "EIO" and the like; empty when the call worked
  bool injected = false;
};

/// The calls of a `strace -f -xx` log; lines of other kinds are left out.
std::vector<Syscall> parseStraceLog(const std::string& text);

/// The bytes of a string argument as strace -xx wrote it ("\x41\x42").
std::string decodeString(const std::string& arg);

/// The strings of an array argument (["\x73\x68", "\x2d\x63"]).
std::vector<std::string> decodeStringArray(const std::string& arg);

/// One step that changed or flushed the directory, or started a program.
struct Step {
  enum Kind {
    kCreate,
    kWrite,
    kTruncate,
    kFlush,
    kFailedFlush,
    kDirectoryFlush,
    kRename,
    kUnlink,
    kClose,
    kRead,
    kExec
  };
  Kind kind;
  int pid;
  bool byRunner;                  // made by the runner's own process
  int inode = -1;                 // the file written, flushed, closed, read or moved; -1 for none
  bool lastDescriptor = false;    // kClose: the runner's last descriptor of the file
  bool throughAppend = false;     // kWrite: through a descriptor opened for appending
  std::string name;               // kCreate, kUnlink: the entry; kRename: the new name
  std::string from;               // kRename: the old name
  std::string bytes;              // kWrite: what was written
  std::vector<std::string> argv;  // kExec
};

/// What a file holds in the model.
struct FileState {
  std::string current;  // as the running system shows it
  std::string flushed;  // what is sure to be on the disk
  /// Whether the disk holds |flushed| and, beyond it, at most some of the
  /// bytes appended since; false once bytes it held were changed, after
  /// which nothing is sure of it.
  bool settled = true;
};

/// What a power cut may leave of one file: its sure part |sure|, and after
/// it any part of |tail|.
struct PossibleFile {
  bool known;  // false: the file's sure bytes were changed since its flush
  std::string sure;
  std::string tail;
};

/// What a power cut at one point may leave: each state the names of
/// interest (the watched one and those that begin with it and a dot) may be
/// in, and what each file they may stand for may hold.
struct Snapshot {
  std::vector<std::map<std::string, int>> namespaces;  // name -> inode; a name not there is gone
  std::map<int, PossibleFile> files;
};

/// The directory of one run, replayed call by call. A file system that
/// honours only the flushes keeps, after a power cut, the names as they were
/// at the last flush of the directory with any of the changes made to them
/// since, each whole (a rename moves both its names or neither), in their
/// order; and of each file the bytes it held at its last flush. Bytes
/// appended since may be there in part, and nothing is sure of a file
/// changed within its flushed bytes since.
class DirectoryModel {
 public:
  /// |dir| is the directory's path; |files| what it holds at the start, all
  /// of it on the disk; |runner| the basename of the runner's binary.
  DirectoryModel(std::string dir, const std::map<std::string, std::string>& files, std::string runner);

  /// Replays |calls|; the parentage of every process is read from them first.
  void replay(const std::vector<Syscall>& calls);

  /// Each step, with what a power cut just after it may leave: |after[i]|
  /// after |steps[i]|; |before| before the first.
  std::vector<Step> steps;
  std::vector<Snapshot> after;
  Snapshot before;
  std::string watched = "zarvo_batch.lst";

  const FileState& file(int inode) const { return files_[static_cast<std::size_t>(inode)]; }
  /// The inode that |name| stood for at the start.
  int initialInode(const std::string& name) const;
  int runnerPid() const { return runnerPid_; }

 private:
  // An open file description: shared by the descriptors dup and fork make.
  struct OpenFile {
    int inode;  // -1 for the directory itself
    long long offset;
    bool append;
  };
  void apply(const Syscall& call);
  // One change of the names of interest, made whole or not at all.
  using NameChange = std::vector<std::pair<std::string, int>>;
  bool ofInterest(const std::string& name) const;
  Snapshot snapshotNow() const;
  void record(Step step);
  // Sets |name| as part of |change|, which is kept for the power cut's
  // states by finishChange.
  void setName(const std::string& name, int inode, NameChange& change);
  void finishChange(NameChange& change);
  int entryOf(int pid, const std::string& dirArg, const std::string& pathArg, bool& isDirectory) const;
  // The file of the directory that |path|, a descriptor's own name such as
  // /dev/fd/N, is open on in |pid|; -1 when it is no such name or none.
  int heldThrough(int pid, const std::string& path) const;
  int newInode();

  std::string dir_;
  std::string runnerName_;
  int runnerPid_ = -1;
  std::vector<FileState> files_;
  std::map<std::string, int> names_;    // as the running system shows them
  std::map<std::string, int> flushed_;  // the names of interest at the last flush of the directory
  std::vector<NameChange> sinceFlush_;  // their changes since, in order
  std::map<std::string, int> initial_;
  std::map<int, int> parent_;
  std::map<int, std::map<long long, int>> tables_;  // pid -> descriptor -> index in opens_
  std::vector<OpenFile> opens_;
  std::set<int> known_;  // pids whose descriptor table is set up
};

}  // namespace zarvo::e2e
