# The live-session example built from the installed package (examples-build), on the
# bundle of check_install.cmake: a tone is spoken, every frame it wrote is in its MP4
# beside the sound, the MP4 opens on 10 idle frames, one speech frame follows per 40 ms
# of audio, and the sound starts on the first speech frame; the same holds for a WAV
# that ffmpeg wrote to a pipe (its sizes unknown to it), one read from a pipe itself
# (/dev/stdin, <(...)), a WAV named "-" and an output whose name begins with "-". An
# output that is no regular file or new name is refused at once and left as it is, so
# is the speech WAV itself; a regular file is replaced only by a complete MP4; a run
# leaves no file of its own behind. An empty WAV ends the run at once; a director that
# fails on speech ends it with the session's render status and no MP4, and so does an
# engine that fails mid-utterance, once every frame it decoded before the failure is
# pulled.
include(${CMAKE_CURRENT_LIST_DIR}/../support/first_sound.cmake)

set(live_session "${WORK_DIR}/examples-build/zo_live_session")
# Only a hang runs this out.
set(hang_guard 600)
find_program(ZO_BASH bash REQUIRED)

# live(BUNDLE WAV MP4 [MOTION dir] [IN folder] [PIPED] [SUBSTITUTED]): runs the example
# on the motion directory motion_pipeline, or on MOTION (then with its bundle's shared
# encoders), in `folder` (default: the script's), with WAV as its speech: named as it
# is, or fed through a pipe as /dev/stdin (PIPED) or as bash's <(cat WAV)
# (SUBSTITUTED). Its exit code, standard output and standard error are left in
# LIVE_RC, LIVE_OUT and LIVE_ERR.
function(live bundle wav mp4)
  cmake_parse_arguments(ARG "PIPED;SUBSTITUTED" "MOTION;IN" "" ${ARGN})
  set(motion motion_pipeline)
  set(env "")
  if(ARG_MOTION)
    set(motion "${ARG_MOTION}")
    set(env "W2V_ONNX=${bundle}/w2v/w2v.onnx")
  endif()
  if(NOT ARG_IN)
    set(ARG_IN "${WORK_DIR}")
  endif()
  set(example ${CMAKE_COMMAND} -E env ${env} "${live_session}" "${bundle}" ${motion} probe)
  if(ARG_PIPED)
    set(commands COMMAND cat "${wav}" COMMAND ${example} /dev/stdin "${mp4}")
  elseif(ARG_SUBSTITUTED)
    set(commands COMMAND "${ZO_BASH}" -c [[wav=$0 out=$1 && shift && exec "$@" <(cat "$wav") "$out"]] "${wav}" "${mp4}"
        ${example})
  else()
    set(commands COMMAND ${example} "${wav}" "${mp4}")
  endif()
  execute_process(${commands} WORKING_DIRECTORY "${ARG_IN}" TIMEOUT ${hang_guard}
                  RESULTS_VARIABLE rcs OUTPUT_VARIABLE out ERROR_VARIABLE err)
  list(GET rcs -1 rc)
  set(LIVE_RC "${rc}" PARENT_SCOPE)
  set(LIVE_OUT "${out}" PARENT_SCOPE)
  set(LIVE_ERR "${err}" PARENT_SCOPE)
endfunction()

