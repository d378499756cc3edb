// The stack guard's failure for the plugin's shared object, linked into it
// in place of the C library's (plugin_module.map keeps it the object's own),
// as plugin/stack_guard.cpp is for the DLL: the host names where it failed
// and ends the run, as the Windows runner does, instead of the C library's
// abort ending the process. The guard value is still the C library's.
//
// -fstack-protector-strong calls __stack_chk_fail at the return of a function
// whose copy of the guard below its buffers has changed.

// The program's (simhost/native/native_host.cpp, exported through
// host_exports.list).
extern "C" [[noreturn]] void simStackGuardFailed(const void* where);

// Where: the return address into the function whose buffer was overrun.
// It never continues: the stack is not to be trusted any more.
extern "C" [[noreturn, gnu::noinline]] __attribute__((no_stack_protector)) void __stack_chk_fail() {
    simStackGuardFailed(__builtin_return_address(0));
}
