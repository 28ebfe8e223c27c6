# The web UI demo runs the simulated UI's HTTP server, an uninstrumented library under TSan.
set_property(TEST lua.examples.ui_browser_spec APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-mhd.supp")

# The example applications' own specs, run as gwtest runs them (gwhost and gwtest's runner,
# so that the emulator and memcheck presets wrap the host as for every spec).
foreach(app first smsbot)
  add_test(NAME lua.examples.${app}
           COMMAND gwhost ${CMAKE_BINARY_DIR}/share/lua/5.1/gwtest/run.lua examples/${app}/spec
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(lua.examples.${app} PROPERTIES TIMEOUT 300
    ENVIRONMENT "GW_BUILD_DIR=${CMAKE_BINARY_DIR};GW_SANITIZE=${GW_SANITIZE};${GW_EMU_TEST_ENV}")
endforeach()
# The console's examples run the console on libmicrohttpd in the applications they start.
foreach(spec console_spec console_browser_spec)
  set_property(TEST lua.examples.${spec} APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-mhd.supp")
endforeach()