# expect_spoken(WAV MP4 SPEECH_FRAMES [AS name] [live's options]): the example speaks
# WAV (given to it as `name` when AS is set) into MP4: its speech frames, its MP4's
# frames and sound. MP4 is relative to live's folder.
function(expect_spoken wav mp4 speech_frames)
  cmake_parse_arguments(ARG "" "AS;IN" "" ${ARGN})
  set(given "${wav}")
  if(ARG_AS)
    set(given "${ARG_AS}")
  endif()
  set(folder "${WORK_DIR}")
  if(ARG_IN)
    set(folder "${ARG_IN}")
  endif()
  live("${bundle}" "${given}" "${mp4}" IN "${folder}" ${ARG_UNPARSED_ARGUMENTS})
  if(NOT LIVE_RC EQUAL 0 OR NOT LIVE_OUT MATCHES ": ([0-9]+) frames, ([0-9]+) speech frames from frame ([0-9]+)")
    message(FATAL_ERROR "zo_live_session did not say what it wrote (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
  endif()
  set(frames ${CMAKE_MATCH_1})
  set(first ${CMAKE_MATCH_3})
  if(NOT CMAKE_MATCH_2 EQUAL speech_frames)
    message(FATAL_ERROR "zo_live_session pulled ${CMAKE_MATCH_2} speech frames for ${speech_frames} frames of audio")
  endif()
  if(NOT first EQUAL 10)
    message(FATAL_ERROR "zo_live_session's MP4 opens on ${first} idle frames, not on 10")
  endif()
  run_in("${folder}" "${FFPROBE}" -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0
         "file:${mp4}")
  if(NOT RUN_OUTPUT MATCHES "video,${frames}\n" OR NOT RUN_OUTPUT MATCHES "audio,[1-9]")
    message(FATAL_ERROR "${mp4} should hold ${frames} video frames and a sound:\n${RUN_OUTPUT}")
  endif()
  first_sound("${FFMPEG}" "${wav}" lead)
  math(EXPR due "${first} * 40000 + ${lead}")
  expect_sound_at("${FFMPEG}" "${folder}/${mp4}" ${due} "its first speech frame (frame ${first})")
  message(STATUS "zo_live_session: ${frames} frames with ${speech_frames} speech frames from frame ${first}, "
                 "and the sound from that frame")
endfunction()

# The names in `folder`, hidden ones too, sorted.
function(names_in folder out)
  file(GLOB names LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*" "${folder}/.*")
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(tone_samples 20800)  # 1.3 s at 16 kHz
math(EXPR speech_frames "(${tone_samples} + 639) / 640")
set(tone "sine=frequency=220:sample_rate=16000:duration=1.3")
set(wav "${WORK_DIR}/tone.wav")
run("${FFMPEG}" -loglevel error -y -f lavfi -i "${tone}" -ac 1 -c:a pcm_s16le "${wav}")
expect_spoken("${wav}" live.mp4 ${speech_frames})

# Written to a pipe, the WAV's data size reads 0xFFFFFFFF: the example reads it to its end.
set(piped "${WORK_DIR}/tone_piped.wav")
execute_process(COMMAND "${FFMPEG}" -loglevel error -f lavfi -i "${tone}" -ac 1 -c:a pcm_s16le -f wav -
                COMMAND cat OUTPUT_FILE "${piped}" RESULTS_VARIABLE rcs)
file(READ "${piped}" header LIMIT 128 HEX)
if(NOT rcs STREQUAL "0;0" OR NOT header MATCHES "64617461ffffffff")
  message(FATAL_ERROR "ffmpeg wrote no WAV of unknown size to the pipe (${rcs}): ${header}")
endif()
expect_spoken("${piped}" live_piped.mp4 ${speech_frames})

# The speech read from a pipe, which cannot seek: as /dev/stdin and as <(...), each
# WAV of known and of unknown size.
foreach(source "${wav}" "${piped}")
  get_filename_component(stem "${source}" NAME_WE)
  expect_spoken("${source}" "live_stdin_${stem}.mp4" ${speech_frames} PIPED)
  expect_spoken("${source}" "live_substituted_${stem}.mp4" ${speech_frames} SUBSTITUTED)
endforeach()

# Names that begin with "-" are files: a WAV named "-", an MP4 named "-live.mp4".
set(dashes "${WORK_DIR}/dashes")
file(MAKE_DIRECTORY "${dashes}")
file(COPY_FILE "${wav}" "${dashes}/-")
expect_spoken("${wav}" -live.mp4 ${speech_frames} AS - IN "${dashes}")
names_in("${dashes}" names)
if(NOT names STREQUAL "-;-live.mp4")
  message(FATAL_ERROR "the run on names beginning with - leaves ${names} in ${dashes}")
endif()

# Outputs that are not a new name or a regular file, and the speech itself: refused
# before anything is loaded, never opened (a FIFO nobody reads would block), and left
# as they are; the folder holds nothing else afterwards. A device node is made where
# the tests run as root.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(refusals "the speech WAV|tone.wav|is the speech WAV" "an empty folder|emptydir|is a folder"
             "a FIFO nobody reads|fifo.mp4|is a FIFO" "a symbolic link to a file|link.mp4|is a symbolic link")
if(uid EQUAL 0)
  list(APPEND refusals "a device|device|is a device")
endif()
foreach(c IN LISTS refusals)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 what)
  list(GET c 1 out)
  list(GET c 2 said)
  set(folder "${WORK_DIR}/refused ${out}")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${wav}" "${folder}/tone.wav")
  file(WRITE "${folder}/notes.txt" "notes\n")
  if(out STREQUAL "emptydir")
    file(MAKE_DIRECTORY "${folder}/emptydir")
  elseif(out STREQUAL "fifo.mp4")
    run(mkfifo "${folder}/fifo.mp4")
  elseif(out STREQUAL "link.mp4")
    file(CREATE_LINK notes.txt "${folder}/link.mp4" SYMBOLIC)
  elseif(out STREQUAL "device")
    run(mknod "${folder}/device" c 1 3)
  endif()
  names_in("${folder}" before)
  file(SHA256 "${folder}/tone.wav" wav_sum)
  live("${bundle}" tone.wav "${out}" IN "${folder}")
  names_in("${folder}" after)
  file(SHA256 "${folder}/tone.wav" wav_sum_after)
  file(READ "${folder}/notes.txt" notes)
  if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "zo_live_session: ${out} ${said}: the MP4 goes to a new name or a regular file"
     OR NOT after STREQUAL before OR NOT wav_sum_after STREQUAL wav_sum OR NOT notes STREQUAL "notes\n")
    message(FATAL_ERROR "zo_live_session writing to ${what} (${LIVE_RC}), names before: ${before}, after: ${after}:\n"
                        "${LIVE_OUT}\n${LIVE_ERR}")
  endif()
