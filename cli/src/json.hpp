// JsonValue: a dynamic JSON value whose objects keep their keys sorted.
#pragma once

#include <nlohmann/json.hpp>

namespace cli {
using JsonValue = nlohmann::json;
}
