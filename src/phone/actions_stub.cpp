#include "phone/actions.h"

// Until the actions exist, every name is refused as one no phone may use.
void phone_action_run(App*, std::string const&, Json const&, PhoneActionDone done)
{
    done(Error("That cannot be done from a phone."));
}
