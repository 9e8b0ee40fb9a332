#pragma once

#include "base/result.h"

struct SetupContext;

// Builds the local model registry and its thread "local-models", the workers' state, and the
// quit step that stops the local servers.
Result<void> setup_models(SetupContext& ctx);
