/*
 * Turns the launcher's own path into the paths of the install, then into the interpreter's command
 * line. BuildLaunchLayout comes first, since BuildRuntimeCommandLine reads the layout it returns.
 * Both write through FormatBounded into the static buffers below and hand out pointers to them, so
 * a later call overwrites what an earlier result points at.
 */
#include "launch_layout.h"

namespace {

// The derived paths and the command line, each in its own zero-initialised
// static buffer: the launch logic never touches the heap, and a 64 KiB
// buffer has no place on the stack.
char16_t interpreterPathBuffer[kPathCapacity];
char16_t scriptPathBuffer[kPathCapacity];
char16_t tclLibraryPathBuffer[kPathCapacity];
char16_t tkLibraryPathBuffer[kPathCapacity];
char16_t commandLineBuffer[kPathCapacity];

constexpr char16_t kBackslash = u'\\';

// The tests stop at the first mismatch, so a '%' at the very end of a pattern never leads to a
// read past its NUL.
bool IsArgumentMarker(const char16_t* pattern) {
  return pattern[0] == u'%' && pattern[1] == u'l' && pattern[2] == u's';
}

}  // namespace

std::size_t TextLength(const char16_t* text) {
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

void FormatBounded(char16_t* buffer, std::size_t capacity,
                   const char16_t* pattern,
                   std::initializer_list<const char16_t*> arguments) {
  if (capacity == 0) return;
  char16_t* cursor = buffer;
  char16_t* const last = buffer + capacity - 1;  // kept for the terminator
  const char16_t* const* nextArgument = arguments.begin();
  while (*pattern != u'\0' && cursor < last) {
    if (!IsArgumentMarker(pattern)) {
      *cursor++ = *pattern++;
      continue;
    }
    // Step over the marker before looking for an argument; otherwise the `continue` below would
    // meet the same marker forever.
    pattern += 3;
    if (nextArgument == arguments.end()) continue;
    for (const char16_t* text = *nextArgument++;
         *text != u'\0' && cursor < last;)
      *cursor++ = *text++;
  }
  *cursor = u'\0';
}

LaunchLayoutResult BuildLaunchLayout(char16_t* modulePath,
                                     std::uint32_t length) {
  LaunchLayoutResult result = {};
  // One unsigned comparison: 0 wraps around and is refused with the rest.
  if (length - 1 > kMaxModulePathLength - 1) {
    result.failure = LaunchOutcome::ModulePathUnusable;
    return result;
  }
  char16_t* lastBackslash = nullptr;
  // For C:\Q\Quenlow.exe, length 16, the last backslash is at index 4 and the root becomes C:\Q.
  for (std::uint32_t i = 0; i < length; ++i) {
    if (modulePath[i] == kBackslash) lastBackslash = modulePath + i;
  }
  if (lastBackslash == nullptr) {
    result.failure = LaunchOutcome::FolderNotFound;
    return result;
  }
  *lastBackslash = u'\0';
  const char16_t* root = modulePath;
  // Nothing is cut here: the root has at most 15,998 characters and the longest ending 20, far
  // below the capacity.
  FormatBounded(interpreterPathBuffer, kPathCapacity,
                u"%ls\\runtime\\pythonw.exe", {root});
  FormatBounded(scriptPathBuffer, kPathCapacity, u"%ls\\studio\\app.py",
                {root});
  FormatBounded(tclLibraryPathBuffer, kPathCapacity,
                u"%ls\\runtime\\tcl\\tcl8.6", {root});
  FormatBounded(tkLibraryPathBuffer, kPathCapacity, u"%ls\\runtime\\tcl\\tk8.6",
                {root});
  result.built = true;
  result.layout = {root, interpreterPathBuffer, scriptPathBuffer,
                   tclLibraryPathBuffer, tkLibraryPathBuffer};
  return result;
}

RuntimeCommandLineResult BuildRuntimeCommandLine(const LaunchLayout& layout,
                                                 const char16_t* argumentTail) {
  RuntimeCommandLineResult result = {};
  // The three lengths may total 32,735. With the 15 fixed characters that makes 32,750, so
  // FormatBounded never shortens an accepted command line.
  const std::size_t budget = TextLength(layout.interpreterPath) +
                             TextLength(layout.scriptPath) +
                             TextLength(argumentTail) + kCommandLineReserve;
  if (budget > kCommandLineLimit) {
    result.failure = LaunchOutcome::CommandLineTooLong;
    return result;
  }
  FormatBounded(commandLineBuffer, kPathCapacity,
                u"\"%ls\" -E -s -B \"%ls\" %ls",
                {layout.interpreterPath, layout.scriptPath, argumentTail});
  result.built = true;
  result.commandLine = commandLineBuffer;
  return result;
}
