#pragma once

// The page commands that read Claude Code's transcripts.

class CommandRegistry;

void bind_transcripts_commands(CommandRegistry& registry);
