#pragma once

#include "base/result.h"

#include <functional>
#include <string>

class CommandRegistry;

// The desktop opener (a file or folder to the person's default program).
using VornOpener = std::function<Result<void>(std::string const&)>;

void bind_vorn_commands(CommandRegistry& registry, VornOpener opener);
