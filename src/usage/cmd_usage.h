/*
 * Declares the single call that binds the usage commands to a registry.
 */
#pragma once

class CommandRegistry;

void bind_usage_commands(CommandRegistry& registry);
