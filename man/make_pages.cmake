# Makes the manual pages from the programs' own --help with help2man: one
# for tolvexap-server, one for tolvexapctl, and one for each of its
# subcommands (tolvexapctl-log-summary.1), found in the "Subcommands:" part
# of each --help, so a new subcommand gets its page without a change here.
#
#   cmake -DHELP2MAN=... -DSERVER=... -DCTL=... -DVERSION=... -DSOURCE=... -DOUT=... -P make_pages.cmake

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")

# help2man runs "PROGRAM OPTION": a subcommand's words go before --help.
function(make_page page program words name include)
  string(JOIN " " help_option ${words} --help)
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${name}" "--version-string=${VERSION}"
            "--help-option=${help_option}" "--include=${include}" "--output=${OUT}/${page}.1" "${program}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man for ${page}: ${errors}")
  endif()
  # The page's own title and name, not the program's.
  if(NOT words STREQUAL "")
    file(READ "${OUT}/${page}.1" text)
    string(TOUPPER "${page}" title)
    get_filename_component(base "${program}" NAME)
    string(TOUPPER "${base}" base_title)
    string(REPLACE ".TH ${base_title} " ".TH ${title} " text "${text}")
    string(REGEX REPLACE "\n${base} \\\\- " "\n${page} \\\\- " text "${text}")
    file(WRITE "${OUT}/${page}.1" "${text}")
  endif()
endfunction()

# The subcommands a --help lists: "  NAME   what it does" under "Subcommands:".
function(subcommands_of program words out)
  execute_process(COMMAND "${program}" ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} ${words} --help failed")
  endif()
  set(found "")
  set(heading "\nSubcommands:\n")
  string(FIND "${help}" "${heading}" at)
  if(at GREATER -1)
    string(LENGTH "${heading}" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${help}" ${at} -1 part)
    # Semicolons would split a line of the list.
    string(REPLACE ";" "," part "${part}")
    string(REPLACE "\n" ";" lines "${part}")
    foreach(line IN LISTS lines)
      if(line STREQUAL "")
        break()
      endif()
      if(line MATCHES "^  ([a-z][a-z-]*) +([^.]*)")
        set(name "${CMAKE_MATCH_1}")
        list(APPEND found "${name}")
        # Its first sentence names the page.
        string(REPLACE "  ${name} " "" rest "${line}")
        string(STRIP "${rest}" rest)
        string(REGEX REPLACE "\\. .*" "" rest "${rest}")
        string(REGEX REPLACE "\\.$" "" rest "${rest}")
        set(WHAT_${words}_${name} "${rest}" PARENT_SCOPE)
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every leaf subcommand as its words ("get", "log;summary").
set(leaves "")
subcommands_of("${CTL}" "" top)
foreach(command IN LISTS top)
  subcommands_of("${CTL}" "${command}" below)
  if(below STREQUAL "")
    list(APPEND leaves "${command}")
    set(NAME_${command} "${WHAT__${command}}")
  else()
    foreach(sub IN LISTS below)
      list(APPEND leaves "${command}:${sub}")
      set(NAME_${command}:${sub} "${WHAT_${command}_${sub}}")
    endforeach()
  endif()
endforeach()

# The tool's page names every subcommand's page.
set(see_also "")
foreach(leaf IN LISTS leaves)
  string(REPLACE ":" "-" suffix "${leaf}")
  string(APPEND see_also ".BR tolvexapctl-${suffix} (1),\n")
endforeach()
file(READ "${SOURCE}/tolvexapctl.h2m" ctl_include)
string(REPLACE "@SUBCOMMAND_PAGES@" "${see_also}" ctl_include "${ctl_include}")
file(WRITE "${OUT}/tolvexapctl.h2m" "${ctl_include}")

make_page(tolvexap-server "${SERVER}" "" "the hit counter as a small HTTP/1.1 server" "${SOURCE}/tolvexap-server.h2m")
make_page(tolvexapctl "${CTL}" "" "read, set, back up and check the hit counters" "${OUT}/tolvexapctl.h2m")
foreach(leaf IN LISTS leaves)
  string(REPLACE ":" ";" words "${leaf}")
  string(REPLACE ":" "-" suffix "${leaf}")
  file(WRITE "${OUT}/sub.h2m"
       "[SEE ALSO]\n.BR tolvexapctl (1)\nfor the options every subcommand takes (\\fB\\-\\-data\\-dir\\fR, "
       "\\fB\\-\\-store\\fR, \\fB\\-\\-store\\-password\\-file\\fR, \\fB\\-\\-wait\\fR), the environment and the "
       "exit statuses.\n")
  make_page("tolvexapctl-${suffix}" "${CTL}" "${words}" "${NAME_${leaf}}" "${OUT}/sub.h2m")
endforeach()
file(REMOVE "${OUT}/sub.h2m" "${OUT}/tolvexapctl.h2m")
