# -DSTATIC_DEPS=ON: link libcurl, OpenSSL, nghttp2, fmt and yaml-cpp
# statically, so the controller needs only glibc's shared objects at run time
# and maps no pages of libraries it never calls (Debian's libcurl loads gnutls,
# krb5, ldap, rtmp and more at start-up). scripts/build.sh turns it on for
# every variant, so the tests, sanitizers and fuzzers run on the libcurl that
# ships. Included before the find_package calls: the targets defined here
# (PkgConfig::CURL, yaml-cpp) take the place of the system's, and fmt is
# found in the static prefix.
option(STATIC_DEPS "Link libcurl, OpenSSL, nghttp2, fmt and yaml-cpp statically" OFF)
# The product alone: the C++ runtime inside the binary, unused sections
# dropped, libraries it does not call left out, relative relocations packed
# (0.5 MB less to read and keep mapped at start-up). Sanitized builds keep the
# runtime shared, as their run-time libraries expect.
function(static_deps_product target)
  if(NOT STATIC_DEPS OR SANITIZE OR SANITIZE_THREAD OR FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  # Debian 12's binutils (2.40) packs them on x86-64 only; its aarch64 linker
  # ignores the option with a warning (aarch64 came with binutils 2.41).
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

if(NOT STATIC_DEPS)
  return()
endif()

# libcurl (http and https, HTTP/2, proxies) and fmt from Debian's
# source packages, built once into a cache shared by all build directories.
# A cross build (cmake/aarch64-linux-gnu.cmake) gets every library it links
# built for its target there, and finds them only there.
set(static_deps_target "")
set(static_deps_setup "scripts/setup.sh")
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
    message(FATAL_ERROR "STATIC_DEPS: cross builds are for aarch64-linux-gnu only "
                        "(cmake/aarch64-linux-gnu.cmake), not '${CMAKE_LIBRARY_ARCHITECTURE}'")
  endif()
  set(static_deps_target ${CMAKE_LIBRARY_ARCHITECTURE})
  set(static_deps_setup "scripts/setup.sh --arm64")
endif()
execute_process(
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_static_deps.sh ${static_deps_target}
  OUTPUT_VARIABLE STATIC_DEPS_PREFIX
  RESULT_VARIABLE static_deps_result)
if(NOT static_deps_result EQUAL 0)
  message(FATAL_ERROR "STATIC_DEPS: building the static libraries failed (see above); "
                      "${static_deps_setup} fetches their sources, or configure with -DSTATIC_DEPS=OFF")
endif()
string(STRIP "${STATIC_DEPS_PREFIX}" STATIC_DEPS_PREFIX)
string(REPLACE "\n" ";" STATIC_DEPS_PREFIX "${STATIC_DEPS_PREFIX}")
list(GET STATIC_DEPS_PREFIX -1 STATIC_DEPS_PREFIX)
message(STATUS "STATIC_DEPS: static libraries from ${STATIC_DEPS_PREFIX}")
if(CMAKE_CROSSCOMPILING)
  # Everything is found in this prefix. A new one (new sources, scripts or
  # compiler) replaces the one an earlier configure found things in: forget
  # those, and have pkg-config asked again.
  get_filename_component(static_deps_cache ${STATIC_DEPS_PREFIX} DIRECTORY)
  get_cmake_property(cached_vars CACHE_VARIABLES)
  set(stale FALSE)
  foreach(var ${cached_vars})
    string(FIND "${${var}}" "${static_deps_cache}/" in_cache)
    string(FIND "${${var}}" "${STATIC_DEPS_PREFIX}/" in_prefix)
    string(FIND "${${var}}" "${STATIC_DEPS_PREFIX};" in_prefix_list)
    if(in_cache GREATER_EQUAL 0 AND in_prefix LESS 0 AND in_prefix_list LESS 0
       AND NOT "${${var}}" STREQUAL "${STATIC_DEPS_PREFIX}")
      unset(${var} CACHE)
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    foreach(var ${cached_vars})
      if(var MATCHES "^__pkg_config_checked_")
        unset(${var} CACHE)
      endif()
    endforeach()
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${STATIC_DEPS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${STATIC_DEPS_PREFIX})
  set(OPENSSL_ROOT_DIR ${STATIC_DEPS_PREFIX})
  # pkg-config (libcurl, cpp-httplib) reads the prefix's .pc files only.
  set(ENV{PKG_CONFIG_LIBDIR} ${STATIC_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# Set, not searched: a build directory configured before keeps the system's in its cache.
set(fmt_DIR ${STATIC_DEPS_PREFIX}/lib/cmake/fmt)
if(NOT (SANITIZE OR SANITIZE_THREAD OR FUZZ))
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# Debian's static archives. A build directory configured before holds the
# shared OpenSSL in its cache: forget it, so the archives are found.
foreach(var OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
  if(${var} MATCHES "\\.so")
    unset(${var} CACHE)
  endif()
endforeach()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# ThreadSanitizer: OpenSSL and libcurl built with it (cmake/build_tsan_deps.sh),
# so the sessions and contexts our threads share are seen, not guessed at.
# fmt stays the shared cache's: nothing of it is shared between threads.
set(STATIC_DEPS_CURL_PREFIX ${STATIC_DEPS_PREFIX})
if(SANITIZE_THREAD)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_tsan_deps.sh
    OUTPUT_VARIABLE STATIC_DEPS_CURL_PREFIX
    RESULT_VARIABLE tsan_deps_result)
  if(NOT tsan_deps_result EQUAL 0)
    message(FATAL_ERROR "STATIC_DEPS: building the instrumented OpenSSL and libcurl failed (see above); "
                        "scripts/setup.sh fetches their sources")
  endif()
  string(STRIP "${STATIC_DEPS_CURL_PREFIX}" STATIC_DEPS_CURL_PREFIX)
  string(REPLACE "\n" ";" STATIC_DEPS_CURL_PREFIX "${STATIC_DEPS_CURL_PREFIX}")
  list(GET STATIC_DEPS_CURL_PREFIX -1 STATIC_DEPS_CURL_PREFIX)
  message(STATUS "STATIC_DEPS: instrumented OpenSSL and libcurl from ${STATIC_DEPS_CURL_PREFIX}")
  # Only that prefix's, whatever an earlier configure found.
  foreach(var OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY OPENSSL_INCLUDE_DIR)
    string(FIND "${${var}}" "${STATIC_DEPS_CURL_PREFIX}/" at)
    if(NOT at EQUAL 0)
      unset(${var} CACHE)
    endif()
  endforeach()
  set(OPENSSL_ROOT_DIR ${STATIC_DEPS_CURL_PREFIX})
  # The fake API server's HTTP library, compiled into the tests from its
  # whole header: its threads and TLS are instrumented too.
  add_library(httplib_instrumented INTERFACE IMPORTED GLOBAL)
  set_target_properties(httplib_instrumented PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${STATIC_DEPS_CURL_PREFIX}/include/httplib)
endif()
find_package(OpenSSL REQUIRED)
find_library(STATIC_NGHTTP2 NAMES libnghttp2.a REQUIRED)
find_library(STATIC_YAML_CPP NAMES libyaml-cpp.a REQUIRED)

add_library(PkgConfig::CURL STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::CURL PROPERTIES
  IMPORTED_LOCATION ${STATIC_DEPS_CURL_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${STATIC_DEPS_CURL_PREFIX}/include
  # Our libcurl is patched to see TLS records read ahead (cmake/patches).
  INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB;CURL_PENDING_SEES_READ_AHEAD"
  INTERFACE_LINK_LIBRARIES "${STATIC_NGHTTP2};OpenSSL::SSL;OpenSSL::Crypto")

find_path(YAML_CPP_INCLUDE yaml-cpp/yaml.h REQUIRED)
add_library(yaml-cpp STATIC IMPORTED GLOBAL)
set_target_properties(yaml-cpp PROPERTIES
  IMPORTED_LOCATION ${STATIC_YAML_CPP}
  INTERFACE_INCLUDE_DIRECTORIES ${YAML_CPP_INCLUDE})
