#include "browser/browsermcp.h"

#include <unistd.h>

void browser_mcp_main()
{
    char buf[65536];
    while (::read(0, buf, sizeof buf) > 0) { }
}
