# Every library comes in through pkg-config, so compile definitions (notably
# those of Debian's compiled cpp-httplib) match what the library was built with.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(NLOHMANN REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0 libnl-genl-3.0)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)

if(QUENBY_TESTS)
  pkg_check_modules(GTEST REQUIRED IMPORTED_TARGET gtest gmock gtest_main)
endif()
if(QUENBY_BENCH)
  pkg_check_modules(BENCHMARK REQUIRED IMPORTED_TARGET benchmark)
endif()
