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
