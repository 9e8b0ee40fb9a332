#include "jobs/secrets.h"

Result<std::string> secret_open(std::string const&)
{
    // Sealing is not part of this build yet, so no sealed text can be opened.
    return Error("bad secret: this build cannot open sealed keys yet");
}
