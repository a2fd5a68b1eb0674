# Every third-party library the project links, found once here.
find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(hwy REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)

set(VEMRIX_DEPENDENCIES
  Threads::Threads TBB::tbb fmt::fmt nlohmann_json::nlohmann_json hwy::hwy
  CURL::libcurl PkgConfig::ONIG PkgConfig::UTF8PROC PkgConfig::CMARK PkgConfig::OPENBLAS
  ${CMAKE_DL_LIBS})
