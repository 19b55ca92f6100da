# Every third-party library, found once here so that each module links to plain targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
# Boost: Beast and Asio, header-only, for the speech server's HTTP.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)

pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(OPUSENC REQUIRED IMPORTED_TARGET libopusenc)
# LAME has no pkg-config file.
find_path(LAME_INCLUDE_DIR lame/lame.h REQUIRED)
find_library(LAME_LIBRARY NAMES mp3lame REQUIRED)
add_library(lame::mp3lame UNKNOWN IMPORTED)
set_target_properties(lame::mp3lame PROPERTIES
  IMPORTED_LOCATION "${LAME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LAME_INCLUDE_DIR}")
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# cpp-httplib: a CMake package where one exists. Debian 12 ships it as a compiled library whose
# header only declares; its pkg-config file carries the library and the feature macros, which
# must match the build or the class layouts differ. Else it is the plain header-only form.
find_package(httplib QUIET)
if(NOT TARGET httplib::httplib)
  pkg_check_modules(CPP_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
  if(CPP_HTTPLIB_FOUND)
    add_library(httplib::httplib ALIAS PkgConfig::CPP_HTTPLIB)
  else()
    find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
    add_library(httplib::httplib INTERFACE IMPORTED)
    target_include_directories(httplib::httplib INTERFACE "${HTTPLIB_INCLUDE_DIR}")
  endif()
endif()

# ONNX Runtime: a system package where one exists, else the prefix the bootstrap assembles.
set(ONNXRUNTIME_ROOT "/opt/onnxruntime" CACHE PATH "Prefix holding ONNX Runtime's include/ and lib/")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS "${ONNXRUNTIME_ROOT}/include" PATH_SUFFIXES onnxruntime REQUIRED)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime HINTS "${ONNXRUNTIME_ROOT}/lib" REQUIRED)
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
get_filename_component(ONNXRUNTIME_LIBRARY_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
# Programs find the runtime through their rpath, wherever the prefix is.
set(CMAKE_BUILD_RPATH "${ONNXRUNTIME_LIBRARY_DIR}")
set(CMAKE_INSTALL_RPATH "${ONNXRUNTIME_LIBRARY_DIR}")

if(TESSRA_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
endif()

# Debian's own interpreter, which has python3-onnx and python3-numpy (the first python3 on PATH
# may be a separate installation without them).
find_program(DEBIAN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
