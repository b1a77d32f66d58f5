// Included first in every file of a Windows build (cmake/windows.cmake): names the system's headers make macros
// of, taken back once those headers have been seen and will not define them again. MinGW's <stdlib.h> defines
// `environ` for the C runtime's environment (the sources read it through process::environment_entries), and
// <windows.h> still defines `near` and `far` for 16-bit pointers, and <objbase.h> (which the network adapters'
// headers bring in) defines `interface` for COM, and <wingdi.h> `ABSOLUTE` and `RELATIVE` for its coordinate
// modes; each would rewrite every name of that spelling.
#pragma once

#ifdef __cplusplus
#include <cstdlib>
#else
#include <stdlib.h>
#endif
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#undef environ
#undef near
#undef far
#undef interface
#undef ABSOLUTE
#undef RELATIVE
