# Writes a packed synthetic bundle, runs the demo on it and checks what it wrote:
# one pasted frame and one crop per idle-loop frame, the bare driver frame and the
# contact sheet, every pasted frame unlike the bare one.
# -D: WORK_DIR, EMULATOR (may be empty), MAKE_BUNDLE, DEMO
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake)

set(frames 6)
file(REMOVE_RECURSE "${WORK_DIR}")
run(${EMULATOR} "${MAKE_BUNDLE}" --out "${WORK_DIR}/bundle" --nt 4 --frames ${frames} --prior both
    --director probe --no-compose --pack "${WORK_DIR}/demo.wqx")
run(${EMULATOR} "${DEMO}" --bundle "${WORK_DIR}/demo.wqx" --model probe --out "${WORK_DIR}/out")
if(NOT RUN_OUTPUT MATCHES "idle loop +${frames} frames rendered with probe and pasted")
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
