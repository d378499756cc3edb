// Linked into a faulty plugin for the end-to-end tests: a key poll made
// while the library loads, which the load test must catch.
#include <windows.h>

[[maybe_unused]] static const SHORT polledAtLoad = GetAsyncKeyState(VK_ADD);
