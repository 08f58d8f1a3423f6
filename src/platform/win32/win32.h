#pragma once
// The one place <windows.h> comes in. The build defines UNICODE, WIN32_LEAN_AND_MEAN and NOMINMAX
// for every Windows translation unit; they are repeated here so no includer can get it wrong.

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
