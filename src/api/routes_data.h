#pragma once
// Runtime-data status and check, and the airport selector catalog.

#include "api/http_frame.h"

namespace tarvolo::api {

void register_data_routes(Router& router);

}  // namespace tarvolo::api
