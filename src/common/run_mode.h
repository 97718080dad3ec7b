#pragma once
// Whether this is the installed application or a run from the build tree.

namespace tarvolo {

// True in the installed application, false when run from the build tree.
// Defined alone in its own file so a test build can link a packaged variant.
[[nodiscard]] bool is_packaged_run();

}  // namespace tarvolo
