set(gw_modules)
foreach(m sdkbind ttyport busframe sysconst ririv_sim)
  list(APPEND gw_modules $<TARGET_FILE:${m}>)
endforeach()
add_test(NAME linkage.modules
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-modules.sh ${gw_modules})
add_test(NAME linkage.ririv_exports
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-exports.sh $<TARGET_FILE:ririv>
                 $<TARGET_FILE:ririv_sim>)
