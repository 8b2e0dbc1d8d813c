find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Every CRC32 (the checksums storage checks, and the one verification computes beside the
# digests) at hardware speed; zlib only joins the parts' CRC32s into the file's.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# cpp-httplib serves the loopback stand-ins and the tests' scripted servers. Debian ships it
# as a compiled library whose header must see the same options (from its pkg-config file).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(qz_httplib INTERFACE)
target_link_libraries(qz_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The day camera report: cairo's PDF surface, text measured and wrapped by Pango.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo-pdf)
# Slates: sound files read with libsndfile, frames and sheets as JPEG (libjpeg-turbo) and TIFF.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
# Resolve's and FLAPI's scripting modules are Python: the core embeds CPython through pybind11.
# Always Debian's Python 3.11 (the one pybind11-dev and python3-dev belong to), even when
# another python3 comes first on PATH.
if(NOT Python_EXECUTABLE)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python whose library the core embeds")
endif()
set(Python_FIND_VIRTUALENV STANDARD)
set(Python_FIND_STRATEGY LOCATION)
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed Development.Module)
find_package(pybind11 2.10 CONFIG REQUIRED)
