#!/usr/bin/python3
"""Checks that a built plugin will load in a player's game folder with nothing
else installed, and that it says which version it is.

It imports only ScriptHookV's five functions (by their decorated names) and
Windows' own DLLs, among them the file functions by which it reads
TrafficSurge.ini and writes TrafficSurge.log (which the runner redirects to the
simulated host) and none that would write, move or delete any other file, exports nothing, has the ASLR/DEP flags set, is a Windows
GUI module, has its stack guard (the routine that reports a guard's failure
as STATUS_STACK_BUFFER_OVERRUN, called from the guarded functions), carries
a version resource whose every field matches the project's version number,
and carries its tuning: a section .tsurge whose record reads back as the
built values of plugin/tuning.h's table.

Usage: check_windows_binary.py PLUGIN.asi VERSION   (VERSION as in 1.0.0)
Prints what it read; exits 1 listing every failure."""
import os
import re
import struct
import sys

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import tuning  # noqa: E402  the one reader of the table in Python

ALLOWED_DLLS = {"scripthookv.dll", "kernel32.dll", "user32.dll", "msvcrt.dll"}
SCRIPTHOOK_IMPORTS = {
    "?nativeCall@@YAPEA_KXZ",
    "?nativeInit@@YAX_K@Z",
    "?nativePush64@@YAX_K@Z",
    "?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z",
    "?scriptWait@@YAXK@Z",
}
# Its files beside it: the runner answers these for the simulated host.
FILE_IMPORTS = {"GetModuleHandleExW", "GetModuleFileNameW", "CreateFileW", "ReadFile", "WriteFile", "CloseHandle"}
# What would let it touch other files, or files another way than the host sees.
FILE_WRITERS = re.compile(r"^(CreateFile[AW2]?|CreateFileMapping|DeleteFile|MoveFile|CopyFile|ReplaceFile|"
                          r"CreateDirectory|RemoveDirectory|SetFileAttributes|WriteFileEx|OpenFile|_lcreat|_lopen|"
                          r"_?w?fopen|_w?open|_w?creat|_w?sopen|w?remove|_w?unlink|_?w?rename|_wmkdir|_mkdir)")
FLAGS = ("DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA")
VFT_DLL = 2


STATUS_STACK_BUFFER_OVERRUN = 0xC0000409


