# The ttyport specs run with a test-only interposer of the modem-status ioctls preloaded into
# gwhost (see interposer/modemline.c for why it exists). It is built without sanitizers so
# that it stays a plain library in every process it is preloaded into (the shell of
# loop.spawn included); under ASan the runtime's check that it comes first in the library
# list is turned off instead, which is safe because the interposer replaces no allocator.
add_library(ttyport_modemline SHARED ${CMAKE_CURRENT_LIST_DIR}/interposer/modemline.c)
set_property(TARGET ttyport_modemline PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET ttyport_modemline PROPERTY LINK_OPTIONS "")
target_link_libraries(ttyport_modemline PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)

set(ttyport_env "LD_PRELOAD=$<TARGET_FILE:ttyport_modemline>")
if(GW_SANITIZE MATCHES "address")
  list(APPEND ttyport_env "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
file(GLOB ttyport_specs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_spec.lua)
foreach(ttyport_spec ${ttyport_specs})
  get_filename_component(ttyport_name ${ttyport_spec} NAME_WE)
  set_property(TEST lua.ttyport.${ttyport_name} APPEND PROPERTY ENVIRONMENT ${ttyport_env})
endforeach()

# C++ unit of the queued operations: cancellation and the report of a failing callback,
# with the module's source linked into a host of its own.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(ttyport_ops_unit ${CMAKE_CURRENT_LIST_DIR}/unit/ops_unit.cpp
               ${CMAKE_SOURCE_DIR}/ttyport/ttyport_ops.cpp)
target_include_directories(ttyport_ops_unit PRIVATE ${CMAKE_SOURCE_DIR}/ttyport
                           ${LUAJIT_INCLUDE_DIRS} /usr/include/lua5.1)
target_link_libraries(ttyport_ops_unit PRIVATE gwcommon GTest::gtest ${LUV_LIBRARY} PkgConfig::LIBUV
                      PkgConfig::LUAJIT Threads::Threads)
target_link_options(ttyport_ops_unit PRIVATE -Wl,--wrap=uv_queue_work)
gtest_discover_tests(ttyport_ops_unit TEST_PREFIX unit.ttyport.)
