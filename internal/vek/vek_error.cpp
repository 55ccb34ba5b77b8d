#include "internal/vek/vek_error.h"

#include <fmt/format.h>

namespace vek {

std::string Error::text() const { return fmt::format("{}: {}", Code, Message); }

}  // namespace vek
