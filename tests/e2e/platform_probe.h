// Which Windows the suite runs on: Windows itself, or Wine. Some checks
// have an answer only on Windows (Wine loads every image at its preferred
// base, does not judge a signature's trust and ignores MAX_PATH), so they
// skip under Wine and say why; a few state the result for each platform.
#pragma once

#include <string>

namespace e2e {

// Whether this process runs on Wine: ntdll.dll exports wine_get_version
// there, and Windows' ntdll has no such export.
bool RunningOnWine();

// "Wine 8.0" or "Windows 10.0.19045", for messages and the run's header.
std::string PlatformName();

// The reason a Windows-only check gives when it skips under Wine.
std::string OnlyWindowsAnswers(const std::string& what);

}  // namespace e2e
