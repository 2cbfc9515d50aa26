// The ways a launch can end, and what the user is told about each.
#pragma once

enum class LaunchOutcome {
  ModulePathUnusable,
  FolderNotFound,
  LayoutIncomplete,
  CommandLineTooLong,
  RuntimeNotStarted,
  RuntimeFailed,
  RuntimeSucceeded,
};

// The fixed English text shown for each failing outcome, in the order of
// LaunchOutcome. The texts carry no error code and no path on purpose: the
// user can act on them without knowing Windows internals.
//
// This is a table of pointers, not a switch, for a second reason: its six
// absolute addresses are the image's base relocations. Windows moves an
// executable to a random base (ASLR) only when it carries a relocation
// table, whatever its DYNAMIC_BASE flag says, and GNU ld writes none for
// code that reaches all its data relative to the instruction pointer. The
// image checks fail if the table ever disappears.
constexpr const char16_t* kLaunchOutcomeMessages[] = {
    // ModulePathUnusable
    u"Extract Quenlow to a shorter folder path and launch it again.",
    // FolderNotFound
    u"Unable to locate the Quenlow folder.",
    // LayoutIncomplete
    u"Extract the entire Quenlow ZIP first. Keep Quenlow.exe beside "
    u"the studio and runtime folders.",
    // CommandLineTooLong
    u"The project or application path is too long for Windows.",
    // RuntimeNotStarted
    u"Windows could not start the bundled Quenlow runtime.",
    // RuntimeFailed
    u"Quenlow stopped unexpectedly. Please keep the ZIP for "
    u"troubleshooting and reopen the application.",
    // RuntimeSucceeded shows nothing.
    nullptr,
};
static_assert(sizeof kLaunchOutcomeMessages / sizeof *kLaunchOutcomeMessages ==
                  static_cast<int>(LaunchOutcome::RuntimeSucceeded) + 1,
              "one entry for every LaunchOutcome");

inline const char16_t* LaunchOutcomeMessage(LaunchOutcome outcome) {
  return kLaunchOutcomeMessages[static_cast<int>(outcome)];
}
