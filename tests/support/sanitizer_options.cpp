// Built into every program of a sanitized build (cmake/sanitize.cmake). The
// end-to-end harness runs the programs in a private namespace with a bare
// environment and hides /tmp and /run, so their options cannot come from the
// environment: each program writes what it finds into the build's report
// folder (made writable by the test users), one file per process, and stops
// at the first finding so the test that met it fails too.
#ifndef VOLIMO_SANITIZE_REPORTS
#error "VOLIMO_SANITIZE_REPORTS names the folder of the reports"
#endif

extern "C" {

const char* __asan_default_options() {
    return "log_path=" VOLIMO_SANITIZE_REPORTS "/report:detect_stack_use_after_return=1:strict_string_checks=1"
           ":check_initialization_order=1"
#ifdef VOLIMO_SANITIZE_NO_LEAKS
           ":detect_leaks=0";
#else
           ":detect_leaks=1";
#endif
}

const char* __ubsan_default_options() {
    return "log_path=" VOLIMO_SANITIZE_REPORTS "/report:print_stacktrace=1:halt_on_error=1";
}

const char* __lsan_default_options() {
    return "log_path=" VOLIMO_SANITIZE_REPORTS "/report";
}

const char* __tsan_default_options() {
    return "log_path=" VOLIMO_SANITIZE_REPORTS "/report:halt_on_error=1:second_deadlock_stack=1";
}

// Suppressions cover only code outside the project, each with its reason.
const char* __lsan_default_suppressions() {
    return "";
}

const char* __tsan_default_suppressions() {
    return "";
}

}  // extern "C"
