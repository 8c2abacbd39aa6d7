# cmake --install puts under the prefix: the jar, the native library where the jar finds it,
# the velmora command and the API reference. CPack makes the Debian package of the same files.
install(FILES ${VELMORA_JAR} DESTINATION ${VELMORA_JAR_DESTINATION})
# The installed library links the system's liblua5.1-c++, as Debian's policy asks of a package:
# when the jar's library carries Lua, a second one is built from the same sources for it.
if(VELMORA_LUA_BUNDLED)
  pkg_check_modules(SYSTEM_LUA REQUIRED IMPORTED_TARGET lua5.1-c++)
  add_library(velmora-installed SHARED ${VELMORA_NATIVE_SOURCES})
  target_include_directories(velmora-installed PRIVATE src ${JNI_INCLUDE_DIRS} ${VELMORA_BUILD_ID_DIR})
  add_dependencies(velmora-installed velmora-build-id)
  target_compile_options(velmora-installed PRIVATE $<TARGET_PROPERTY:velmora,COMPILE_OPTIONS>)
  # Not the reads of the compiled-in interpreter's own structures: the system's Lua has none to read.
  target_compile_definitions(velmora-installed PRIVATE
    $<FILTER:$<TARGET_PROPERTY:velmora,COMPILE_DEFINITIONS>,EXCLUDE,^VELMORA_LUA_INTERNALS$>)
  target_link_libraries(velmora-installed PRIVATE velmora-native-headers PkgConfig::SYSTEM_LUA ${CMAKE_DL_LIBS})
  target_link_options(velmora-installed PRIVATE -Wl,--no-undefined)
  set_target_properties(velmora-installed PROPERTIES OUTPUT_NAME velmora
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/installed)
  install(TARGETS velmora-installed LIBRARY DESTINATION ${VELMORA_LIBRARY_DESTINATION})
else()
  install(TARGETS velmora LIBRARY DESTINATION ${VELMORA_LIBRARY_DESTINATION})
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/velmora-installed RENAME velmora DESTINATION bin)
install(DIRECTORY ${VELMORA_API_DOCS}/ DESTINATION share/doc/velmora/api)

# The manual page, written from the console's table of options, and the copyright file.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(VELMORA_MAN_PAGE ${CMAKE_BINARY_DIR}/velmora.1)
add_custom_command(OUTPUT ${VELMORA_MAN_PAGE}.gz
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${VELMORA_CLASSES_JAR} org.tarnwickgroup.velmora.console.ConsoleOptions
    ${VELMORA_MAN_PAGE}
  COMMAND ${GZIP_EXECUTABLE} -9nf ${VELMORA_MAN_PAGE}
  DEPENDS velmora-java ${VELMORA_CLASSES_JAR}
  COMMENT "Writing the manual page velmora.1")
add_custom_target(velmora-man ALL DEPENDS ${VELMORA_MAN_PAGE}.gz)
install(FILES ${VELMORA_MAN_PAGE}.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright DESTINATION share/doc/velmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Tarnwick Group")
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@tarnwickgroup.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora: Java and Lua 5.1 joined in both directions")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "liblua5.1-0, libc6, libstdc++6, default-jre-headless (>= 2:1.17) | java17-runtime-headless")
include(CPack)
