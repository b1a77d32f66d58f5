// Built only by the layering check: code shared with the server may not see the hub's headers, so including
// one from a shared source must fail to find it.
#include "halvane/text/text.h"
#include "halvane_agent/version.h"
