# The console serves through libmicrohttpd, an uninstrumented library under TSan.
set_property(TEST lua.console.burst_spec APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-mhd.supp")
