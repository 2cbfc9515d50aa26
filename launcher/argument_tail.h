// The argument tail: the process command line without the program name.
#pragma once

// Returns the position in `commandLine` where the arguments begin, or an
// empty string when `commandLine` is null. Nothing is copied and nothing
// after the program name is split, unquoted or changed.
//
// The program name is scanned the way the Windows start-up code scans it,
// which is not how it splits the later arguments: every quotation mark
// toggles quoting, backslashes mean nothing, and the name ends at the first
// character from U+0001 to U+0020 outside quotes, or at the end. All the
// characters from U+0001 to U+0020 that follow are skipped too.
const char16_t* ExtractArgumentTail(const char16_t* commandLine);
