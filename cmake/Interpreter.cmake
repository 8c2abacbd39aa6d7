# The interpreter behind libvelmora.so, as the INTERFACE target velmora-interpreter:
# - by default Lua 5.1.5 compiled into the library, from Debian's lua5.1 source package (5.1.5
#   and Debian's patches, fetched by scripts/fetch-lua.sh, then the tree's own in patches/lua5.1,
#   which let sandboxes count the interpreter's work on long operands): compiled as C++, so Lua errors unwind
#   as C++ exceptions and destructors run in every frame an error crosses; with libstdc++ and
#   libgcc linked in, so the library needs nothing beyond the C library and runs on any Linux
#   with a Java runtime. Its Lua API is exported, so that Lua C modules loaded by require use
#   this interpreter. The installed library (cmake --install, the Debian package) still links
#   the system's liblua5.1-c++ (cmake/Install.cmake);
# - VELMORA_BUNDLED_LUA=OFF: the system's C++ build of Lua 5.1 (pkg-config lua5.1-c++);
# - VELMORA_LUAJIT=ON: LuaJIT 2.1 (pkg-config luajit), whose unwinder crosses C++ frames as a
#   C++ exception does on x86_64.
option(VELMORA_LUAJIT "Build against LuaJIT (pkg-config luajit) instead of Lua 5.1" OFF)
option(VELMORA_BUNDLED_LUA
  "Compile Lua 5.1.5 from Debian's source into the jar's library (OFF: link the system's lua5.1-c++)" ON)
get_filename_component(VELMORA_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(VELMORA_LUA_SOURCE_DIR ${VELMORA_ROOT}/.cache/lua5.1/lua-5.1.5 CACHE PATH
  "Lua 5.1.5 with Debian's patches and patches/lua5.1 applied, as scripts/fetch-lua.sh leaves it")

# Another LuaJIT than the system's, such as OpenResty's branch that scripts/luajit2.sh unpacks:
# the folder of its luajit.pc, searched first. The library runs from there (build RPATH).
set(VELMORA_LUAJIT_PKG_CONFIG_PATH "" CACHE PATH "Folder of the luajit.pc to build against")

add_library(velmora-interpreter INTERFACE)
set(VELMORA_LUA_BUNDLED FALSE)
if(VELMORA_LUAJIT)
  if(VELMORA_LUAJIT_PKG_CONFIG_PATH)
    set(ENV{PKG_CONFIG_PATH} "${VELMORA_LUAJIT_PKG_CONFIG_PATH}")
  endif()
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET luajit)
  target_link_libraries(velmora-interpreter INTERFACE PkgConfig::LUA)
elseif(NOT VELMORA_BUNDLED_LUA)
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.1-c++)
  target_link_libraries(velmora-interpreter INTERFACE PkgConfig::LUA)
