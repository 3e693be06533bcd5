# The built-in word list of the English-text filter, generated at build time:
# the lower-case words of Debian's wamerican-huge list (its notice is in
# resources/wordlist-copyright.txt) plus our own list of C library and POSIX
# function names, gzip-compressed and compiled into tarvolen_core.

set(TARVOLEN_WORDLIST "/usr/share/dict/american-english-huge" CACHE FILEPATH
    "English word list the built-in dictionary is made from (one word a line)")
if(NOT EXISTS "${TARVOLEN_WORDLIST}")
  message(FATAL_ERROR "word list ${TARVOLEN_WORDLIST} not found: run scripts/install-deps "
                      "(package wamerican-huge) or set TARVOLEN_WORDLIST")
endif()

add_executable(make_dictionary tools/make_dictionary.cpp)
target_link_libraries(make_dictionary PRIVATE PkgConfig::ZLIB)

set(EMBEDDED_DICTIONARY_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_dictionary.cpp)
add_custom_command(
  OUTPUT ${EMBEDDED_DICTIONARY_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND make_dictionary ${EMBEDDED_DICTIONARY_CPP} ${TARVOLEN_WORDLIST}
          ${CMAKE_CURRENT_SOURCE_DIR}/resources/c_function_names.txt
  DEPENDS make_dictionary ${TARVOLEN_WORDLIST}
          ${CMAKE_CURRENT_SOURCE_DIR}/resources/c_function_names.txt
  COMMENT "Packing the built-in word list"
  VERBATIM)
target_sources(tarvolen_core PRIVATE ${EMBEDDED_DICTIONARY_CPP})
