# The rock is built by luarocks as a plain release, whatever the preset: it is checked once,
# in the native presets without a sanitizer, alone because it builds with several jobs.
if(NOT GW_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME lua.install.luarocks
           COMMAND gwhost ${GW_BUSTED} ${CMAKE_CURRENT_LIST_DIR}/rock.lua
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(lua.install.luarocks PROPERTIES
    RUN_SERIAL TRUE
    TIMEOUT 900
    ENVIRONMENT "GW_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
