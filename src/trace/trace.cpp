#include "trace/trace.hpp"

#include <backtrace.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zarvo {
namespace {

// The modules of the process, read at start: looking them up at failure
// time would take the loader's lock, which a signal may be holding.
struct Module {
  std::uintptr_t start;
  std::uintptr_t end;
  char name[64];
};
constexpr int kMaxModules = 64;
Module gModules[kMaxModules];
int gModuleCount = 0;
char gProgramName[64] = "Unknown";
// Where the trace reads the program's tables when /proc cannot say (a
// chroot without it): the path the program was started by.
char gProgramPath[4096];

backtrace_state* gBacktrace = nullptr;

// Once a diagnostic is on its way the process is ending; the trace's tables
// are not to be read by a second one that interrupts it.
std::atomic<bool> gEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads it");

using EndingHook = void (*)(const ProcessEnd&);
std::atomic<EndingHook> gEndingHook{nullptr};
static_assert(std::atomic<EndingHook>::is_always_lock_free, "the handler reads it");

void copyBaseName(char (&to)[64], const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  std::size_t n = std::strlen(base);
  if (n == 0) {
    std::memcpy(to, "Unknown", 8);
    return;
  }
  if (n >= sizeof to) n = sizeof to - 1;
  std::memcpy(to, base, n);
  to[n] = '\0';
}

int noteModule(dl_phdr_info* info, std::size_t, void*) {
  if (gModuleCount == kMaxModules) return 1;
  Module& m = gModules[gModuleCount];
  m.start = UINTPTR_MAX;
  m.end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    if (from < m.start) m.start = from;
    if (from + ph.p_memsz > m.end) m.end = from + ph.p_memsz;
  }
  if (m.start >= m.end) return 0;
  // The program itself is listed without a name.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
    std::memcpy(m.name, gProgramName, sizeof m.name);
  } else {
    copyBaseName(m.name, info->dlpi_name);
  }
  ++gModuleCount;
  return 0;
}

const char* moduleOf(std::uintptr_t pc) {
  for (int i = 0; i < gModuleCount; ++i) {
    if (pc >= gModules[i].start && pc < gModules[i].end) return gModules[i].name;
  }
  return "Unknown";
}

void ignoreError(void*, const char*, int) {}

void appendBlankPadded(TextBuffer& out, std::string_view text, std::size_t width) {
  appendText(out, text);
  for (std::size_t n = text.size(); n < width; ++n) appendText(out, " ");
}

void appendRightAligned(TextBuffer& out, std::string_view text, std::size_t width) {
  for (std::size_t n = text.size(); n < width; ++n) appendText(out, " ");
  appendText(out, text);
}

}  // namespace

void appendRoutineName(TextBuffer& out, const char* symbol) {
  std::string_view s(symbol);
  if (s.size() < 3 || !s.starts_with("_Z")) {
    appendText(out, s);
    return;
  }
  std::size_t i = 2;
  bool nested = s[i] == 'N';
  if (nested) {
    ++i;
    while (i < s.size() && (s[i] == 'K' || s[i] == 'V' || s[i] == 'r' || s[i] == 'R' || s[i] == 'O')) ++i;
  }
  char composed[256];
  TextBuffer name{composed};
  bool first = true;
  for (;;) {
    if (i + 1 < s.size() && s[i] == 'S' && s[i + 1] == 't') {
      appendText(name, "std");
      first = false;
      i += 2;
      continue;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') break;
    std::size_t length = 0;
    // A length past the end is refused before it can grow further and wrap.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && length <= s.size())
      length = length * 10 + (s[i++] - '0');
    if (length == 0 || i + length > s.size()) {
      appendText(out, s);
      return;
    }
    std::string_view part(s.data() + i, length);  // in bounds: checked above
    i += length;
    if (!first) appendText(name, "::");
    appendText(name, part == "_GLOBAL__N_1" ? std::string_view("(anonymous namespace)") : part);
    first = false;
    if (!nested) break;
  }
  if (first) {
    appendText(out, s);
    return;
  }
  appendText(out, std::string_view(composed, name.used));
}

namespace {

void appendSymbolName(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* out = static_cast<TextBuffer*>(data);
  if (symbol != nullptr) appendRoutineName(*out, symbol);
}

int appendFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  // The unwinder ends the walk with a frame of no address.
  if (pc == UINTPTR_MAX) return 0;
  TextBuffer& out = *static_cast<TextBuffer*>(data);
  appendBlankPadded(out, moduleOf(pc), 17);
  appendText(out, "  ");
  static constexpr char kHex[] = "0123456789ABCDEF";
  char hex[16];
  // Taken apart from a copy: the symbol lookup below still needs the address.
  std::uintptr_t digits = pc;
  for (int d = 15; d >= 0; --d) {
    hex[d] = kHex[digits & 0xF];
    digits >>= 4;
  }
  appendText(out, std::string_view(hex, 16));
  appendText(out, "  ");
  // The routine name is composed apart so that it can be padded.
  char routine[512];
  TextBuffer name{routine};
  if (function != nullptr) {
    appendRoutineName(name, function);
  } else if (gBacktrace != nullptr) {
    backtrace_syminfo(gBacktrace, pc, appendSymbolName, ignoreError, &name);
  }
  appendBlankPadded(out, name.used ? std::string_view(routine, name.used) : "Unknown", 17);
  appendText(out, "  ");
  if (line > 0) {
    char digits[24];
    TextBuffer number{digits};
    appendDecimal(number, line);
    appendRightAligned(out, std::string_view(digits, number.used), 10);
  } else {
    appendRightAligned(out, "Unknown", 10);
  }
  appendText(out, "  ");
  if (file != nullptr && file[0] != '\0') {
    const char* base = std::strrchr(file, '/');
    appendText(out, base ? base + 1 : file);
  } else {
    appendText(out, "Unknown");
  }
  appendText(out, "\n");
  return 0;
}

int appendBareFrame(void* data, std::uintptr_t pc) { return appendFrame(data, pc, nullptr, 0, nullptr); }

}  // namespace

