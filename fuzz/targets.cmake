# The fuzz targets: fuzz/NAME_fuzz.cpp each.
set(STRELL_FUZZ_TARGETS json_records zenoh_codec ipc_request control_replies gguf unpack
  anthropic_reply responses_reply chat_relay gateway_request audio_containers multipart_form
  desktop_entry cli_args page_command toml_editor release_files app_use codex_catalog claude_files
  swap_status json_editor jsonc_put_back)
