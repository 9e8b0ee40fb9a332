/*
 * Declares one function that takes a registry by reference, so a forward declaration is enough.
 */
#pragma once

class CommandRegistry;

void bind_models_commands(CommandRegistry& registry);
