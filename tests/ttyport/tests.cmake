# The ttyport specs run with a test-only interposer of the modem-status ioctls preloaded into
# gwhost (see interposer/modemline.c for why it exists). It is built without sanitizers so
# that it stays a plain library in every process it is preloaded into (the shell of
# loop.spawn included); under ASan the runtime's check that it comes first in the library
# list is turned off instead, which is safe because the interposer replaces no allocator.
add_library(ttyport_modemline SHARED ${CMAKE_CURRENT_LIST_DIR}/interposer/modemline.c)
set_property(TARGET ttyport_modemline PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET ttyport_modemline PROPERTY LINK_OPTIONS "")
target_link_libraries(ttyport_modemline PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)

# In a cross build the interposer is an ARM library: it goes to the emulated host only.
if(GW_EMULATOR)
  set(ttyport_env "GW_GUEST_PRELOAD=$<TARGET_FILE:ttyport_modemline>")
else()
  set(ttyport_env "LD_PRELOAD=$<TARGET_FILE:ttyport_modemline>")
endif()
if(GW_SANITIZE MATCHES "address")
  list(APPEND ttyport_env "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
file(GLOB ttyport_specs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_spec.lua)
foreach(ttyport_spec ${ttyport_specs})
  get_filename_component(ttyport_name ${ttyport_spec} NAME_WE)
  set_property(TEST lua.ttyport.${ttyport_name} APPEND PROPERTY ENVIRONMENT ${ttyport_env})
endforeach()