else()
  set(VELMORA_LUA_BUNDLED TRUE)
  set(lua_src ${VELMORA_LUA_SOURCE_DIR}/src)
  if(NOT EXISTS ${lua_src}/lapi.c OR NOT EXISTS ${VELMORA_LUA_SOURCE_DIR}/etc/lua.hpp)
    message(FATAL_ERROR "no Lua source in ${VELMORA_LUA_SOURCE_DIR}: run scripts/fetch-lua.sh "
      "(scripts/setup.sh does), or configure with -DVELMORA_BUNDLED_LUA=OFF to link the system's Lua")
  endif()
  # A source patched before the tree's patches changed is patched again (from the source package
  # that fetch-lua.sh keeps); a change of a patch configures again.
  file(GLOB own_patches ${VELMORA_ROOT}/patches/lua5.1/*.patch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${own_patches})
  set(lua_patched_as_now TRUE)
  foreach(own_patch ${own_patches})
    get_filename_component(patch_name ${own_patch} NAME)
    set(applied ${VELMORA_LUA_SOURCE_DIR}/.velmora-patches/${patch_name})
    if(NOT EXISTS ${applied})
      set(lua_patched_as_now FALSE)
    else()
      file(SHA256 ${own_patch} wanted)
      file(SHA256 ${applied} found)
      if(NOT wanted STREQUAL found)
        set(lua_patched_as_now FALSE)
      endif()
    endif()
  endforeach()
  if(NOT lua_patched_as_now)
    if(NOT VELMORA_LUA_SOURCE_DIR STREQUAL ${VELMORA_ROOT}/.cache/lua5.1/lua-5.1.5)
      message(FATAL_ERROR "${VELMORA_LUA_SOURCE_DIR} lacks the patches of patches/lua5.1")
    endif()
    execute_process(COMMAND ${VELMORA_ROOT}/scripts/fetch-lua.sh RESULT_VARIABLE fetched OUTPUT_QUIET)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "scripts/fetch-lua.sh could not patch Lua's source again")
    endif()
  endif()
  # Debian's luaconf.h names the multiarch folder of the C module path from this header.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(VELMORA_LUA_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
  else()
    set(VELMORA_LUA_MULTIARCH ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
  set(lua_config ${CMAKE_BINARY_DIR}/lua-config)
  file(WRITE ${lua_config}/lua5.1-deb-multiarch.h.new
    "#ifndef _LUA_DEB_MULTIARCH_\n#define _LUA_DEB_MULTIARCH_\n"
    "#define DEB_HOST_MULTIARCH \"${VELMORA_LUA_MULTIARCH}\"\n#endif\n")
  configure_file(${lua_config}/lua5.1-deb-multiarch.h.new ${lua_config}/lua5.1-deb-multiarch.h COPYONLY)

  # The core and the standard libraries, as Debian's liblua5.1-c++ has them.
  set(lua_modules lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate
    lstring ltable ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib
    lstrlib loadlib linit)
  list(TRANSFORM lua_modules PREPEND ${lua_src}/)
  list(TRANSFORM lua_modules APPEND .c)
  set_source_files_properties(${lua_modules} PROPERTIES LANGUAGE CXX)
  add_library(velmora-lua OBJECT ${lua_modules})
  target_include_directories(velmora-lua PRIVATE ${lua_config} ${lua_src})
  # The interpreter reports its work on long operands to the sandbox (src/sandbox/sandbox.cpp).
  target_compile_definitions(velmora-lua PRIVATE LUA_USE_LINUX LUAI_WORKHOOK=countInterpreterWork)
  # Lua 5.1.5 as released has two harmless patterns that GCC 12 warns of (a pointer sum compared
  # with NULL, an indented statement after a loop body).
  target_compile_options(velmora-lua PRIVATE -Wall -Wno-address -Wno-misleading-indentation)

  # Native code of the build other than the library (the benchmarks' baselines) links the
  # system's Lua as PkgConfig::LUA, where it is installed.
  if(COMMAND pkg_check_modules AND NOT CMAKE_CROSSCOMPILING)
    pkg_check_modules(LUA IMPORTED_TARGET lua5.1-c++)
  endif()
  set(LUA_INCLUDE_DIRS ${lua_config} ${lua_src} ${VELMORA_LUA_SOURCE_DIR}/etc)
  target_include_directories(velmora-interpreter INTERFACE ${LUA_INCLUDE_DIRS})
  # The library may read the interpreter's own structures where the Lua API costs too much (the
  # debugger's call hook): they are those of the Lua compiled in.
  target_compile_definitions(velmora-interpreter INTERFACE VELMORA_LUA_INTERNALS)
  target_sources(velmora-interpreter INTERFACE $<TARGET_OBJECTS:velmora-lua>)
  # The version script exports the JNI entry points and Lua's API, nothing of libstdc++.
  target_link_options(velmora-interpreter INTERFACE -static-libstdc++ -static-libgcc
    -Wl,--exclude-libs,ALL -Wl,--version-script=${VELMORA_ROOT}/cmake/libvelmora.map)
  target_link_libraries(velmora-interpreter INTERFACE m ${CMAKE_DL_LIBS})
  # The C library the library asks for: the oldest version of each function it calls
  # (src/portable/glibc_floor.cpp), so that it loads on older distributions than this one.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|aarch64)$")
    set(VELMORA_WRAPPED_GLIBC dlopen dlsym dlvsym dlclose dlerror dladdr exp log pow pthread_once
      __pthread_key_create pthread_getattr_np pthread_attr_getstack pthread_attr_getguardsize
      __libc_single_threaded getentropy arc4random _dl_find_object)
    list(TRANSFORM VELMORA_WRAPPED_GLIBC PREPEND -Wl,--wrap=)
    target_sources(velmora-interpreter INTERFACE ${VELMORA_ROOT}/src/portable/glibc_floor.cpp)
    # Its wrappers must stay out of link-time optimisation, which would drop them before the
    # linker redirects the calls to them.
    set_source_files_properties(${VELMORA_ROOT}/src/portable/glibc_floor.cpp PROPERTIES
      COMPILE_OPTIONS -fno-lto)
    target_link_options(velmora-interpreter INTERFACE ${VELMORA_WRAPPED_GLIBC})
  endif()
  # The highest GLIBC_ version the library may need (tests/portable/check-library.sh checks it):
  # x86_64's memcpy is versioned 2.14; aarch64's C library starts at 2.17.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
    set(VELMORA_GLIBC_FLOOR 2.17)
  else()
    set(VELMORA_GLIBC_FLOOR 2.14)
  endif()
endif()