endforeach()

# An output that is a regular file: a run that fails leaves it as it was, a run that
# speaks replaces it with the MP4.
set(replaced "${WORK_DIR}/replaced")
file(MAKE_DIRECTORY "${replaced}")
file(WRITE "${replaced}/notes.txt" "notes\n")

# An empty WAV: nothing to speak, said at once.
run("${FFMPEG}" -loglevel error -y -f lavfi -i "anullsrc=r=16000:cl=mono" -t 0 -c:a pcm_s16le "${WORK_DIR}/empty.wav")
live("${bundle}" "${WORK_DIR}/empty.wav" "${WORK_DIR}/live_empty.mp4")
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "empty.wav holds no speech" OR EXISTS "${WORK_DIR}/live_empty.mp4")
  message(FATAL_ERROR "zo_live_session on an empty WAV (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
endif()

# A director that fails inside the runtime on frame 3's keypoints: every speech walk
# over the bundle's 8 frames meets it, the session notes a fatal render failure, and
# the example says so and writes nothing: the regular file named as its output stays
# as it was, and no file of the run's own is left beside it.
set(trapped "${WORK_DIR}/bundle_trapped")
run("${MAKE_BUNDLE}" --out "${trapped}" --prior both --director probe --motion-pipeline --director-trap 3)
live("${trapped}" "${wav}" notes.txt IN "${replaced}")
names_in("${replaced}" names)
file(READ "${replaced}/notes.txt" notes)
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "zo_live_session: the session failed \\([0-9]+ render failures\\): ep=[^ ]+ render: "
   OR NOT LIVE_ERR MATCHES "no MP4 written" OR NOT names STREQUAL "notes.txt" OR NOT notes STREQUAL "notes\n")
  message(FATAL_ERROR "zo_live_session on a failing director (${LIVE_RC}), leaving ${names}:\n${LIVE_OUT}\n${LIVE_ERR}")
endif()
expect_spoken("${wav}" notes.txt ${speech_frames} IN "${replaced}")
names_in("${replaced}" names)
if(NOT names STREQUAL "notes.txt")
  message(FATAL_ERROR "the run that replaced notes.txt leaves ${names} in ${replaced}")
endif()

# An a2x engine whose decoder fails at step 5: the session still hands out the 5
# frames decoded before, then ends the utterance and drops the rest of its audio,
# so the engine fails once; the example pulls them all before it reports the failure.
set(failing "${WORK_DIR}/bundle_failing_engine")
run("${MAKE_BUNDLE}" --out "${failing}" --prior both --director probe --motion-a2x long --motion-a2x-fail 5)
live("${failing}" "${wav}" "${WORK_DIR}/live_failing.mp4" MOTION motion)
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "zo_live_session: the session failed \\(1 render failures\\): ep=[^ ]+ motion: "
   OR NOT LIVE_ERR MATCHES "no MP4 written \\(5 speech frames\\)" OR EXISTS "${WORK_DIR}/live_failing.mp4")
  message(FATAL_ERROR "zo_live_session on a failing engine (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
endif()
file(GLOB parts "${WORK_DIR}/.*.part")
if(parts)
  message(FATAL_ERROR "the runs left files of their own behind: ${parts}")
endif()
message(STATUS "zo_live_session: WAVs from pipes and names beginning with - spoken, outputs other than a new name "
               "or a regular file refused and left, a regular file replaced only by a complete MP4, an empty WAV "
               "refused, a failing director and a failing engine reported")
