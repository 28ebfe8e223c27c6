# A short run of the argument fuzzer of the Lua modules (fuzz/lua/); a fixed seed keeps CI
# repeatable, longer runs with other seeds are made by hand (see the README).
add_test(NAME fuzz.lua.args
         COMMAND gwhost ${CMAKE_SOURCE_DIR}/fuzz/lua/fuzz_args.lua 2000 1
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(fuzz.lua.args PROPERTIES TIMEOUT 600
                     ENVIRONMENT "GW_BUILD_DIR=${CMAKE_BINARY_DIR}")
