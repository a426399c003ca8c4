# nlohmann/json (header only) from Debian's nlohmann-json3-dev, installed by scripts/install-deps.sh:
# the target quenrow_nlohmann_json.
add_library(quenrow_nlohmann_json INTERFACE)

if(WIN32)
  # The cross build's find-root-path ONLY mode hides the build machine's /usr/include, and must:
  # its C library's headers are not MinGW's. The package's own folder alone is linked into the
  # build tree and put on the include path; the headers are the same on every system.
  find_path(QUENROW_NLOHMANN_JSON_ROOT nlohmann/json.hpp PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(QUENROW_NLOHMANN_JSON_INCLUDE ${CMAKE_BINARY_DIR}/nlohmann-json-include)
  file(MAKE_DIRECTORY ${QUENROW_NLOHMANN_JSON_INCLUDE})
  file(CREATE_LINK ${QUENROW_NLOHMANN_JSON_ROOT}/nlohmann ${QUENROW_NLOHMANN_JSON_INCLUDE}/nlohmann SYMBOLIC)
  target_include_directories(quenrow_nlohmann_json SYSTEM INTERFACE ${QUENROW_NLOHMANN_JSON_INCLUDE})
else()
  find_package(nlohmann_json 3.11 CONFIG REQUIRED)
  target_link_libraries(quenrow_nlohmann_json INTERFACE nlohmann_json::nlohmann_json)
endif()
