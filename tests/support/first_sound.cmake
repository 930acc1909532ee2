# first_sound(FFMPEG FILE OUT): microseconds from the start of FILE (its earliest
# stream) to the first sound of its first audio track, as ffmpeg plays it (edit lists
# applied, a track that starts late filled with silence from the start); a FILE
# without an audio track fails the script. A sound is louder than -30 dBFS: the
# encoder's pre-echo, up to one AAC frame ahead of an onset, stays below that.
function(first_sound ffmpeg file out)
  execute_process(COMMAND "${ffmpeg}" -nostdin -hide_banner -i "${file}" -map 0:a:0
                          -af aresample=async=1:first_pts=0,silencedetect=noise=-30dB:d=0.001 -f null -
                  RESULT_VARIABLE rc ERROR_VARIABLE log OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${file} has no audio track that ffmpeg decodes:\n${log}")
  endif()
  # A silence that starts the track ends where the sound starts; else it starts at once.
  set(at 0)
  if(log MATCHES "silence_start: ([-0-9.e]+)")
    _zo_micros("${CMAKE_MATCH_1}" start)
    if(start LESS_EQUAL 1000)
      if(NOT log MATCHES "silence_end: ([0-9.]+)")
        message(FATAL_ERROR "${file} is silent:\n${log}")
      endif()
      _zo_micros("${CMAKE_MATCH_1}" at)
    endif()
  endif()
  set(${out} ${at} PARENT_SCOPE)
endfunction()

# Seconds as ffmpeg prints them ("0.0358125", "-1e-05") in whole microseconds.
function(_zo_micros seconds out)
  if(seconds MATCHES "e-" OR seconds MATCHES "^-")
    set(${out} 0 PARENT_SCOPE)  # before the first microsecond
    return()
  endif()
  if(NOT seconds MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    message(FATAL_ERROR "not a time in seconds: ${seconds}")
  endif()
  set(whole ${CMAKE_MATCH_1})
  string(SUBSTRING "${CMAKE_MATCH_3}000000" 0 6 fraction)
  string(REGEX MATCH "[1-9][0-9]*$" fraction "${fraction}")  # no leading zero: no octal
  if(fraction STREQUAL "")
    set(fraction 0)
  endif()
  math(EXPR micros "${whole} * 1000000 + ${fraction}")
  set(${out} ${micros} PARENT_SCOPE)
endfunction()

# expect_sound_at(FFMPEG FILE MICROS WHAT): FILE's first sound falls within half a
# 25 fps frame of MICROS, so a sound one frame early or late fails.
function(expect_sound_at ffmpeg file micros what)
  first_sound("${ffmpeg}" "${file}" at)
  math(EXPR off "${at} - ${micros}")
  if(off LESS -20000 OR off GREATER 20000)
    message(FATAL_ERROR "${file}: its sound starts at ${at} us, ${what} at ${micros} us")
  endif()
endfunction()
