# The web UI demo runs the simulated UI's HTTP server, an uninstrumented library under TSan.
set_property(TEST lua.examples.ui_browser_spec APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-mhd.supp")
