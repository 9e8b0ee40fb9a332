#pragma once

#include <string>

// A random version-4 UUID as 32 lower-case hexadecimal digits, from the system's secure
// random source. Tokens of the current run are made from it.
std::string uuid4_hex();