void appendDiagnosticLine(TextBuffer& out, std::string_view severity, std::int32_t number,
                          std::string_view message) {
  appendText(out, kDiagnosticTag);
  appendText(out, ": ");
  appendText(out, severity);
  appendText(out, " (");
  appendDecimal(out, number);
  appendText(out, "): ");
  appendText(out, message);
  appendText(out, "\n");
}

bool beginEnding() { return !gEnding.exchange(true); }

void prepareDiagnostics() {
  // /proc/self/exe is the running file even if its path has been replaced
  // since; the path the program was started by serves where there is no
  // /proc.
  const char* tables = nullptr;
  ssize_t n = readlink("/proc/self/exe", gProgramPath, sizeof gProgramPath - 1);
  if (n > 0) {
    gProgramPath[n] = '\0';
  } else if (const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
             started != nullptr && *started != '\0') {
    std::size_t size = std::strlen(started);
    if (size < sizeof gProgramPath) {
      std::memcpy(gProgramPath, started, size + 1);
      tables = gProgramPath;
    }
  }
  if (gProgramPath[0] != '\0') copyBaseName(gProgramName, gProgramPath);
  gModuleCount = 0;
  dl_iterate_phdr(noteModule, nullptr);
  int savedErrno = errno;
  // Only the state is made here. The symbol and line tables are read by the
  // first trace: reading them costs more than a whole short run (the
  // libraries' separate debug files, where installed, are tens of MiB
  // compressed), and that first trace is also the last.
  //
  // That first trace may be the signal handler's. libbacktrace does not
  // promise to be async-signal-safe; what the handler relies on instead:
  // - the process has one thread, and a diagnostic on its way keeps any
  //   later signal from starting a second trace (beginEnding);
  // - the reader takes its storage from mmap, never from malloc, whose lock
  //   the interrupted code may hold;
  // - the module list is taken here, before any handler is installed, so
  //   naming a frame's module takes no lock;
  // - the unwinder finds a frame's unwind table through glibc's
  //   _dl_find_object, which takes no lock (glibc 2.35 on, GCC 12's
  //   unwinder); the table reader walks the loaded objects with
  //   dl_iterate_phdr, whose lock the runner holds nowhere else, as it
  //   loads nothing after start;
  // - apart from that the reader calls only open, read, mmap, munmap and
  //   close, which are async-signal-safe.
  // The signal tests send their signals before any other diagnostic, so the
  // handler's trace is always such a first one.
  gBacktrace = backtrace_create_state(tables, 0, ignoreError, nullptr);
  errno = savedErrno;
}

__attribute__((noinline)) void appendTrace(TextBuffer& out, int skip) {
  appendBlankPadded(out, "Image", 19);
  appendBlankPadded(out, "PC", 18);
  appendBlankPadded(out, "Routine", 19);
  appendBlankPadded(out, "Line", 12);
  appendBlankPadded(out, "Source", 19);
  appendText(out, "\n");
  if (gBacktrace == nullptr) {
    appendFrame(&out, 0, nullptr, 0, nullptr);
    return;
  }
  const std::size_t heading = out.used;
  backtrace_full(gBacktrace, skip + 1, appendFrame, ignoreError, &out);
  // No frame at all means the program's tables could not be read: the
  // walk itself needs none of them, and every frame is listed with what
  // can still be had.
  if (out.used == heading) backtrace_simple(gBacktrace, skip + 1, appendBareFrame, ignoreError, &out);
  // Kept out of tail position: as a tail call this frame would be gone from
  // the stack, and |skip| would drop one routine too many from the trace.
  asm volatile("");
}

__attribute__((noinline)) void writeDiagnostic(std::span<char> scratch, std::string_view severity,
                                               std::int32_t number, std::string_view message, int skip) {
  beginEnding();
  TextBuffer out{scratch};
  appendDiagnosticLine(out, severity, number, message);
  appendTrace(out, skip + 1);
  writeEndingText(std::string_view(out.area.data(), out.used));
}

void writeEndingText(std::string_view text) {
  // Only a warning and the diagnostic that ends the process go to standard
  // error; from the diagnostic's first byte on a signal lets it finish.
  beginEnding();
  writeWarningLine(text);
}

void writeWarningLine(std::string_view text) {
  // A failure here has nowhere to be reported.
  int savedErrno = errno;
  writeWhole(STDERR_FILENO, text.data(), text.size());
  errno = savedErrno;
}

void setEndingHook(void (*hook)(const ProcessEnd& end)) { gEndingHook.store(hook); }

void runEndingHook(const ProcessEnd& end) {
  if (EndingHook hook = gEndingHook.load()) hook(end);
}

}  // namespace zarvo
