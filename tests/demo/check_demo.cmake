# Writes a packed synthetic bundle with the face director, whose face at rest its
# driver video shows, the speech fca networks and both motion engines' speech
# networks, speaks a sentence with espeak-ng into a 16 kHz mono WAV, runs the demo
# on both and checks what it wrote: one pasted frame and one crop per idle-loop
# frame, the bare driver frame and the contact sheet, every pasted frame unlike the
# bare one; then an H.264 MP4 of every frame of the sentence and its sheet, with the
# sentence as its sound from the first frame on. Last, the live-session example
# speaks the sentence on each engine into an MP4, whose sound starts on its first
# speech frame, whose mouth follows the sound's loudness frame by frame, and whose
# idle frames show the same face at rest.
# -D: WORK_DIR, EMULATOR (may be empty), MAKE_BUNDLE, DEMO, LIVE_SESSION, PYTHON,
# ESPEAK, FFMPEG
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../support/first_sound.cmake)

if(NOT ESPEAK OR NOT FFMPEG OR NOT PYTHON)
  message(FATAL_ERROR "the demo needs espeak-ng, ffmpeg and python3-onnx (tools/setup-deps.sh installs them)")
endif()
set(frames 6)
set(size 160x120)  # a mouth of some pixels' height
file(REMOVE_RECURSE "${WORK_DIR}")
run(${EMULATOR} "${MAKE_BUNDLE}" --out "${WORK_DIR}/bundle" --nt 4 --frames ${frames} --size ${size} --crop 64
    --prior both --face render --driver-face render --fca-speech --motion-pipeline --motion-a2x long --motion-speech
    --pack "${WORK_DIR}/demo.wqx")
# make demo's sentence, long enough for the loudness to vary as speech does, and soft
# at its start: the motion pipeline opens the lips from the utterance's first frame.
execute_process(COMMAND "${ESPEAK}" --stdout "Hello. I am a synthetic face, and my mouth opens with the loudness of every word I say."
                COMMAND "${FFMPEG}" -loglevel error -y -i - -ar 16000 -ac 1 -c:a pcm_s16le "${WORK_DIR}/speech.wav"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "espeak-ng | ffmpeg failed (${rc}):\n${err}")
endif()
run(${EMULATOR} "${DEMO}" --bundle "${WORK_DIR}/demo.wqx" --model render --out "${WORK_DIR}/out"
    --speech "${WORK_DIR}/speech.wav" --w2v "${WORK_DIR}/bundle/fca/fca_w2v.onnx")
if(NOT RUN_OUTPUT MATCHES "idle loop +${frames} frames rendered with render and pasted")
  message(FATAL_ERROR "the demo did not play the idle loop:\n${RUN_OUTPUT}")
endif()

set(out "${WORK_DIR}/out")
file(SHA256 "${out}/driver0.png" bare)
math(EXPR last "${frames} - 1")
foreach(i RANGE ${last})
  set(index "00${i}")
  foreach(f "${out}/frames/frame_${index}.png" "${out}/crops/crop_${index}.png")
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "the demo wrote no ${f}")
    endif()
  endforeach()
  file(SHA256 "${out}/frames/frame_${index}.png" pasted)
  if(pasted STREQUAL bare)
    message(FATAL_ERROR "frame ${i} is the bare driver frame")
  endif()
endforeach()
if(EXISTS "${out}/frames/frame_00${frames}.png" OR NOT EXISTS "${out}/contact_sheet.png")
  message(FATAL_ERROR "the demo wrote other frames than the idle loop's, or no contact sheet")
endif()

# The sentence: as many frames in the MP4 as 640-sample frames in the WAV, and the
# video decodes as H.264 with that many frames.
if(NOT RUN_OUTPUT MATCHES "speech +[^\n]*: [0-9]+ samples, [0-9.]+ s, ([0-9]+) frames")
  message(FATAL_ERROR "the demo did not read the speech:\n${RUN_OUTPUT}")
