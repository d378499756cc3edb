/*
 * Works on the import tables of a module already loaded into this process. One walk over its PE
 * headers lists each import with the slot that the module's calls go through. On that list the
 * functions here point chosen slots elsewhere, name the imports that no loaded DLL provides, and
 * pin the imported DLLs in memory.
 */
#include "imports.h"

#include <cstring>

namespace sim {

namespace {
// One import: the DLL named, the function (null when by ordinal) and its slot.
struct Import {
    const char* dll;
    const char* function;
    ULONGLONG* slot;
};

// The names and slots returned point into the module's own image, so they are good only while it
// stays loaded.
std::vector<Import> importsOf(HMODULE module) {
    std::vector<Import> found;
    BYTE* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return found;
    // The table has no count: a descriptor without a name ends it, as a zero entry ends each list
    // of functions below.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        const char* dll = reinterpret_cast<const char*>(base + d->Name);
        // Loading overwrites the FirstThunk entries with addresses, so the names are read from the
        // separate original table where there is one. The two run in parallel, entry for entry.
        const DWORD namesRva = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + namesRva);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            const char* function = nullptr;
            if (!IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal))
                function = reinterpret_cast<const char*>(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            found.push_back({dll, function, &slots->u1.Function});
        }
    }
    return found;
}
}  // namespace

// Returns how many slots now lead to replacement, those that already did included; 0 means that
// none matched or none could be changed. DLL names are compared without case, function names
// exactly.
int redirectImport(HMODULE module, const char* dll, const char* function, const void* replacement) {
    int rewritten = 0;
    for (const Import& import : importsOf(module)) {
        if (!import.function || _stricmp(import.dll, dll) != 0 || std::strcmp(import.function, function) != 0) continue;
        // Pointed there already (the check after the load): no change of
        // protection, which costs Wine a system call each way.
        if (*import.slot == reinterpret_cast<ULONGLONG>(replacement)) {
            ++rewritten;
            continue;
        }
        DWORD old;
        // The slot's page may be read-only, and writing to it then would fault. A slot that cannot
        // be unlocked is left as it was and not counted.
        if (!VirtualProtect(import.slot, sizeof *import.slot, PAGE_READWRITE, &old)) continue;
        *import.slot = reinterpret_cast<ULONGLONG>(replacement);
        VirtualProtect(import.slot, sizeof *import.slot, old, &old);
        ++rewritten;
    }
    return rewritten;
}

std::vector<std::string> unresolvedImports(HMODULE module) {
    std::vector<std::string> missing;
    // A DLL's imports come together: its handle is looked up once for them.
    const char* last = nullptr;
    HMODULE exporter = nullptr;
    for (const Import& import : importsOf(module)) {
        if (!import.function) continue;
        // Comparing pointers is enough, since all imports of one descriptor share the same name
        // pointer.
        if (import.dll != last) {
            last = import.dll;
            exporter = GetModuleHandleA(import.dll);
        }
        // When the DLL itself is not loaded, each function named from it is listed, as
        // "some.dll!function". Imports by ordinal were passed over above.
        if (!exporter || !GetProcAddress(exporter, import.function))
            missing.push_back(std::string(import.dll) + "!" + import.function);
    }
    return missing;
}

void pinImportedModules(HMODULE module) {
    const char* last = nullptr;
    for (const Import& import : importsOf(module)) {
        if (last && _stricmp(last, import.dll) == 0) continue;
        last = import.dll;
        HMODULE pinned = nullptr;
        // A pinned DLL stays until the process ends, even if the module that imported it is freed.
        // This call loads nothing: a DLL not yet loaded is simply not pinned.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, import.dll, &pinned);
    }
}

}  // namespace sim
