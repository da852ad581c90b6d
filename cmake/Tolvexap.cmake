# Warnings for every target of ours.
function(tolvexap_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
endfunction()

# Sanitizers, as chosen by TOLVEXAP_SANITIZE. The Apache module never gets them:
# it is loaded into an uninstrumented httpd.
function(tolvexap_sanitize target)
  if(TOLVEXAP_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TOLVEXAP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${TOLVEXAP_SANITIZE})
  endif()
endfunction()

# Installing a component whose target was not built fails saying what to
# build, rather than with CMake's bare "cannot find" or, for a target this
# build does not have, by installing nothing.
function(tolvexap_install_requires_built target component)
  install(CODE "if(NOT EXISTS \"$<TARGET_FILE:${target}>\")
  message(FATAL_ERROR \"$<TARGET_FILE_NAME:${target}> is not built: cmake --build ${CMAKE_BINARY_DIR} --target ${target} first\")
endif()" COMPONENT ${component})
endfunction()

# The apache component of a build without the module: a full install leaves
# it out, but asking for that component alone fails, saying why.
function(tolvexap_apache_not_built reason remedy)
  message(STATUS "tolvexap: ${reason}, the Apache module is not built")
  install(CODE "if(CMAKE_INSTALL_COMPONENT STREQUAL \"apache\")
  message(FATAL_ERROR \"mod_tolvexap.so is left out of this build: ${reason}; ${remedy}\")
endif()" COMPONENT apache)
endfunction()

# The programs and the module carry debugging symbols in a release build
# (the server 19 MB rather than 1 MB): an install strips them, --strip or
# not. The packages turn this off, since dh_strip strips and keeps the
# symbols apart.
option(TOLVEXAP_INSTALL_STRIP "Strip the programs and the module as they are installed" ON)
function(tolvexap_install_stripped component)
  if(TOLVEXAP_INSTALL_STRIP)
    install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)" COMPONENT ${component})
  endif()
endfunction()
