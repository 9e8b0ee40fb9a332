#pragma once

// The page commands of the session browsers.

class CommandRegistry;

void bind_browser_commands(CommandRegistry& registry);
