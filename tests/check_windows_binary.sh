#!/usr/bin/env bash
# Checks that a built plugin will load in a player's game folder with nothing
# else installed: it imports only ScriptHookV's five functions (by their
# decorated names) and Windows' own DLLs, exports nothing, and has the
# ASLR/DEP flags set. Usage: check_windows_binary.sh PLUGIN.asi [OBJDUMP]
set -u
plugin=$1
objdump=${2:-x86_64-w64-mingw32-objdump}
headers=$("$objdump" -p "$plugin") || { echo "cannot read $plugin"; exit 1; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# DLLs imported, lower-cased, one a line.
dlls=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
for dll in $dlls; do
    case $dll in
        scripthookv.dll | kernel32.dll | user32.dll | msvcrt.dll) ;;
        *) fail "imports from $dll, which a player's machine does not have" ;;
    esac
done
grep -qx 'scripthookv.dll' <<<"$dlls" || fail "does not import from ScriptHookV.dll"

# The names imported from ScriptHookV.dll, exactly these five.
actual=$(awk '/DLL Name:/ {inside = (tolower($3) == "scripthookv.dll"); next}
              inside && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}
              inside && NF == 0 {inside = 0}' <<<"$headers" | sort)
expected=$(printf '%s\n' \
    '?nativeCall@@YAPEA_KXZ' \
    '?nativeInit@@YAX_K@Z' \
    '?nativePush64@@YAX_K@Z' \
    '?scriptRegister@@YAXPEAUHINSTANCE__@@P6AXXZ@Z' \
    '?scriptWait@@YAXK@Z' | sort)
[ "$actual" = "$expected" ] || fail "ScriptHookV.dll imports are"$'\n'"$actual"$'\n'"expected"$'\n'"$expected"

# No exported functions: no export table, or one with no entries.
if grep -q 'There is an export table' <<<"$headers"; then
    counts=$(awk '/^Number in:/ {n = 1; next} n && /Table/ {print $NF; if (++c == 2) exit}' <<<"$headers")
    for count in $counts; do
        [ $((16#$count)) -eq 0 ] || fail "exports $((16#$count)) entries"
    done
    [ -n "$counts" ] || fail "export table present but unreadable"
fi

for flag in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
    grep -qw "$flag" <<<"$headers" || fail "DllCharacteristics lacks $flag"
done

[ $failed -eq 0 ] && echo "ok: $plugin"
exit $failed
