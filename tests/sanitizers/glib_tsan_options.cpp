// Linked into the programs that run GTK under ThreadSanitizer (the application and the shell's
// tests). GLib takes its rwlocks' read side again on a thread that already holds it, which the
// sanitizer's deadlock detector cannot model: it stops the process with an internal check failure
// instead of a report. Those processes run without the detector; races are still reported, and
// every other test program keeps it.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
