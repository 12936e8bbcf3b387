# Holds the README and docs/*.md to what makes their blocks paste in a fresh
# minimal root, and their links to files that exist:
#   - a package install in a block reads nothing from the terminal: its
#     command (continuation lines joined) has -y, DEBIAN_FRONTEND=noninteractive
#     and </dev/null, so apt and debconf do not swallow the lines pasted after;
#   - it ends its block: a line after it in the same block would be read by
#     apt all the same when pasted on an older apt, and is lost on a failure;
#   - every relative link [text](path) names a file that exists.
#   cmake -DSOURCE_DIR=<src> -P check_docs.cmake
file(GLOB docs ${SOURCE_DIR}/docs/*.md)
set(problems "")
foreach(doc ${SOURCE_DIR}/README.md ${docs})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${doc})
  get_filename_component(dir ${doc} DIRECTORY)
  # file(STRINGS) drops blank lines: read the text and split it by hand.
  file(READ ${doc} text)
  # Brackets and semicolons would bend CMake's list splitting: stand-ins.
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REPLACE ";" "@SC@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  set(command "")        # the install command being joined across continuations
  set(install_at 0)      # the line of an install that must end its block
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(install_at AND NOT command)
      if(line MATCHES "^[ \t]*$")
        set(install_at 0)
      else()
        list(APPEND problems "${name}:${install_at}: a package install does not end its block")
        set(install_at 0)
      endif()
    endif()
    # An install command: apt-get at the start of a block's line or after &&
    # (not a program's output that names one).
    if(command OR line MATCHES "^    ([^(]*&& *)?(DEBIAN_FRONTEND=[a-z]+ +)?apt-get install")
      string(APPEND command " ${line}")
      if(NOT line MATCHES "\\\\$")
        foreach(need "-y" "DEBIAN_FRONTEND=noninteractive" "</dev/null")
          string(FIND "${command}" "${need}" at)
          if(at EQUAL -1)
            list(APPEND problems "${name}:${number}: a package install without ${need}")
          endif()
        endforeach()
        set(command "")
        set(install_at ${number})
      endif()
    endif()
    string(REGEX MATCHALL "@RB@\\([^)#:@]+\\)" links "${line}")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^@RB@\\(([^)#:@]+)\\)$" "\\1" path "${link}")
      if(NOT EXISTS ${dir}/${path})
        list(APPEND problems "${name}:${number}: a link to ${path}, which does not exist")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "README.md and docs/*.md: every package install reads no terminal and ends its block; every link resolves")
