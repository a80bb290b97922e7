#pragma once
#include "core/command.hpp"
#include "runtime/health_wait.hpp"

namespace kembry::runtime {
void register_commands(core::BodyRegistry& registry);
// The same bodies with another health-wait policy (tests shrink it).
void register_commands(core::BodyRegistry& registry, const HealthWaitPolicy& policy);
}  // namespace kembry::runtime
