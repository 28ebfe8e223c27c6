# Every sdkbind spec runs a second time with the simulated SDK keeping only the documented
# deregistration promise (no new call starts; one already running may still finish).
file(GLOB sdkbind_specs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_spec.lua)
foreach(sdkbind_spec ${sdkbind_specs})
  get_filename_component(sdkbind_name ${sdkbind_spec} NAME_WE)
  add_test(NAME lua.sdkbind.${sdkbind_name}.nowait
           COMMAND gwhost ${GW_BUSTED} ${sdkbind_spec}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(lua.sdkbind.${sdkbind_name}.nowait PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "GW_BUILD_DIR=${CMAKE_BINARY_DIR};GW_SANITIZE=${GW_SANITIZE};RIRIV_SIM_DEREGISTRATION=nowait;${GW_EMU_TEST_ENV}")
endforeach()
# The web UI spec runs the simulated UI's HTTP server, an uninstrumented library under TSan.
set_property(TEST lua.sdkbind.ui_spec lua.sdkbind.ui_spec.nowait lua.sdkbind.ui_server_spec
             lua.sdkbind.ui_server_spec.nowait APPEND PROPERTY ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan-mhd.supp")
