#pragma once

class CommandRegistry;

// The phone panel's page commands.
void bind_phone_commands(CommandRegistry& registry);
