// The stack protector's guard value and its failure, for the Windows build.
// GCC's own (libssp) seeds the value through ADVAPI32.dll, a library the
// plugin has no other use for; these need nothing it does not import already.
//
// -fstack-protector-strong keeps a copy of __stack_chk_guard below the
// buffers of every function that has one, and calls __stack_chk_fail when
// the copy has changed by the time the function returns.
#include <windows.h>

#include <cstdint>

extern "C" {

// Nonzero from the start, for any check made before it is seeded.
std::uintptr_t __stack_chk_guard = 0x5EC7'1D2B'992D'DF00ULL;

// Reported as Windows' own guard reports it, STATUS_STACK_BUFFER_OVERRUN,
// with the place the check failed: the return address into the function
// whose buffer was overrun. It never continues: the stack is not to be
// trusted any more.
[[noreturn, gnu::no_stack_protector, gnu::noinline]] void __stack_chk_fail() {
    const ULONG_PTR details[2] = {FAST_FAIL_STACK_COOKIE_CHECK_FAILURE,
                                  reinterpret_cast<ULONG_PTR>(__builtin_return_address(0))};
    for (;;) RaiseException(STATUS_STACK_BUFFER_OVERRUN, EXCEPTION_NONCONTINUABLE, 2, details);
}
}

namespace {
// Before every other static initialiser: the time-stamp counter and where
// the stack lies, with the low byte zero so that an overrun by a string
// stops at it.
[[gnu::constructor(101), gnu::no_stack_protector]] void seedStackGuard() {
    volatile char here = 0;
    std::uintptr_t seed = static_cast<std::uintptr_t>(__builtin_ia32_rdtsc());
    seed ^= reinterpret_cast<std::uintptr_t>(&here) << 24;
    seed *= 0x9E3779B97F4A7C15ULL;
    seed &= ~std::uintptr_t{0xFF};
    if (seed != 0) __stack_chk_guard = seed;
}
}  // namespace
