# Every external library the core uses, as imported targets. Debian 12 packages; see
# scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vellisto_asio INTERFACE)
target_include_directories(vellisto_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vellisto_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 looks for <experimental/coroutine> before enabling co_await on clang.
  target_compile_definitions(vellisto_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(vellisto_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)

if(VELLISTO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELLISTO_BENCH)
  find_package(benchmark QUIET)
endif()
