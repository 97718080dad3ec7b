// Linked into the test build of the application that behaves as the installed
// one: this definition replaces the library's build-tree answer.

#include "common/run_mode.h"

namespace tarvolo {

bool is_packaged_run() { return true; }

}  // namespace tarvolo
