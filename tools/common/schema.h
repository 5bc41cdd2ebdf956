// The version of the result files' layout (docs/json.md).
#pragma once

// The layout's major version. A field added keeps it: a reader takes the
// fields it knows and passes over the others. A field renamed, removed or
// given another meaning raises it, and a reader refuses a version it does
// not know.
constexpr int RESULTS_SCHEMA_VERSION = 1;
