# Third-party libraries. Native programs use Debian's header-only nlohmann JSON; the cross
# build sees only that one folder of the host's headers, never the rest of /usr/include.
find_path(TOVI_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(TOVI_NLOHMANN_SHIM ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${TOVI_NLOHMANN_SHIM})
file(CREATE_LINK ${TOVI_NLOHMANN_DIR}/nlohmann ${TOVI_NLOHMANN_SHIM}/nlohmann SYMBOLIC)
add_library(tovi_nlohmann INTERFACE)
target_include_directories(tovi_nlohmann SYSTEM INTERFACE ${TOVI_NLOHMANN_SHIM})
