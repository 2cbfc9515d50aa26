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

// The fixed English text shown for a failing outcome. The texts carry no
// error code and no path on purpose: the user can act on them without
// knowing Windows internals. RuntimeSucceeded shows nothing and has none.
inline const char16_t* LaunchOutcomeMessage(LaunchOutcome outcome) {
  switch (outcome) {
    case LaunchOutcome::ModulePathUnusable:
      return u"Extract Quenlow to a shorter folder path and launch it again.";
    case LaunchOutcome::FolderNotFound:
      return u"Unable to locate the Quenlow folder.";
    case LaunchOutcome::LayoutIncomplete:
      return u"Extract the entire Quenlow ZIP first. Keep Quenlow.exe beside "
             u"the studio and runtime folders.";
    case LaunchOutcome::CommandLineTooLong:
      return u"The project or application path is too long for Windows.";
    case LaunchOutcome::RuntimeNotStarted:
      return u"Windows could not start the bundled Quenlow runtime.";
    case LaunchOutcome::RuntimeFailed:
      return u"Quenlow stopped unexpectedly. Please keep the ZIP for "
             u"troubleshooting and reopen the application.";
    case LaunchOutcome::RuntimeSucceeded:
      break;
  }
  return nullptr;
}
