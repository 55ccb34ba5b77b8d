#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cmd/agent/task_custody.h"
#include "internal/metrics/metrics.h"

namespace support {

/// Takes late replies into `custody` until `count` have been judged (each
/// one logs one record), waiting for its descriptor in between; false when
/// they do not all come within ten seconds.
bool takeLate(agent::TaskCustody& custody, const metrics::AgentMetrics& counts, std::size_t count);

/// The ids of the tasks `custody` holds, first to last.
std::vector<std::int64_t> heldIds(const agent::TaskCustody& custody);

}  // namespace support
