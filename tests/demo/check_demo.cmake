# Writes a packed synthetic bundle with the face director and the speech fca
# networks, speaks a sentence with espeak-ng into a 16 kHz mono WAV, runs the demo
# on both and checks what it wrote: one pasted frame and one crop per idle-loop
# frame, the bare driver frame and the contact sheet, every pasted frame unlike the
# bare one; then an H.264 MP4 of every frame of the sentence and its sheet, with the
# sentence as its sound from the first frame on.
# -D: WORK_DIR, EMULATOR (may be empty), MAKE_BUNDLE, DEMO, ESPEAK, FFMPEG
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../support/first_sound.cmake)

if(NOT ESPEAK OR NOT FFMPEG)
  message(FATAL_ERROR "the demo needs espeak-ng and ffmpeg (tools/setup-deps.sh installs them)")
endif()
set(frames 6)
file(REMOVE_RECURSE "${WORK_DIR}")
run(${EMULATOR} "${MAKE_BUNDLE}" --out "${WORK_DIR}/bundle" --nt 4 --frames ${frames} --size 96x64 --crop 64
    --prior both --face render --fca-speech --pack "${WORK_DIR}/demo.wqx")
execute_process(COMMAND "${ESPEAK}" --stdout "One two three."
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
if(NOT RUN_OUTPUT MATCHES "speech.mp4 \\(${speech_frames} frames of 96x64, H.264")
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
