// The way out of a failure, and the warning that lets the run go on: the
// diagnostic of a numbered failure for a channel, composed in fixed storage.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/files.hpp"
#include "files/internal.hpp"
#include "text/text.hpp"
#include "trace/trace.hpp"

namespace zarvo {
namespace {

// The fatal diagnostic is composed here: nothing is allocated on the way out.
char gMessage[kMaxPath + 512];
char gDiagnostic[kDiagnosticRoom];

constexpr std::string_view kUnknownFile = "\"Unknown\"";

// Fills in the message template |text| for |channel|: its number for "%d",
// its file for "%s", |detail| for "%x".
std::string_view composeMessage(const char* text, const Channel& ch, std::string_view detail) {
  TextBuffer message{gMessage};
  for (const char* t = text; *t != '\0'; ++t) {
    if (t[0] == '%' && t[1] == 'd') {
      appendDecimal(message, ch.number);
      ++t;
    } else if (t[0] == '%' && t[1] == 's') {
      appendText(message, ch.pathLength ? std::string_view(ch.path, ch.pathLength) : kUnknownFile);
      ++t;
    } else if (t[0] == '%' && t[1] == 'x') {
      appendText(message, detail);
      ++t;
    } else {
      appendText(message, std::string_view(t, 1));
    }
  }
  return std::string_view(gMessage, message.used);
}

// What both failFatal forms come to. |skip| is the number of frames of the
// failure routines themselves, this one included, left out of the trace.
[[noreturn]] __attribute__((noinline)) void failFatalSkipping(const Failure& failure, Channel& ch, int error,
                                                              std::string_view detail, int skip) {
  if (error != 0) {
    TextBuffer line{gMessage};
    appendText(line, kDiagnosticTag);
    appendText(line, ": ");
    appendText(line, std::strerror(error));
    appendText(line, "\n");
    writeEndingText(std::string_view(gMessage, line.used));
  }
  std::string_view message = composeMessage(failure.text, ch, detail);
  if (failure.ending == Ending::kRefusal) {
    // Declining to start is what the runner is meant to do here, not a
    // fault of it: a trace would only make it look like one.
    TextBuffer line{gDiagnostic};
    appendDiagnosticLine(line, "severe", failure.number, message);
    writeEndingText(std::string_view(gDiagnostic, line.used));
  } else {
    writeDiagnostic(gDiagnostic, "severe", failure.number, message, skip);
  }
  runEndingHook({failure.number, failure.number, 0});
  closeOpenChannels();
  std::exit(failure.number);
}

}  // namespace

__attribute__((noinline)) void failFatal(const Failure& failure, std::int32_t channel, int error,
                                         std::string_view detail) {
  failFatalSkipping(failure, channelRecord(channel), error, detail, 2);
}

__attribute__((noinline)) void failFatal(const Failure& failure, std::int32_t channel,
                                         std::span<const char> name, int error, std::string_view detail) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) resolveOrClear(ch, name);
  failFatalSkipping(failure, ch, error, detail, 2);
}

void writeWarning(const Warning& warning, std::int32_t channel, std::span<const char> name,
                  std::string_view detail) {
  Channel& ch = channelRecord(channel);
  if (!ch.open) resolveOrClear(ch, name);
  char line[kMaxPath + 640];
  TextBuffer out{line};
  appendDiagnosticLine(out, "warning", warning.number, composeMessage(warning.text, ch, detail));
  writeWarningLine(std::string_view(line, out.used));
}

}  // namespace zarvo
