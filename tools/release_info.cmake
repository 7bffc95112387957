# Writes the build record "/release-info.json" that the asset table embeds beside the web application:
# {app, edition, defaultLocale, commit, builtAt}. Run on every build with
#   -DSOURCE=<checkout> -DOUT=<file> -DEDITION=<id> -DLOCALE=<tag>
# The file is rewritten only when the commit changes, so an unchanged checkout packs no assets again; builtAt
# is the time that commit was first built here (SOURCE_DATE_EPOCH, when set, fixes it for reproducible builds).
execute_process(COMMAND git -C "${SOURCE}" rev-parse --verify HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  if(DEFINED ENV{TESSARO_COMMIT})
    set(commit "$ENV{TESSARO_COMMIT}")
  else()
    message(FATAL_ERROR "${SOURCE} is not a git checkout: set TESSARO_COMMIT to the 40-digit commit being built")
  endif()
endif()
if(NOT commit MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the commit \"${commit}\" is not hexadecimal")
endif()
string(LENGTH "${commit}" length)
if(NOT length EQUAL 40)
  message(FATAL_ERROR "the commit \"${commit}\" does not have 40 digits")
endif()

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  string(JSON old_commit ERROR_VARIABLE ignored GET "${old}" commit)
  string(JSON old_edition ERROR_VARIABLE ignored GET "${old}" edition)
  if(old_commit STREQUAL commit AND old_edition STREQUAL EDITION)
    return()
  endif()
endif()
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${OUT}.tmp"
     "{\"app\":\"desktop\",\"edition\":\"${EDITION}\",\"defaultLocale\":\"${LOCALE}\",\"commit\":\"${commit}\",\"builtAt\":\"${built_at}\"}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
