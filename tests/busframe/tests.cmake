# The socket spec needs a kernel with SocketCAN, which this machine's lacks: it runs inside
# a small virtual machine, and shows as skipped where that cannot be used.
set(GW_CANVM ${CMAKE_SOURCE_DIR}/../shared/tools/canvm/run-in-canvm
    CACHE FILEPATH "Tool that runs a command in a VM with vcan0 and vcan1")
add_test(NAME lua.busframe.sockets
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/canvm/run ${GW_EMULATOR} $<TARGET_FILE:gwhost> ${GW_BUSTED}
                 ${CMAKE_CURRENT_LIST_DIR}/canvm/sockets_spec.lua
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# The VM boots in about 10 s and runs code about 13 times slower; a first run also installs
# its packages.
set_tests_properties(lua.busframe.sockets PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 900
  ENVIRONMENT "GW_BUILD_DIR=${CMAKE_BINARY_DIR};GW_SOURCE_DIR=${CMAKE_SOURCE_DIR};GW_SANITIZE=${GW_SANITIZE};GW_CANVM=${GW_CANVM};${GW_EMU_TEST_ENV}")

# The interposer that records the CAN socket options the module sets (canvm/canopts.c),
# preloaded into the host inside the VM; a plain library, as the ttyport interposer is.
add_library(busframe_canopts SHARED ${CMAKE_CURRENT_LIST_DIR}/canvm/canopts.c)
set_property(TARGET busframe_canopts PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET busframe_canopts PROPERTY LINK_OPTIONS "")
target_link_libraries(busframe_canopts PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_property(TEST lua.busframe.sockets APPEND PROPERTY ENVIRONMENT
             "GW_CAN_PRELOAD=$<TARGET_FILE:busframe_canopts>")
if(GW_SANITIZE MATCHES "address")
  set_property(TEST lua.busframe.sockets APPEND PROPERTY ENVIRONMENT
               "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
