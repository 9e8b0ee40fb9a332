#include "models/localmodel.h"

// No local model server runs in this build: there is no manager, so there are no leases.

bool local_models_set_up()
{
    return false;
}

void local_model_acquire(std::string const&, std::string const&)
{
}

void local_model_release(std::string const&)
{
}
