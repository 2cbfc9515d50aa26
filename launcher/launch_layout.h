// Install layout and runtime command line: the launcher's pure logic.
//
// Everything here is platform-free and makes no system call, so it builds
// and is tested on any host. Text is UTF-16 (char16_t) and every length is
// counted in UTF-16 code units, the unit Windows uses for its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "launch_outcome.h"

// Characters in every path and command-line buffer, terminating NUL included.
// 32,768 is the longest path the wide Windows functions accept.
constexpr std::size_t kPathCapacity = 32768;

// Longest launcher path accepted, NUL not counted. The command line holds
// both the interpreter and the script path, each the root plus a short
// ending, so a root much past half the limit could never launch anything.
// Checked as one unsigned test, length - 1 > 15,998, which refuses 0 too.
constexpr std::uint32_t kMaxModulePathLength = 15999;

// CreateProcessW refuses a command line of more than 32,767 characters.
constexpr std::size_t kCommandLineLimit = 0x7FFF;

// Characters allowed in the budget for the quotation marks, options, blanks
// and terminator. The fixed pieces take 15 plus the NUL; 32 leaves headroom.
constexpr std::size_t kCommandLineReserve = 32;

// The derived paths of one install. Each points at a NUL-terminated string
// in static storage that lives for the whole process.
struct LaunchLayout {
  const char16_t* installRoot;
  const char16_t* interpreterPath;
  const char16_t* scriptPath;
  const char16_t* tclLibraryPath;
  const char16_t* tkLibraryPath;
};

struct LaunchLayoutResult {
  bool built;             // false: `failure` says why
  LaunchOutcome failure;  // meaningful only when !built
  LaunchLayout layout;
};

struct RuntimeCommandLineResult {
  bool built;             // false: `failure` says why
  LaunchOutcome failure;  // meaningful only when !built
  char16_t* commandLine;  // writable, as CreateProcessW requires
};

// Writes `pattern` into `buffer`, replacing each "%ls" with the next of
// `arguments`, copied unchanged: a '%' inside an argument is never
// interpreted. Any other character of the pattern, '%' included, is copied.
// A "%ls" with no argument left stands for the empty string.
// Writes at most capacity - 1 characters, silently cuts anything longer and
// always terminates. Does nothing when capacity is 0.
//
// This is the project's own formatter on purpose: the C runtimes disagree
// on what %s and %ls mean for wide strings.
void FormatBounded(char16_t* buffer, std::size_t capacity,
                   const char16_t* pattern,
                   std::initializer_list<const char16_t*> arguments);

// Length of a NUL-terminated UTF-16 string, in code units.
std::size_t TextLength(const char16_t* text);

// Derives the install layout from the launcher's own path.
// `modulePath` is the buffer GetModuleFileNameW filled and `length` what it
// returned: the characters copied, or 0 on failure. The buffer is cut in
// place at its last backslash to form the install root, so it must stay
// alive as long as the layout is used. A forward slash is not a separator.
// Fails with ModulePathUnusable for 0 or more than kMaxModulePathLength
// characters (a path the platform truncated lands here too), and with
// FolderNotFound when the path holds no backslash.
LaunchLayoutResult BuildLaunchLayout(char16_t* modulePath,
                                     std::uint32_t length);

// Composes the interpreter's command line:
//   "<interpreter>" -E -s -B "<script>" <tail>
// The tail is forwarded character for character: never split, unquoted or
// escaped. The paths are quoted without escaping, since a Windows path
// cannot hold a quotation mark. Fails with CommandLineTooLong, writing
// nothing, when the two path lengths, the tail length and the reserve add
// up to more than kCommandLineLimit.
RuntimeCommandLineResult BuildRuntimeCommandLine(const LaunchLayout& layout,
                                                 const char16_t* argumentTail);
