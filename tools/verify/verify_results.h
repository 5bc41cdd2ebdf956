// vantor-verify's result file.
#pragma once

#include "checks.h"
#include "context.h"

#include <nlohmann/json.hpp>

// Reads the wavefield through p, so call it before the fields are released.
nlohmann::ordered_json verify_document(const RunContext& c, const Parameters& p, float elapsed_time,
                                       const Verification& v);
