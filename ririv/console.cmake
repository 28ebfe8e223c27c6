# The console endpoint of ririv_sim (lua/sim_console.cpp): libmicrohttpd serves it, JSON is
# read and written with nlohmann's library, and the page's files (console/) are compiled in.
pkg_check_modules(CONSOLE_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(CONSOLE_JSON REQUIRED IMPORTED_TARGET nlohmann_json)
set(console_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/console)
set(console_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/console_page.cpp)
add_custom_command(OUTPUT ${console_page_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${console_page_cpp} -DDIR=${console_page_dir}
          -P ${console_page_dir}/embed.cmake
  DEPENDS ${console_page_dir}/index.html ${console_page_dir}/console.js
          ${console_page_dir}/console.css ${console_page_dir}/embed.cmake
  COMMENT "Compiling in the console page")
target_sources(ririv_sim PRIVATE ${console_page_cpp})
target_include_directories(ririv_sim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lua)
target_link_libraries(ririv_sim PRIVATE PkgConfig::CONSOLE_MHD PkgConfig::CONSOLE_JSON gwcommon sms)
