# Every fuzz target and the folders of core/ it needs (core_FILE for a file
# of core/ itself). The readers of the agent's own records and of Zenoh
# batches stand on the ground modules alone; the others reach, through the
# library's objects, the HTTP client, the stores and the gateway.
set(STRELL_FUZZ_GROUND core_error core_text core_facts core_fsutil core_paths json log runtime platform)
set(STRELL_FUZZ_AGENT ${STRELL_FUZZ_GROUND} core_credential core_process_utils core_download core_sha256
  core_version_compare core_sidecar http state routing control store transport engines engines_llm
  serve serve_forward serve_anthropic serve_responses)
strell_fuzz_target(json_records ${STRELL_FUZZ_GROUND} state)
strell_fuzz_target(zenoh_codec ${STRELL_FUZZ_GROUND} transport_zenoh)
strell_fuzz_target(ipc_request ${STRELL_FUZZ_AGENT} daemon daemon_ipc daemon_status daemon_api daemon_model_downloads
  transport_zenoh onboard)
strell_fuzz_target(control_replies ${STRELL_FUZZ_AGENT})
strell_fuzz_target(gguf ${STRELL_FUZZ_AGENT})
strell_fuzz_target(unpack ${STRELL_FUZZ_AGENT})
strell_fuzz_target(anthropic_reply ${STRELL_FUZZ_AGENT})
strell_fuzz_target(responses_reply ${STRELL_FUZZ_AGENT})
strell_fuzz_target(chat_relay ${STRELL_FUZZ_AGENT})
strell_fuzz_target(gateway_request ${STRELL_FUZZ_AGENT})
