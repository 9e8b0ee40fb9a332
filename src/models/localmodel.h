#pragma once

// Leases on the local model servers: a console that runs on a local entry is one of its
// server's users while it runs. The manager exists once per process, once set up.

#include <string>

bool local_models_set_up();
void local_model_acquire(std::string const& entry_id, std::string const& user);
void local_model_release(std::string const& user);
