# The web UI demo runs the simulated UI's HTTP server, an uninstrumented library under TSan.
set_property(TEST lua.examples.ui_browser_spec APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-httplib.supp")
# The console's examples run the console on libmicrohttpd in the applications they start.
foreach(spec console_spec console_browser_spec)
  set_property(TEST lua.examples.${spec} APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-microhttpd.supp")
endforeach()
