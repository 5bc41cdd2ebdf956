// The version of the result files' layout.
#pragma once

// Raised whenever a field is added, renamed or changes its meaning.
constexpr int RESULTS_SCHEMA_VERSION = 1;