def guarded_functions(pe):
    """How many calls the code makes to the stack guard's failure routine:
    the function (by the exception directory, which lists every function
    that calls another) whose code holds STATUS_STACK_BUFFER_OVERRUN. None
    when there is no such routine."""
    text = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"), None)
    if text is None:
        return None
    code, base = text.get_data(), text.VirtualAddress
    at = code.find(struct.pack("<I", STATUS_STACK_BUFFER_OVERRUN))
    if at < 0:
        return None
    functions = [(e.struct.BeginAddress, e.struct.EndAddress) for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
    routine = next((begin for begin, end in functions if begin <= base + at < end), None)
    if routine is None:
        return None
    calls = 0
    for i in range(len(code) - 4):
        # call rel32
        if code[i] == 0xE8 and base + i + 5 + struct.unpack_from("<i", code, i + 1)[0] == routine:
            calls += 1
    return calls


TUNING_SECTION = b".tsurge"
TUNING_MAGIC = b"TSTUNING"
TUNING_VERSION = 1
TUNING_ENTRY = struct.Struct("<32sII")  # name, type (0 int32, 1 float32), value's bits


def built_tuning():
    """The table's rows, in order: (name, type, the built value's bits)."""
    rows = []
    for row in tuning.rows(tuning.read()):
        if row["type"] == "float":
            rows.append((row["name"], 1, struct.unpack("<I", struct.pack("<f", row["built"]))[0]))
        else:
            rows.append((row["name"], 0, row["built"] & 0xFFFFFFFF))
    return rows


def carried_tuning(pe):
    """The rows that the plugin's tuning record holds, or why it cannot be read."""
    section = next((s for s in pe.sections if s.Name.rstrip(b"\0") == TUNING_SECTION), None)
    if section is None:
        return "no section .tsurge: the plugin does not carry its tuning"
    data = section.get_data()[:section.Misc_VirtualSize or section.SizeOfRawData]
    if data[:8] != TUNING_MAGIC:
        return "section .tsurge does not start with the record's magic"
    version, count = struct.unpack_from("<II", data, 8)
    if version != TUNING_VERSION:
        return "the tuning record is of version %d, expected %d" % (version, TUNING_VERSION)
    if 16 + count * TUNING_ENTRY.size > len(data):
        return "the tuning record is cut short"
    rows = []
    for i in range(count):
        name, kind, bits = TUNING_ENTRY.unpack_from(data, 16 + i * TUNING_ENTRY.size)
        rows.append((name.rstrip(b"\0").decode(errors="replace"), kind, bits))
    return rows


def expected_strings(version):
    return {
        "ProductName": "TrafficSurge",
        "InternalName": "TrafficSurge",
        "OriginalFilename": "TrafficSurge.asi",
        "FileVersion": version + ".0",
        "ProductVersion": version,
    }


def version_numbers(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def version_strings(pe):
    """The StringFileInfo table, decoded; empty when there is none."""
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            if getattr(entry, "Key", b"") == b"StringFileInfo":
                for table in entry.StringTable:
                    for key, value in table.entries.items():
                        strings[key.decode()] = value.decode()
    return strings


def check(path, version):
    failures = []
    fail = failures.append
    try:
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        return [f"cannot read {path}: {error}"]

    imports = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        names = {imp.name.decode() if imp.name else f"#{imp.ordinal}" for imp in entry.imports}
        imports.setdefault(entry.dll.decode().lower(), set()).update(names)
    for dll in sorted(imports):
        if dll not in ALLOWED_DLLS:
            fail(f"imports from {dll}, which a player's machine does not have")
    if "scripthookv.dll" not in imports:
        fail("does not import from ScriptHookV.dll")
    elif imports["scripthookv.dll"] != SCRIPTHOOK_IMPORTS:
        fail(f"ScriptHookV.dll imports are {sorted(imports['scripthookv.dll'])}, expected {sorted(SCRIPTHOOK_IMPORTS)}")

    kernel = imports.get("kernel32.dll", set())
    missing = FILE_IMPORTS - kernel
    if missing:
        fail(f"does not import {sorted(missing)} from KERNEL32.dll, by which it reads and writes its files")
    for dll, names in sorted(imports.items()):
        for name in sorted(names):
            if FILE_WRITERS.match(name) and not (dll == "kernel32.dll" and name in FILE_IMPORTS):
                fail(f"imports {dll}!{name}, which could touch other files than its own")

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is not None:
        count = max(exports.struct.NumberOfFunctions, exports.struct.NumberOfNames)
        if count:
            fail(f"exports {count} entries")

    for flag in FLAGS:
        if not getattr(pe.OPTIONAL_HEADER, "IMAGE_DLLCHARACTERISTICS_" + flag):
            fail(f"DllCharacteristics lacks {flag}")
    guarded = guarded_functions(pe)
    if guarded is None:
        fail("has no stack guard: no routine reports STATUS_STACK_BUFFER_OVERRUN")
    elif guarded == 0:
        fail("has no stack guard: nothing calls the routine that reports its failure")
    else:
        print(f"stack guard          checked at {guarded} places")
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    if subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
        fail(f"subsystem is {pefile.SUBSYSTEM_TYPE.get(subsystem, subsystem)}, not the Windows GUI")

    carried = carried_tuning(pe)
    if isinstance(carried, str):
        fail(carried)
    elif carried != built_tuning():
        fail("the tuning record holds %s, expected the built values of plugin/tuning.h, %s" % (carried, built_tuning()))
    else:
        print("tuning record         %d rows, as plugin/tuning.h builds them" % len(carried))

    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        fail("no version resource")
        return failures
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    info = fixed[0]
    file_version = version_numbers(info.FileVersionMS, info.FileVersionLS)
    product_version = version_numbers(info.ProductVersionMS, info.ProductVersionLS)
    print("fixed FileVersion    " + ".".join(map(str, file_version)))
    print("fixed ProductVersion " + ".".join(map(str, product_version)))
    if file_version != numbers:
        fail(f"fixed FileVersion is {file_version}, expected {numbers}")
    if product_version != numbers:
        fail(f"fixed ProductVersion is {product_version}, expected {numbers}")
    if info.FileType != VFT_DLL:
        fail(f"file type is {info.FileType}, not a DLL")

    strings = version_strings(pe)
    for key in sorted(strings):
        print(f"{key:20} {strings[key]}")
    for key, value in expected_strings(version).items():
        if strings.get(key) != value:
            fail(f"{key} is {strings.get(key)!r}, expected {value!r}")
    if not strings.get("FileDescription"):
        fail("FileDescription is empty")
    if "The TrafficSurge authors" not in strings.get("LegalCopyright", ""):
        fail(f"LegalCopyright is {strings.get('LegalCopyright')!r}, without the authors")
    return failures


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, version = sys.argv[1], sys.argv[2]
    failures = check(path, version)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"ok: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
