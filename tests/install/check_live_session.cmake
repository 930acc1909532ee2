# The live-session example built from the installed package (examples-build), on the
# bundle of check_install.cmake: a tone is spoken, every frame it wrote is in its MP4
# beside the sound, one speech frame per 40 ms of audio, and the sound starts on the
# first speech frame; a WAV that ffmpeg wrote to a pipe (its sizes unknown to it)
# speaks the same; an empty WAV ends the run at once; a director that fails on
# speech ends it with the session's render status and no MP4, and so does an engine
# that fails mid-utterance, once every frame it decoded before the failure is pulled.
include(${CMAKE_CURRENT_LIST_DIR}/../support/first_sound.cmake)

set(live_session "${WORK_DIR}/examples-build/zo_live_session")
# Only a hang runs this out.
set(hang_guard 600)

# Runs the example on the motion directory motion_pipeline, or on the one given
# after the MP4 (then with its bundle's shared encoders); its exit code, standard
# output and standard error are left in LIVE_RC, LIVE_OUT and LIVE_ERR.
function(live bundle wav mp4)
  set(motion motion_pipeline)
  set(env "")
  if(ARGC GREATER 3)
    set(motion "${ARGV3}")
    set(env "W2V_ONNX=${bundle}/w2v/w2v.onnx")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} "${live_session}" "${bundle}" ${motion} probe "${wav}" "${mp4}"
                  TIMEOUT ${hang_guard} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(LIVE_RC "${rc}" PARENT_SCOPE)
  set(LIVE_OUT "${out}" PARENT_SCOPE)
  set(LIVE_ERR "${err}" PARENT_SCOPE)
endfunction()

# The example speaks `wav` into `mp4`: its speech frames, its MP4's frames and sound.
function(expect_spoken wav mp4 speech_frames)
  live("${bundle}" "${wav}" "${mp4}")
  if(NOT LIVE_RC EQUAL 0 OR NOT LIVE_OUT MATCHES ": ([0-9]+) frames, ([0-9]+) speech frames from frame ([0-9]+)")
    message(FATAL_ERROR "zo_live_session did not say what it wrote (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
  endif()
  set(frames ${CMAKE_MATCH_1})
  set(first ${CMAKE_MATCH_3})
  if(NOT CMAKE_MATCH_2 EQUAL speech_frames)
    message(FATAL_ERROR "zo_live_session pulled ${CMAKE_MATCH_2} speech frames for ${speech_frames} frames of audio")
  endif()
  run("${FFPROBE}" -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 "${mp4}")
  if(NOT RUN_OUTPUT MATCHES "video,${frames}\n" OR NOT RUN_OUTPUT MATCHES "audio,[1-9]")
    message(FATAL_ERROR "${mp4} should hold ${frames} video frames and a sound:\n${RUN_OUTPUT}")
  endif()
  first_sound("${FFMPEG}" "${wav}" lead)
  math(EXPR due "${first} * 40000 + ${lead}")
  expect_sound_at("${FFMPEG}" "${mp4}" ${due} "its first speech frame (frame ${first})")
  message(STATUS "zo_live_session: ${frames} frames with ${speech_frames} speech frames from frame ${first}, "
                 "and the sound from that frame")
endfunction()

set(tone_samples 20800)  # 1.3 s at 16 kHz
math(EXPR speech_frames "(${tone_samples} + 639) / 640")
set(tone "sine=frequency=220:sample_rate=16000:duration=1.3")
run("${FFMPEG}" -loglevel error -y -f lavfi -i "${tone}" -ac 1 -c:a pcm_s16le "${WORK_DIR}/tone.wav")
expect_spoken("${WORK_DIR}/tone.wav" "${WORK_DIR}/live.mp4" ${speech_frames})

# Written to a pipe, the WAV's data size reads 0xFFFFFFFF: the example reads it to its end.
set(piped "${WORK_DIR}/tone_piped.wav")
execute_process(COMMAND "${FFMPEG}" -loglevel error -f lavfi -i "${tone}" -ac 1 -c:a pcm_s16le -f wav -
                COMMAND cat OUTPUT_FILE "${piped}" RESULTS_VARIABLE rcs)
file(READ "${piped}" header LIMIT 128 HEX)
if(NOT rcs STREQUAL "0;0" OR NOT header MATCHES "64617461ffffffff")
  message(FATAL_ERROR "ffmpeg wrote no WAV of unknown size to the pipe (${rcs}): ${header}")
endif()
expect_spoken("${piped}" "${WORK_DIR}/live_piped.mp4" ${speech_frames})

# An empty WAV: nothing to speak, said at once.
run("${FFMPEG}" -loglevel error -y -f lavfi -i "anullsrc=r=16000:cl=mono" -t 0 -c:a pcm_s16le "${WORK_DIR}/empty.wav")
live("${bundle}" "${WORK_DIR}/empty.wav" "${WORK_DIR}/live_empty.mp4")
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "empty.wav holds no speech" OR EXISTS "${WORK_DIR}/live_empty.mp4")
  message(FATAL_ERROR "zo_live_session on an empty WAV (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
endif()

# A director that fails inside the runtime on frame 3's keypoints: every speech walk
# over the bundle's 8 frames meets it, the session notes a fatal render failure, and
# the example says so and writes nothing.
set(trapped "${WORK_DIR}/bundle_trapped")
run("${MAKE_BUNDLE}" --out "${trapped}" --prior both --director probe --motion-pipeline --director-trap 3)
live("${trapped}" "${WORK_DIR}/tone.wav" "${WORK_DIR}/live_trapped.mp4")
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "zo_live_session: the session failed \\([0-9]+ render failures\\): ep=[^ ]+ render: "
   OR NOT LIVE_ERR MATCHES "no MP4 written" OR EXISTS "${WORK_DIR}/live_trapped.mp4")
  message(FATAL_ERROR "zo_live_session on a failing director (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
endif()

# An a2x engine whose decoder fails at step 5: the session still hands out the 5
# frames decoded before, then ends the utterance; the example pulls them all before
# it reports the failure.
set(failing "${WORK_DIR}/bundle_failing_engine")
run("${MAKE_BUNDLE}" --out "${failing}" --prior both --director probe --motion-a2x long --motion-a2x-fail 5)
live("${failing}" "${WORK_DIR}/tone.wav" "${WORK_DIR}/live_failing.mp4" motion)
if(NOT LIVE_RC EQUAL 1 OR NOT LIVE_ERR MATCHES "zo_live_session: the session failed \\([0-9]+ render failures\\): ep=[^ ]+ motion: "
   OR NOT LIVE_ERR MATCHES "no MP4 written \\(5 speech frames\\)" OR EXISTS "${WORK_DIR}/live_failing.mp4")
  message(FATAL_ERROR "zo_live_session on a failing engine (${LIVE_RC}):\n${LIVE_OUT}\n${LIVE_ERR}")
endif()
message(STATUS "zo_live_session: a WAV of unknown size spoken, an empty one refused, a failing director and a "
               "failing engine reported")
