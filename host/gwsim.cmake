# gwsim: bin/gwsim runs share/gateway/gwsim.lua with the gwhost beside it, in the build tree
# and in an installed one alike.
gw_abs(gw_bindir_abs "${GW_INSTALL_BINDIR}")
gw_abs(gw_datadir_abs "${GW_INSTALL_DATADIR}")
file(RELATIVE_PATH GWSIM_LUA_FROM_BIN "${gw_bindir_abs}" "${gw_datadir_abs}/gwsim.lua")
configure_file(${CMAKE_SOURCE_DIR}/host/gwsim.in ${CMAKE_BINARY_DIR}/gwsim-install/gwsim @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_BINARY_DIR}/gwsim-install/gwsim DESTINATION ${GW_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/host/gwsim.lua DESTINATION ${GW_INSTALL_DATADIR})

# The build tree: bin/gwsim and share/gateway/gwsim.lua.
set(GWSIM_LUA_FROM_BIN "../share/gateway/gwsim.lua")
configure_file(${CMAKE_SOURCE_DIR}/host/gwsim.in ${CMAKE_BINARY_DIR}/bin/gwsim @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_SOURCE_DIR}/host/gwsim.lua ${CMAKE_BINARY_DIR}/share/gateway/gwsim.lua COPYONLY)
