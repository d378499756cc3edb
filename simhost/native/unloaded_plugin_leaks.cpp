// For the programs that load the plugin's shared object and unload it after
// each run (plugin_module.h), built with AddressSanitizer: what the plugin
// keeps for a whole run and never frees (the list's sentinel made at load,
// the poller made by its script, the nodes still listed) is no longer
// pointed to once its object is unmapped, and LeakSanitizer would report it
// at exit. Those allocations are left out: the ones made by the plugin's
// static initialisers and by its script. The host's own leaks are the unit
// tests' to find, which link the plugin and never unload it.
#if defined(__SANITIZE_ADDRESS__)
#define SIM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_LEAK_CHECKED 1
#endif
#endif

#ifdef SIM_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() { return "leak:sim::runScript\nleak:call_init\n"; }
// Said nowhere: a run's error output is the run's alone.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
