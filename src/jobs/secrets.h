#pragma once

// Opening a sealed secret (a model entry's key).

#include "base/result.h"

#include <string>

Result<std::string> secret_open(std::string const& sealed);