endif()
set(speech_frames ${CMAKE_MATCH_1})
if(NOT RUN_OUTPUT MATCHES "speech.mp4 \\(${speech_frames} frames of ${size}, H.264")
  message(FATAL_ERROR "the demo did not write all ${speech_frames} frames of the sentence:\n${RUN_OUTPUT}")
endif()
if(NOT EXISTS "${out}/speech_sheet.png")
  message(FATAL_ERROR "the demo wrote no speech_sheet.png")
endif()
execute_process(COMMAND "${FFMPEG}" -nostdin -i "${out}/speech.mp4" -map 0:v:0 -c copy -f null -
                RESULT_VARIABLE rc ERROR_VARIABLE probe)
if(NOT rc EQUAL 0 OR NOT probe MATCHES "Video: h264" OR NOT probe MATCHES "frame= *${speech_frames} ")
  message(FATAL_ERROR "speech.mp4 is not ${speech_frames} frames of H.264:\n${probe}")
endif()
# Every frame of the offline stream speaks: the sentence sounds from the first frame,
# as it does in the WAV.
first_sound("${FFMPEG}" "${WORK_DIR}/speech.wav" spoken)
expect_sound_at("${FFMPEG}" "${out}/speech.mp4" ${spoken} "the sentence's first sound in the WAV")

# The live session on each engine: every frame it wrote is in its MP4 beside the
# sound, one speech frame per 40 ms of audio, the sound from the first speech frame
# on, and a mouth that opens with the sound.
string(REPLACE "x" ";" canvas "${size}")
foreach(motion motion_pipeline motion)
  set(mp4 "${WORK_DIR}/live_${motion}.mp4")
  run(${CMAKE_COMMAND} -E env "W2V_ONNX=${WORK_DIR}/bundle/w2v/w2v.onnx"
      ${EMULATOR} "${LIVE_SESSION}" "${WORK_DIR}/demo.wqx" ${motion} render "${WORK_DIR}/speech.wav" "${mp4}")
  if(NOT RUN_OUTPUT MATCHES ": ([0-9]+) frames, ([0-9]+) speech frames from frame ([0-9]+)")
    message(FATAL_ERROR "zo_live_session on ${motion} did not say what it wrote:\n${RUN_OUTPUT}")
  endif()
  set(live_frames ${CMAKE_MATCH_1})
  set(live_speech ${CMAKE_MATCH_2})
  set(first ${CMAKE_MATCH_3})
  if(NOT live_speech EQUAL speech_frames)
    message(FATAL_ERROR "zo_live_session on ${motion} pulled ${live_speech} speech frames for ${speech_frames} frames of audio")
  endif()
  execute_process(COMMAND "${FFMPEG}" -nostdin -i "${mp4}" -map 0:v:0 -map 0:a:0 -c copy -f null -
                  RESULT_VARIABLE rc ERROR_VARIABLE probe)
  if(NOT rc EQUAL 0 OR NOT probe MATCHES "Video: h264" OR NOT probe MATCHES "Audio: aac"
     OR NOT probe MATCHES "frame= *${live_frames} ")
    message(FATAL_ERROR "${mp4} is not ${live_frames} frames of H.264 with an AAC sound:\n${probe}")
  endif()
  math(EXPR due "${first} * 40000 + ${spoken}")
  expect_sound_at("${FFMPEG}" "${mp4}" ${due} "its first speech frame (frame ${first})")
  execute_process(COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/mouth_follows_sound.py" "${FFMPEG}" "${mp4}" ${canvas}
                          ${first} ${live_speech} 0.9
                  RESULT_VARIABLE rc OUTPUT_VARIABLE mouth ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the mouth of ${mp4} does not follow its sound (${rc}):\n${mouth}${err}")
  endif()
  message(STATUS "${mouth}")
endforeach()
