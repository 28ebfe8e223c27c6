# The web UI spec runs the simulated UI's HTTP server, an uninstrumented library under TSan.
set_property(TEST lua.sdkbind.ui_spec APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-httplib.supp")
