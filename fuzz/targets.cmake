# Every fuzz target and the folders of core/ it needs (core_FILE for a file
# of core/ itself).
set(STRELL_FUZZ_GROUND core_error core_text core_facts core_fsutil core_paths json log runtime platform)
strell_fuzz_target(json_records ${STRELL_FUZZ_GROUND} state)
strell_fuzz_target(ipc_request ${STRELL_FUZZ_GROUND} state daemon_ipc daemon_status)
strell_fuzz_target(control_replies ${STRELL_FUZZ_GROUND} state control store)
strell_fuzz_target(gguf ${STRELL_FUZZ_GROUND} engines)
strell_fuzz_target(unpack ${STRELL_FUZZ_GROUND} engines)
strell_fuzz_target(zenoh_codec ${STRELL_FUZZ_GROUND} transport_zenoh)
strell_fuzz_target(anthropic_reply ${STRELL_FUZZ_GROUND} serve_anthropic serve)
strell_fuzz_target(responses_reply ${STRELL_FUZZ_GROUND} serve_responses serve)
strell_fuzz_target(chat_relay ${STRELL_FUZZ_GROUND} serve serve_forward)
strell_fuzz_target(gateway_request ${STRELL_FUZZ_GROUND} core_credential core_process_utils core_download core_sha256
  core_version_compare core_sidecar http serve serve_forward serve_anthropic serve_responses routing state engines
  engines_llm store control transport transport_zenoh)
