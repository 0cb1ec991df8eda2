#pragma once
// The Windows API as the platform adapters include it: without the min and
// max macros and the rarely used parts of <windows.h>. Windows only.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
