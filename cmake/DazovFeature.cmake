# dazov_feature(NAME FOUND DOC MISSING): a part of the build that needs
# libraries which may be missing. The cache holds AUTO unless the user gives
# ON or OFF: AUTO is decided again at every configure from FOUND, so that a
# library installed after the first configure of a build folder is used by
# the next one. NAME is then set, in the caller's scope, to ON or OFF: the
# decision, which shadows the cached word for the rest of the configure.
#
# Every configure prints the decision and where it comes from (MISSING says
# what to install when AUTO finds nothing), so that a part left out never
# goes unnoticed.
function(dazov_feature name found doc missing)
  set(help "${doc}: ON, OFF, or AUTO (ON when found, checked at every configure)")
  # Versions before 1.1.0 cached the first configure's finding as a BOOL
  # option, which then stuck; such a value is detected again, once.
  if(DEFINED CACHE{CMAKE_CACHE_MAJOR_VERSION} AND DEFINED CACHE{${name}} AND NOT DEFINED CACHE{${name}_CHECKED})
    get_property(type CACHE ${name} PROPERTY TYPE)
    if(type STREQUAL "BOOL")
      message(STATUS "${name}: [$CACHE{${name}}] cached by an earlier version is replaced by AUTO; "
                     "-D${name}=$CACHE{${name}} keeps it")
      set(${name} AUTO CACHE STRING "${help}" FORCE)
    endif()
  endif()
  set(${name}_CHECKED ON CACHE INTERNAL "The cached ${name} is of this version's kind")
  set(${name} AUTO CACHE STRING "${help}")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  set(word "$CACHE{${name}}")
  string(TOUPPER "${word}" upper)
  set(given "set by -D${name}=${word}; -D${name}=AUTO detects it at every configure")
  if(upper STREQUAL "AUTO")
    if(found)
      set(value ON)
      set(origin "AUTO, found by this configure")
    else()
      set(value OFF)
      set(origin "AUTO, not available to this configure: ${missing}")
    endif()
  elseif(upper MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(value ON)
    set(origin "${given}")
  elseif(upper MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(value OFF)
    set(origin "${given}")
  else()
    message(FATAL_ERROR "${name} is [${word}]: give ON, OFF or AUTO")
  endif()
  message(STATUS "${name}=${value}: ${origin}")
  set(${name} ${value} PARENT_SCOPE)
endfunction()
