# The agent's sources, by what they need, relative to AGENT_ROOT. The main
# build compiles them all into agent_core; fuzz/ compiles the pure parts.
# Pure: the standard library, fmt and RapidJSON only.
set(AGENT_PURE_SOURCES
  ${AGENT_ROOT}/internal/json/json_reader.cpp
  ${AGENT_ROOT}/internal/json/json_writer.cpp
  ${AGENT_ROOT}/internal/log/logger.cpp
  ${AGENT_ROOT}/internal/metrics/metrics.cpp
  ${AGENT_ROOT}/internal/nkey/nkey.cpp
  ${AGENT_ROOT}/internal/sys/errno_text.cpp
  ${AGENT_ROOT}/internal/sys/write_all.cpp
  ${AGENT_ROOT}/internal/url/url.cpp
  ${AGENT_ROOT}/cmd/agent/core_records.cpp
  ${AGENT_ROOT}/cmd/agent/job_starts.cpp
  ${AGENT_ROOT}/cmd/agent/busy_service.cpp
  ${AGENT_ROOT}/cmd/agent/job_watch.cpp
  ${AGENT_ROOT}/cmd/agent/stt_records.cpp
  ${AGENT_ROOT}/cmd/agent/held_tasks.cpp
)
# Needs yaml-cpp and OpenSSL.
set(AGENT_CONFIG_SOURCES
  ${AGENT_ROOT}/internal/config/config.cpp
  ${AGENT_ROOT}/internal/config/config_files.cpp
  ${AGENT_ROOT}/internal/config/config_keys.cpp
  ${AGENT_ROOT}/internal/config/config_rules.cpp
  ${AGENT_ROOT}/internal/config/pem_check.cpp
  ${AGENT_ROOT}/internal/config/yaml_document.cpp
  ${AGENT_ROOT}/internal/config/yaml_numbers.cpp
  ${AGENT_ROOT}/internal/config/yaml_sections.cpp
)
# Talks to the platform and the NATS and HTTP libraries.
set(AGENT_SOURCES
  ${AGENT_PURE_SOURCES}
  ${AGENT_CONFIG_SOURCES}
  ${AGENT_ROOT}/cmd/agent/agent.cpp
  ${AGENT_ROOT}/cmd/agent/check.cpp
  ${AGENT_ROOT}/cmd/agent/command_line.cpp
  ${AGENT_ROOT}/cmd/agent/core_rpc.cpp
  ${AGENT_ROOT}/cmd/agent/http_post.cpp
  ${AGENT_ROOT}/cmd/agent/late_spool.cpp
  ${AGENT_ROOT}/cmd/agent/nats_connection.cpp
  ${AGENT_ROOT}/cmd/agent/poll_cycle.cpp
  ${AGENT_ROOT}/cmd/agent/tasks_listing.cpp
  ${AGENT_ROOT}/cmd/agent/run_loop.cpp
  ${AGENT_ROOT}/cmd/agent/stop_notice.cpp
  ${AGENT_ROOT}/cmd/agent/signals.cpp
  ${AGENT_ROOT}/cmd/agent/state_file.cpp
  ${AGENT_ROOT}/cmd/agent/task_custody.cpp
  ${AGENT_ROOT}/cmd/agent/stt_client.cpp
  ${AGENT_ROOT}/cmd/agent/ticker.cpp
  ${AGENT_ROOT}/internal/metrics/metrics_server.cpp
  ${AGENT_ROOT}/internal/metrics/process_metrics.cpp
  ${AGENT_ROOT}/internal/sys/durable_file.cpp
  ${AGENT_ROOT}/internal/sys/notify.cpp
  ${AGENT_ROOT}/internal/sys/random_hex.cpp
)
