/*
 * Returns the test source directory and the API and app binary paths, each fixed at compile time
 * by a macro.
 */
#include "test_support.h"

namespace tarvolo::test {

const char* source_test_dir() { return TARVOLO_TEST_DIR; }
const char* api_binary() { return TARVOLO_API_BINARY; }
const char* app_binary() { return TARVOLO_APP_BINARY; }

}  // namespace tarvolo::test
