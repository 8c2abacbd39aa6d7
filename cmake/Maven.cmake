# A Maven repository layout of the jar, ready to publish: under build/maven,
# org/tarnwickgroup/velmora/velmora/<version>/ holds the jar, its sources and Javadoc jars and
# the pom (no dependencies: the jar carries its native library), each with the .sha1 and .md5
# files that Maven writes, and the artifact's maven-metadata.xml beside the version folder.
set(VELMORA_MAVEN_GROUP org.tarnwickgroup.velmora)
set(VELMORA_MAVEN_ARTIFACT velmora)
set(VELMORA_URL https://velmora.tarnwickgroup.org/)
list(JOIN VELMORA_JAR_PLATFORMS " and " VELMORA_MAVEN_PLATFORMS)
string(REPLACE "linux-" "" VELMORA_MAVEN_PLATFORMS "${VELMORA_MAVEN_PLATFORMS}")
set(VELMORA_MAVEN_REPOSITORY ${CMAKE_BINARY_DIR}/maven)
string(REPLACE . / group_path ${VELMORA_MAVEN_GROUP})
set(artifact_dir ${VELMORA_MAVEN_REPOSITORY}/${group_path}/${VELMORA_MAVEN_ARTIFACT})
set(version_dir ${artifact_dir}/${PROJECT_VERSION})
set(base ${version_dir}/${VELMORA_MAVEN_ARTIFACT}-${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/velmora.pom.in ${CMAKE_BINARY_DIR}/velmora.pom @ONLY)
string(TIMESTAMP updated "%Y%m%d%H%M%S" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/maven-metadata.xml.new
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n"
  "  <groupId>${VELMORA_MAVEN_GROUP}</groupId>\n  <artifactId>${VELMORA_MAVEN_ARTIFACT}</artifactId>\n"
  "  <versioning>\n    <latest>${PROJECT_VERSION}</latest>\n    <release>${PROJECT_VERSION}</release>\n"
  "    <versions>\n      <version>${PROJECT_VERSION}</version>\n    </versions>\n"
  "  </versioning>\n</metadata>\n")
configure_file(${CMAKE_BINARY_DIR}/maven-metadata.xml.new ${CMAKE_BINARY_DIR}/maven-metadata.xml COPYONLY)

set(maven_files ${base}.jar ${base}-sources.jar ${base}-javadoc.jar ${base}.pom ${artifact_dir}/maven-metadata.xml)
list(JOIN maven_files "|" maven_files_joined)
add_custom_command(OUTPUT ${maven_files}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${artifact_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${version_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_JAR} ${base}.jar
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/velmora.pom ${base}.pom
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/maven-metadata.xml ${artifact_dir}/maven-metadata.xml
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${base}-sources.jar
    -C ${CMAKE_SOURCE_DIR}/java . -C ${CMAKE_BINARY_DIR}/generated .
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${base}-javadoc.jar -C ${VELMORA_API_DOCS} .
  COMMAND ${CMAKE_COMMAND} -DFILES=${maven_files_joined} -P ${CMAKE_SOURCE_DIR}/cmake/MavenChecksums.cmake
  DEPENDS velmora-jar ${VELMORA_JAR} javadoc ${VELMORA_API_DOCS}/index.html ${VELMORA_JAVA_SOURCES}
    ${CMAKE_BINARY_DIR}/velmora.pom ${CMAKE_BINARY_DIR}/maven-metadata.xml
  COMMENT "Writing the Maven repository layout in ${VELMORA_MAVEN_REPOSITORY}"
  VERBATIM)
add_custom_target(velmora-maven ALL DEPENDS ${maven_files})
