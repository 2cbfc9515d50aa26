#include "argument_tail.h"

namespace {

// Blanks, tabs and every other control character separate the program name
// from the arguments; NUL is the end of the text, not a separator.
bool IsSeparator(char16_t character) {
  return character >= u'\x01' && character <= u' ';
}

}  // namespace

const char16_t* ExtractArgumentTail(const char16_t* commandLine) {
  if (commandLine == nullptr) return u"";
  const char16_t* cursor = commandLine;
  bool inQuotes = false;
  for (;; ++cursor) {
    const char16_t character = *cursor;
    if (character > u' ') {
      if (character == u'"') inQuotes = !inQuotes;
    } else if (!(inQuotes && IsSeparator(character))) {
      break;
    }
  }
  while (IsSeparator(*cursor)) ++cursor;
  return cursor;
}
