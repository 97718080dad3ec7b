#include "common/run_mode.h"

namespace tarvolo {

bool is_packaged_run() { return TARVOLO_PACKAGED != 0; }

}  // namespace tarvolo
