// The launch sequence: one pass from the launcher's own path to the
// interpreter's end, and the one message box that reports a failure.
#pragma once

// Shows `text` in a modal error box with the caption "Quenlow", no owner
// and a single OK button. Always returns 1, the exit status of every
// failing launch, whether or not the box could be shown.
int ShowLaunchError(const char16_t* text);

// Finds the install, checks it, points TCL_LIBRARY and TK_LIBRARY at the
// bundled libraries, starts the interpreter on the application script with
// `argumentTail` forwarded unchanged, and waits for it without a time
// limit. Returns 0 when the interpreter ended with code 0, and otherwise
// shows the failure and returns 1.
int RunLauncher(const char16_t* argumentTail);
