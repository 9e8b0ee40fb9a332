#pragma once

// Keeping the computer awake while a paired phone must reach it: one systemd-inhibit process
// holds a sleep and idle lock for as long as it runs. Its command (tail --pid=<ours>) ends
// with this process, so nothing needs cleaning up when the application ends or dies.
// Thread: any; one lock serialises starting, stopping and asking.

#include <string>
#include <vector>

enum class Gateway {
    Stopped,
    Running,
};

// The inhibitor's command line for the application's process id.
std::vector<std::string> awake_command(long pid);

// Whether an inhibitor is held. One that has ended by itself is reaped and no longer held.
bool awake_held();
// Starts the inhibitor (want) or stops it; answers whether one is held afterwards.
bool awake_set(bool want);
// Brings the inhibitor in line with the phone settings (wanted exactly while the gateway
// runs and `awake` is chosen) and logs a change.
void awake_sync(Gateway gateway, bool awake_chosen);
