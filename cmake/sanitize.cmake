# A sanitized build gives every program, the daemon's and the tests' alike,
# the sanitizers' options and suppressions of tests/support/sanitizer_options.cpp,
# so no finding depends on the environment a test happens to pass on.
function(volimo_sanitize_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
      # LeakSanitizer stops the world through ptrace, which fails inside the
      # namespaces an end-to-end suite makes for itself; the programs the
      # suites run (the daemon, the command line) still look for leaks.
      if(target MATCHES "^e2e_")
        target_compile_definitions(${target} PRIVATE VOLIMO_SANITIZE_NO_LEAKS)
        # The suites check that the daemon in its sandbox reaches the folder.
        target_compile_definitions(${target} PRIVATE VOLIMO_SANITIZE_REPORT_FOLDER="${VOLIMO_SANITIZE_REPORTS}")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    volimo_sanitize_executables(${subdir})
  endforeach()
endfunction()

volimo_sanitize_executables(${CMAKE_SOURCE_DIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp DIRECTORY ${CMAKE_SOURCE_DIR} tests
  PROPERTIES COMPILE_DEFINITIONS "VOLIMO_SANITIZE_REPORTS=\"${VOLIMO_SANITIZE_REPORTS}\"")
file(MAKE_DIRECTORY ${VOLIMO_SANITIZE_REPORTS})
