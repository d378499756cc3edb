// Reading and rewriting a loaded module's import address table.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace sim {

// Points every import of function from dll (names compared without regard to
// case) at replacement. Returns how many slots were rewritten.
int redirectImport(HMODULE module, const char* dll, const char* function, const void* replacement);

// The imports, as "dll!function", that the module that exports them does not
// have: Windows refuses to load such a plugin, whereas Wine binds a stub
// that fails only when it is called.
std::vector<std::string> unresolvedImports(HMODULE module);

// Keeps every DLL that the module imports loaded for the rest of the process,
// so that unloading the module unloads it alone: a plugin loaded afresh for
// each run does not load and unload the system's DLLs (USER32 and the ones
// it brings) with it each time.
void pinImportedModules(HMODULE module);

}  // namespace sim
