# velmora.jar: the classes (a module, org.tarnwickgroup.velmora, that also works on the class
# path), JLine's terminal and reader classes for the console with their licence in
# META-INF/COPYRIGHT, the service entry of the script engine, a manifest with the Console as Main-Class and
# native access granted to the class path, and the native library of each platform built here
# under the resource path that NativeLibrary computes: this build's own, and Linux on aarch64
# when the build carries Lua and Debian's cross compiler is installed.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VELMORA_PLATFORM)
set(VELMORA_NATIVE_ROOT org/tarnwickgroup/velmora/native)
set(VELMORA_NATIVE_FOLDER ${VELMORA_NATIVE_ROOT}/${VELMORA_PLATFORM})
set(VELMORA_JAR ${CMAKE_BINARY_DIR}/velmora.jar)
set(VELMORA_JAR_STAGE ${CMAKE_BINARY_DIR}/jar-stage)
get_target_property(VELMORA_CLASSES_JAR velmora-java JAR_FILE)
file(GLOB_RECURSE VELMORA_RESOURCES CONFIGURE_DEPENDS resources/*)

# One build id for the libraries and the jar (cmake/BuildId.cmake): NativeLibrary loads no
# library of another build in place of the jar's own.
set(VELMORA_BUILD_ID_DIR ${CMAKE_BINARY_DIR}/build-id)
file(GLOB_RECURSE build_id_inputs CONFIGURE_DEPENDS src/*.cpp src/*.h cmake/*.cmake cmake/*.map
  cmake/native/CMakeLists.txt)
list(APPEND build_id_inputs ${VELMORA_JAVA_SOURCES} ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
list(JOIN build_id_inputs | build_id_joined)
add_custom_command(OUTPUT ${VELMORA_BUILD_ID_DIR}/stamp
  BYPRODUCTS ${VELMORA_BUILD_ID_DIR}/velmora_build_id.h ${VELMORA_BUILD_ID_DIR}/build-id
  COMMAND ${CMAKE_COMMAND} -DINPUTS=${build_id_joined} -DVERSION=${PROJECT_VERSION}
    -DOUTPUT=${VELMORA_BUILD_ID_DIR}/velmora_build_id.h -DRESOURCE=${VELMORA_BUILD_ID_DIR}/build-id
    -DSTAMP=${VELMORA_BUILD_ID_DIR}/stamp -P ${CMAKE_SOURCE_DIR}/cmake/BuildId.cmake
  DEPENDS ${build_id_inputs}
  COMMENT "Computing the build id" VERBATIM)
add_custom_target(velmora-build-id DEPENDS ${VELMORA_BUILD_ID_DIR}/stamp)
target_include_directories(velmora PRIVATE ${VELMORA_BUILD_ID_DIR})
add_dependencies(velmora velmora-build-id)

set(VELMORA_JAR_NATIVES
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_BUILD_ID_DIR}/build-id ${VELMORA_JAR_STAGE}/${VELMORA_NATIVE_ROOT}/build-id
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:velmora>
  ${VELMORA_JAR_STAGE}/${VELMORA_NATIVE_FOLDER}/libvelmora.so)
set(VELMORA_JAR_PLATFORMS ${VELMORA_PLATFORM})
set(VELMORA_JAR_NATIVE_DEPENDS velmora velmora-build-id ${VELMORA_BUILD_ID_DIR}/stamp)

option(VELMORA_CROSS_AARCH64 "Cross-build the linux-aarch64 library into the jar when the compiler is there" ON)
find_program(VELMORA_AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT VELMORA_CROSS_AARCH64 OR NOT VELMORA_LUA_BUNDLED OR CMAKE_CROSSCOMPILING
   OR CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  set(VELMORA_AARCH64 OFF)
elseif(NOT VELMORA_AARCH64_CXX)
  message(NOTICE "aarch64: skipped, the jar carries no linux-aarch64 library: "
    "no aarch64-linux-gnu-g++ (install g++-aarch64-linux-gnu)")
  set(VELMORA_AARCH64 OFF)
else()
  set(VELMORA_AARCH64 ON)
endif()
if(VELMORA_AARCH64)
  include(ExternalProject)
  # The same sources and options as this build's library; the cross build runs on every build
  # and recompiles only what changed.
  set(native_options $<FILTER:$<TARGET_PROPERTY:velmora,COMPILE_OPTIONS>,EXCLUDE,^-fsanitize>)
  list(JOIN VELMORA_NATIVE_SOURCES | native_sources)
  list(JOIN JNI_INCLUDE_DIRS | jni_includes)
  set(VELMORA_AARCH64_BUILD ${CMAKE_BINARY_DIR}/aarch64)
  ExternalProject_Add(velmora-aarch64
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/native
    BINARY_DIR ${VELMORA_AARCH64_BUILD}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DVELMORA_LUA_SOURCE_DIR=${VELMORA_LUA_SOURCE_DIR}
      -DVELMORA_NATIVE_SOURCES=${native_sources}
      "-DVELMORA_COMPILE_OPTIONS=$<JOIN:${native_options},|>"
      "-DVELMORA_INCLUDE_DIRS=${CMAKE_SOURCE_DIR}/src|${jni_includes}|${CMAKE_BINARY_DIR}/jni-headers|${VELMORA_BUILD_ID_DIR}"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${VELMORA_AARCH64_BUILD}/jar/libvelmora.so
    DEPENDS velmora-java velmora-build-id)
  list(APPEND VELMORA_JAR_NATIVES
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_JAR_STAGE}/${VELMORA_NATIVE_ROOT}/linux-aarch64
    COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_AARCH64_BUILD}/jar/libvelmora.so
      ${VELMORA_JAR_STAGE}/${VELMORA_NATIVE_ROOT}/linux-aarch64/libvelmora.so)
  list(APPEND VELMORA_JAR_PLATFORMS linux-aarch64)
  list(APPEND VELMORA_JAR_NATIVE_DEPENDS velmora-aarch64 ${VELMORA_AARCH64_BUILD}/jar/libvelmora.so)
endif()

# Enable-Native-Access lets the jar's own code load its library without a warning on Java 22
# and later when it runs by java -jar; Java 17 ignores the attribute.
set(VELMORA_MANIFEST ${CMAKE_BINARY_DIR}/manifest.txt)
file(WRITE ${VELMORA_MANIFEST}.new "Enable-Native-Access: ALL-UNNAMED\n"
  "Implementation-Title: Velmora\nImplementation-Version: ${PROJECT_VERSION}\n")
configure_file(${VELMORA_MANIFEST}.new ${VELMORA_MANIFEST} COPYONLY)

list(JOIN VELMORA_JAR_PLATFORMS ", " platforms)
add_custom_command(OUTPUT ${VELMORA_JAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMORA_JAR_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_JAR_STAGE}/${VELMORA_NATIVE_FOLDER}
  ${VELMORA_JAR_NATIVES}
  COMMAND ${CMAKE_COMMAND} -E chdir ${VELMORA_JAR_STAGE} ${CMAKE_COMMAND} -E tar xf ${JLINE_TERMINAL_JAR} org
  COMMAND ${CMAKE_COMMAND} -E chdir ${VELMORA_JAR_STAGE} ${CMAKE_COMMAND} -E tar xf ${JLINE_READER_JAR} org
  COMMAND ${CMAKE_COMMAND} -E chdir ${VELMORA_JAR_STAGE} ${CMAKE_COMMAND} -E tar xf ${VELMORA_GSON_JAR} org
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_JAR_STAGE}/META-INF
  COMMAND ${CMAKE_COMMAND} -E copy /usr/share/doc/libgoogle-gson-java/copyright
    ${VELMORA_JAR_STAGE}/META-INF/gson-copyright
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/copyright ${VELMORA_JAR_STAGE}/META-INF/COPYRIGHT
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_CLASSES_JAR} ${VELMORA_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --update --file ${VELMORA_JAR} --manifest ${VELMORA_MANIFEST}
    --main-class org.tarnwickgroup.velmora.console.Console
    -C ${VELMORA_JAR_STAGE} . -C ${CMAKE_SOURCE_DIR}/resources .
  DEPENDS velmora-java ${VELMORA_CLASSES_JAR} ${VELMORA_JAR_NATIVE_DEPENDS} ${VELMORA_RESOURCES}
    ${VELMORA_MANIFEST} ${JLINE_TERMINAL_JAR} ${JLINE_READER_JAR} ${CMAKE_SOURCE_DIR}/cmake/copyright
    ${VELMORA_GSON_JAR}
  COMMENT "Creating velmora.jar with the native library for ${platforms}")
add_custom_target(velmora-jar ALL DEPENDS ${VELMORA_JAR})
