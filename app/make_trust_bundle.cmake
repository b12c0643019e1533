# Joins PEM files (PARTS, separated by "|") into the trust bundle OUTPUT.
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE ${OUTPUT}.tmp "")
foreach(part IN LISTS PARTS)
  file(READ ${part} text)
  file(APPEND ${OUTPUT}.tmp "${text}\n")
endforeach()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
