# Writes the asset table of the desktop pages: run as
#   cmake -DPAGES_DIR=<pages/> -DOUT=<file.cpp> -P page_assets.cmake
# Each file of PAGES_DIR becomes an entry under its own path ("/app.html",
# "/assets/runtime.js"); the assembler takes the bytes in with .incbin, so the
# compiler never parses them. The entries carry each file's SHA-256, which
# also makes the generated text change with any page, so a compiler cache
# never hands back an object with old bytes.
file(GLOB_RECURSE files RELATIVE ${PAGES_DIR} ${PAGES_DIR}/*)
list(SORT files)
set(asm "")
set(decls "")
set(entries "")
set(i 0)
foreach(rel ${files})
  set(full ${PAGES_DIR}/${rel})
  if(full MATCHES "[\"\\\\]")
    message(FATAL_ERROR "page file name cannot be embedded: ${full}")
  endif()
  file(SHA256 ${full} digest)
  set(sym strell_page_${i})
  foreach(line ".globl ${sym}" ".hidden ${sym}" ".balign 16" "${sym}:" ".incbin \\\"${full}\\\""
          ".globl ${sym}_end" ".hidden ${sym}_end" "${sym}_end:" ".byte 0")
    string(APPEND asm "    \"${line}\\n\"\n")
  endforeach()
  string(APPEND decls "extern \"C\" const char ${sym}[], ${sym}_end[];\n")
  string(APPEND entries "    {\"/${rel}\", ${sym}, ${sym}_end, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from pages/ by cmake/page_assets.cmake; edit the pages, not this file.
#include \"app/ui/context/generated_assets.hpp\"

asm(\".section .rodata.strell_pages,\\\"a\\\"\\n\"
${asm}    \".previous\\n\");

${decls}
namespace tarnwick::ui::context::generated {

const GeneratedAsset kAssets[] = {
${entries}};
const std::size_t kAssetCount = ${i};

}  // namespace tarnwick::ui::context::generated
")
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
write_if_changed(${OUT} "${text}")
