# cmake --install: the usual layout under the prefix.
#   bin/gwhost
#   lib/lua/5.1/<module>.so              the Lua modules, on the Lua 5.1 C path
#   <libdir>/libririv.so, libsms.so      with <libdir>/pkgconfig/ririv.pc and libsms.pc
#   include/ririv.h, ririv/*.h, ririv_sim.h, libsms.h
#   share/gateway/types/*.lua            editor types (LuaLS definition files)
#   share/gateway/examples/*.lua
#   share/lua/5.1/sdkcheck.lua, gwtest/*.lua, bin/gwtest
# Each folder is a cache variable, relative to the prefix or absolute (the rockspec puts the
# modules and libraries in the rock's own folders).
include(GNUInstallDirs)
set(GW_INSTALL_LUA_CDIR "lib/lua/5.1" CACHE STRING "Folder of the Lua modules")
set(GW_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}" CACHE STRING "Folder of libririv and libsms")
set(GW_INSTALL_BINDIR "${CMAKE_INSTALL_BINDIR}" CACHE STRING "Folder of gwhost")
set(GW_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/gateway" CACHE STRING "Folder of the types and examples")

# A folder as an absolute path against a stand-in prefix: only the paths between installed
# folders matter, so that the tree still works when installed with another --prefix.
function(gw_abs out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "/gw-prefix/${dir}" PARENT_SCOPE)
  endif()
endfunction()
gw_abs(gw_cdir_abs "${GW_INSTALL_LUA_CDIR}")
gw_abs(gw_libdir_abs "${GW_INSTALL_LIBDIR}")
gw_abs(gw_incdir_abs "${CMAKE_INSTALL_INCLUDEDIR}")
file(RELATIVE_PATH gw_cdir_to_lib "${gw_cdir_abs}" "${gw_libdir_abs}")
file(RELATIVE_PATH gw_pc_to_lib "${gw_libdir_abs}/pkgconfig" "${gw_libdir_abs}")
file(RELATIVE_PATH gw_pc_to_inc "${gw_libdir_abs}/pkgconfig" "${gw_incdir_abs}")

install(TARGETS gwhost RUNTIME DESTINATION ${GW_INSTALL_BINDIR})

install(TARGETS ririv sms LIBRARY DESTINATION ${GW_INSTALL_LIBDIR})

foreach(mod sdkbind ttyport busframe sysconst ririv_sim)
  # The modules that link libririv or libsms find them wherever the tree was installed.
  set_target_properties(${mod} PROPERTIES INSTALL_RPATH "$ORIGIN/${gw_cdir_to_lib}")
  install(TARGETS ${mod} LIBRARY DESTINATION ${GW_INSTALL_LUA_CDIR})
endforeach()

# What a C program needs to use the libraries; a rock carries the Lua side only.
option(GW_INSTALL_DEV "Install the headers and pkg-config files" ON)
if(GW_INSTALL_DEV)
  install(FILES ririv/include/ririv.h ririv/include/ririv_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ririv/include/ririv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  install(FILES libsms/include/libsms.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # pkg-config files that find their tree from where they are (${pcfiledir}).
  foreach(pc ririv libsms)
    if(pc STREQUAL "ririv")
      set(GW_PC_NAME "ririv")
      set(GW_PC_DESCRIPTION "The gateway SDK's C API, backed by a simulated gateway")
      set(GW_PC_LIB "ririv")
    else()
      set(GW_PC_NAME "libsms")
      set(GW_PC_DESCRIPTION "SMS PDU codec (GSM and CDMA)")
      set(GW_PC_LIB "sms")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/gateway.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${GW_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()

file(GLOB gw_type_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/types/*.lua)
install(FILES ${gw_type_files} DESTINATION ${GW_INSTALL_DATADIR}/types)
file(GLOB gw_example_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.lua)
install(FILES ${gw_example_files} DESTINATION ${GW_INSTALL_DATADIR}/examples)
# Example applications with specs of their own, one folder each.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/first ${CMAKE_SOURCE_DIR}/examples/smsbot
        DESTINATION ${GW_INSTALL_DATADIR}/examples)

# The Lua modules (sdkcheck, gwtest's runner and loop helpers) and the gwtest command.
# gwhost and gwtest look for them in ../share/lua/5.1 beside their own folder, in the build
# folder as in an installed or rocks tree.
set(GW_INSTALL_LUA_LDIR "share/lua/5.1" CACHE STRING "Folder of the Lua modules written in Lua")
set(gw_lua_files sdkcheck.lua:lua/sdkcheck.lua gwtest/run.lua:lua/gwtest/run.lua
    gwtest/loop.lua:tests/support/loop.lua)
foreach(pair ${gw_lua_files})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 dest)
  list(GET pair 1 src)
  configure_file(${CMAKE_SOURCE_DIR}/${src} ${CMAKE_BINARY_DIR}/share/lua/5.1/${dest} COPYONLY)
  get_filename_component(sub ${dest} DIRECTORY)
  get_filename_component(name ${dest} NAME)
  install(FILES ${CMAKE_SOURCE_DIR}/${src} DESTINATION ${GW_INSTALL_LUA_LDIR}/${sub} RENAME ${name})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/lua/gwtest/gwtest.in ${CMAKE_BINARY_DIR}/bin/gwtest @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/gwtest DESTINATION ${GW_INSTALL_BINDIR})
include(${CMAKE_SOURCE_DIR}/host/gwsim.cmake)
