// The few Windows types and constants the product uses. On Windows they come
// from the system headers; the native build (tests, fuzzing, benchmarks)
// gets stand-ins with the same shapes, so the same sources compile on both.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef int BOOL;
typedef unsigned long DWORD;
typedef void* LPVOID;
typedef short SHORT;
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

#define WINAPI
#define TRUE 1
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define VK_ADD 0x6B

extern "C" SHORT GetAsyncKeyState(int vKey);
extern "C" void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
#endif
